/*
 * Forwards each console action to the controller thread owned by core_. Actions with no answer go
 * through post, and actions with an answer go through callThen, so the answer lands on the GUI
 * thread. start, shutdown and setExitHandler block on call(...).wait() until the controller thread
 * has run them. Settings are read directly through core_.controller() without posting.
 */
#include "console/ConsoleController.h"

#include "engine/SessionState.h"

namespace tarvik {

using namespace std::chrono_literals;

ConsoleController::ConsoleController(const std::string& programFolder) : core_(programFolder) {}

ConsoleController::~ConsoleController() {
    shutdown();
}

void ConsoleController::start(ControllerSink* sink, const std::string& displayAddress,
                              PowerActions* powerActions) {
    // Waits until the controller thread has taken the sink, power actions and address, so they are
    // in place once start returns; started_ is set only after that.
    core_
        .call([=](ServerController& c) {
            c.attachSink(sink);
            c.setPowerActions(powerActions);
            c.setDisplayAddress(displayAddress);
        })
        .wait();
    started_ = true;
}

void ConsoleController::shutdown() {
    // A repeated call, such as the destructor's after main's own, does nothing.
    if (shutDown_) {
        return;
    }
    shutDown_ = true;
    // The exit handler and power actions are cleared, and the clearing awaited, before the core
    // shuts down, so no scheduled task can end the console or act on the system once shutdown has
    // begun.
    core_
        .call([](ServerController& c) {
            c.setExitHandler({});
            c.setPowerActions(nullptr);
        })
        .wait();
    // Off-line, connections joined, files saved; the sink hears the last lines meanwhile.
    core_.shutdown(10s);
}

void ConsoleController::goOnline(QObject* context, std::function<void(bool)> done) {
    callThen([](ServerController& c) { return c.startServer(); }, context, std::move(done));
}

void ConsoleController::goOffline() {
    post([](ServerController& c) { c.stopServer(); });
}

void ConsoleController::setOpen(bool open) {
    post([open](ServerController& c) { open ? c.openServer() : c.closeServer(); });
}

void ConsoleController::kick(ControllerSink::ThreadId threadId) {
    post([threadId](ServerController& c) { c.kickConnection(threadId); });
}

void ConsoleController::block(const std::string& address, QObject* context,
                              std::function<void(std::string)> warning) {
    // The string returned by blockAddress reaches warning on context's thread; callThen drops it
    // if context is destroyed first.
    callThen([address](ServerController& c) { return c.blockAddress(address); }, context,
             std::move(warning));
}

void ConsoleController::sendMessage(ControllerSink::ThreadId threadId, const std::string& text,
                                    bool withTime, bool withNotice) {
    post([=](ServerController& c) {
        c.sendMessageToConnection(threadId, text, withTime, withNotice);
    });
}

void ConsoleController::broadcast(std::vector<ControllerSink::ThreadId> threadIds,
                                  const std::string& text, bool withTime, bool withNotice) {
    post([=](ServerController& c) {
        c.sendMessageToConnections(threadIds, text, withTime, withNotice);
    });
}

void ConsoleController::attachMonitor(ControllerSink::ThreadId threadId,
                                      std::shared_ptr<SessionMonitor> monitor) {
    post([=](ServerController& c) { c.attachMonitor(threadId, monitor); });
}

void ConsoleController::detachMonitor(ControllerSink::ThreadId threadId) {
    post([=](ServerController& c) { c.detachMonitor(threadId); });
}

void ConsoleController::resetStatistics() {
    post([](ServerController& c) { c.resetStatistics(); });
}

void ConsoleController::listConnections(
    std::function<void(const std::vector<ConnectionRecord>&)> listed) {
    // listed runs on the controller thread, not the GUI thread, so it must not touch widgets; it
    // receives the snapshot as a temporary reference.
    post([listed = std::move(listed)](ServerController& c) { listed(c.connectionSnapshot()); });
}

void ConsoleController::accountInfo(const std::string& userName, QObject* context,
                                    std::function<void(std::vector<std::string>)> done) {
    callThen(
        [userName](ServerController& c) {
            CUser account;
            // An unknown user yields an empty vector, which done receives like any other result;
            // otherwise done gets ten fields in the order below.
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

void ConsoleController::setNumber(SettingKey key, int value) {
    // In order with the other work of the controller thread; nothing once it has ended.
    post([=](ServerController& c) { c.settings().setNumber(key, value); });
}

int ConsoleController::number(SettingKey key) {
    // Read on the calling thread without posting, so it returns at once instead of waiting behind
    // queued work.
    return core_.controller().settings().getNumber(key);
}

std::string ConsoleController::text(SettingKey key) {
    return core_.controller().settings().getText(key);
}

void ConsoleController::setExitHandler(std::function<void()> handler) {
    // handler is captured by reference, which holds only because wait() blocks until the
    // controller thread has moved it out; without the wait the reference would dangle.
    core_.call([&handler](ServerController& c) { c.setExitHandler(std::move(handler)); }).wait();
}

} // namespace tarvik
