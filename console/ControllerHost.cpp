/*
 * Runs a ServerController on a private io_context thread and turns console actions into work
 * posted to that thread. The constructor builds the controller in place on io_. start() attaches
 * the sink, power actions and display address, then launches the thread, which the work guard
 * keeps running while the queue is empty. Operations go through post() when no result is needed,
 * or callThen() when the result must return to the GUI thread. shutdown() stops the controller on
 * its own thread, ends and joins the thread, then repeats the stop steps directly. Work posted
 * before start() only waits in the queue.
 */
#include "console/ControllerHost.h"

#include "engine/SessionState.h"

namespace tarvik {

using namespace std::chrono_literals;

// controller_ is an optional so that it can be built here with io_, which already exists, and be
// destroyed explicitly in the destructor.
ControllerHost::ControllerHost(const std::string& programFolder) {
    controller_.emplace(io_, programFolder);
}

ControllerHost::~ControllerHost() {
    // shutdown() must come first so that the controller thread has been joined and connection
    // threads waited for before the controller is destroyed. A second call after an explicit
    // shutdown() returns at once.
    shutdown();
    controller_.reset(); // saves statistics, users and IP masks
}

void ControllerHost::start(ControllerSink* sink, const std::string& displayAddress,
                           PowerActions* powerActions) {
    controller_->attachSink(sink);
    controller_->setPowerActions(powerActions);
    controller_->setDisplayAddress(displayAddress);
    // The thread starts last, so the sink, power actions and address are in place before any
    // queued work runs on it.
    runner_ = std::thread([this] { io_.run(); });
}

void ControllerHost::shutdown() {
    // The flag makes a second call a no-op, for example an explicit shutdown() followed by the
    // destructor.
    if (shutDown_) {
        return;
    }
    shutDown_ = true;
    if (runner_.joinable()) {
        // While the thread runs, the controller is stopped on its own thread, and the call is
        // waited for so that this cannot overlap other queued work. The exit handler and power
        // actions are cleared so that nothing that runs later can call them.
        call([](ServerController& c) {
            c.stopTaskChecks();
            c.stopServer();
            c.setExitHandler({});
            c.setPowerActions(nullptr);
        }).wait();
        // Dropping the guard and stopping io_ makes run() return so that join() can finish.
        // restart() clears the stopped state of io_.
        work_.reset();
        io_.stop();
        runner_.join();
        io_.restart();
    }
    // These run on the calling thread, including when start() was never called. By now no
    // controller thread is left to touch the controller. The wait for connection threads is
    // bounded to 10 seconds.
    controller_->stopTaskChecks();
    controller_->stopServer();
    controller_->waitForConnectionThreads(10s);
    controller_->attachSink(nullptr);
}

void ControllerHost::goOnline(QObject* context, std::function<void(bool)> done) {
    callThen([](ServerController& c) { return c.startServer(); }, context, std::move(done));
}

void ControllerHost::goOffline() {
    post([](ServerController& c) { c.stopServer(); });
}

void ControllerHost::setOpen(bool open) {
    post([open](ServerController& c) { open ? c.openServer() : c.closeServer(); });
}

void ControllerHost::kick(ControllerSink::ThreadId threadId) {
    post([threadId](ServerController& c) { c.kickConnection(threadId); });
}

void ControllerHost::block(const std::string& address, QObject* context,
                           std::function<void(std::string)> warning) {
    callThen([address](ServerController& c) { return c.blockAddress(address); }, context,
             std::move(warning));
}

void ControllerHost::sendMessage(ControllerSink::ThreadId threadId, const std::string& text,
                                 bool withTime, bool withNotice) {
    post([=](ServerController& c) {
        c.sendMessageToConnection(threadId, text, withTime, withNotice);
    });
}

void ControllerHost::broadcast(std::vector<ControllerSink::ThreadId> threadIds,
                               const std::string& text, bool withTime, bool withNotice) {
    post([=](ServerController& c) {
        c.sendMessageToConnections(threadIds, text, withTime, withNotice);
    });
}

void ControllerHost::attachMonitor(ControllerSink::ThreadId threadId,
                                   std::shared_ptr<SessionMonitor> monitor) {
    post([=](ServerController& c) { c.attachMonitor(threadId, monitor); });
}

void ControllerHost::detachMonitor(ControllerSink::ThreadId threadId) {
    post([=](ServerController& c) { c.detachMonitor(threadId); });
}

void ControllerHost::resetStatistics() {
    post([](ServerController& c) { c.resetStatistics(); });
}

void ControllerHost::listConnections(
    std::function<void(const std::vector<ConnectionRecord>&)> listed) {
    // listed is called on the controller thread, not the GUI thread. Anything it does with widgets
    // must be passed on to the GUI thread by listed itself.
    post([listed = std::move(listed)](ServerController& c) { listed(c.connectionSnapshot()); });
}

void ControllerHost::accountInfo(const std::string& userName, QObject* context,
                                 std::function<void(std::vector<std::string>)> done) {
    callThen(
        [userName](ServerController& c) {
            CUser account;
            // An unknown user yields an empty vector, so done receives an empty list rather than
            // ten empty fields.
            if (!c.users().getAccount(userName, account)) {
                return std::vector<std::string>{};
            }
            return std::vector<std::string>{
                account.infoName,    account.infoAddress, account.infoCity,  account.infoState,
                account.infoCountry, account.infoZip,     account.infoPhone, account.infoFax,
                account.infoEmail,   account.infoOther};
        },
        context, std::move(done));
}

void ControllerHost::setNumber(SettingKey key, int value) {
    // While the thread runs, the write is queued so that the store is changed only on that thread.
    // Before start() or after shutdown() the caller is the only user of the store, so it writes
    // directly.
    if (runner_.joinable() && !shutDown_) {
        post([=](ServerController& c) { c.settings().setNumber(key, value); });
    } else {
        controller_->settings().setNumber(key, value); // no controller thread: this is it
    }
}

int ControllerHost::number(SettingKey key) {
    return controller_->settings().getNumber(key);
}

std::string ControllerHost::text(SettingKey key) {
    return controller_->settings().getText(key);
}

void ControllerHost::setExitHandler(std::function<void()> handler) {
    controller_->setExitHandler(std::move(handler));
}

} // namespace tarvik
