/*
 * Runs the control side of the FTP server on the thread of io_: it loads the data files when
 * built, opens the listener, admits each accepted socket past the pre-login limit and hands it to
 * a CConnectThread, and drives timers that report status and transfer rates to an optional
 * ControllerSink. Connection threads call back into it from their own threads; callbacks that
 * touch controller state are posted to io_ and waited for through sendAndWait, while admission
 * counts use admissionMutex_ and the connection lists use connectionsLock_. The TLS context is
 * built on a separate thread and reported once to each attached sink.
 */
#include "engine/ServerController.h"

#include "accounts/IpAddressText.h"
#include "common/AtomicFile.h"
#include "common/DataFileLoad.h"
#include "common/LogTimestamp.h"
#include "common/StringUtil.h"
#include "engine/CConnectThread.h"

#include <algorithm>
#include <arpa/inet.h>
#include <boost/asio/post.hpp>
#include <ctime>
#include <future>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tarvik {

using namespace std::chrono_literals;

ServerController::ServerController(boost::asio::io_context& io, std::string programFolder)
    : io_(io), programFolder_(std::move(programFolder)), settings_(programFolder_),
      users_(programFolder_ + "Data/"), ipAccess_(programFolder_ + "Data/"),
      tasks_(programFolder_ + "Data/"), statistics_(programFolder_ + "Data/"),
      passiveAddress_(io, settings_,
                      [this](const std::string& hostName) {
                          // logController drops the message while no sink is attached.
                          logController(MessageKind::Error, "Can not resolve hostname " + hostName);
                      }),
      cacheTimer_(io), taskTimer_(io),
      listener_(io, [this](int handle) { acceptConnection(handle); }),
      lastRateTick_(std::chrono::steady_clock::now()), statusTimer_(io), rateTimer_(io) {
    // Temporary files of a save that a crash interrupted are of no use to anyone.
    removeLeftoverTempFiles(programFolder_);
    removeLeftoverTempFiles(programFolder_ + "Data/");
    // Each load is followed by keepDamagedFile so that a damaged file is moved aside before any
    // save can overwrite it; the problem texts wait in loadProblems_ until logLoadProblems is
    // called.
    tasks_.load();
    keepDamagedFile(tasks_.filePath(), tasks_.lastLoad(), [this] { tasks_.save(); });
    users_.loadUsers();
    keepDamagedFile(users_.filePath(), users_.lastLoad(), [this] { users_.saveUsers(); });
    ipAccess_.loadIpMasks();
    keepDamagedFile(ipAccess_.filePath(), ipAccess_.lastLoad(),
                    [this] { ipAccess_.saveIpMasks(); });
    statistics_.load();
    keepDamagedFile(statistics_.filePath(), statistics_.lastLoad(), [this] { statistics_.save(); });
    // Building the TLS context off this thread keeps key creation from holding up construction.
    // The weak alive_ pointer turns the posted step into a no-op once the controller is gone, and
    // share() lets tlsContext() call get() any number of times.
    tlsContext_ =
        std::async(std::launch::async, [this, alive = std::weak_ptr<bool>(alive_),
                                        subject = CertificateSubject::fromSettings(settings_)] {
            auto context = TlsServerContext::create(subject);
            // The controller waits for this task when it goes, so io_ is there.
            boost::asio::post(io_, [this, alive, context] {
                if (alive.lock()) {
                    onTlsContextKnown(context);
                }
            });
            return context;
        }).share();
    // The cache and task timers run from construction on, whether or not the server is on-line;
    // the status and rate timers only start with startServer.
    startCacheTimer();
    startTaskTimer();
}

std::shared_ptr<TlsServerContext> ServerController::tlsContext() {
    // get blocks the caller until the background task has produced the context.
    return tlsContext_.get();
}

void ServerController::onTlsContextKnown(std::shared_ptr<TlsServerContext> context) {
    tlsKnown_ = std::move(context);
    reportTlsContext();
}

void ServerController::reportTlsContext() {
    ControllerSink* sink = sink_.load();
    // tlsReportedTo_ remembers which sink got the report, so each sink hears of the key once,
    // whether the report comes from onTlsContextKnown or from the step posted by attachSink;
    // attaching a different sink earns a new report.
    if (!tlsKnown_ || sink == nullptr || sink == tlsReportedTo_) {
        return;
    }
    tlsReportedTo_ = sink;
    if (tlsKnown_->usable()) {
        sink->onTlsKeyReady();
    } else {
        sink->onTlsKeyFailed(tlsKnown_->errorText());
    }
}

void ServerController::notifySink(void (ControllerSink::*event)()) {
    if (ControllerSink* sink = sink_.load()) {
        (sink->*event)();
    }
}

ServerController::~ServerController() {
    // Order matters: stopping posts quit to every connection, the wait joins their threads for up
    // to 10 s, and pending traffic is folded before the statistics are saved so the last transfers
    // still count.
    stopServer();
    waitForConnectionThreads(10s);
    foldTraffic();
    statistics_.save();
    users_.saveUsers();
    ipAccess_.saveIpMasks();
}

void ServerController::saveDataFiles() {
    assertControllerThread();
    foldTraffic();
    statistics_.save();
    users_.saveUsers();
    ipAccess_.saveIpMasks();
}

void ServerController::keepDamagedFile(const std::string& path, const DataFileLoad& load,
                                       const std::function<void()>& saveWhatWasRead) {
    // Nothing happens unless the load result asks for the file to be kept.
    if (!load.mustBeKept()) {
        return;
    }
    std::string text = load.describe(path) + ". ";
    std::string error;
    // std::time supplies the wall-clock time handed to keepFileAside; an empty result means the
    // move failed, with the reason in error.
    if (const auto aside = keepFileAside(path, load.asideWord(), std::time(nullptr), &error)) {
        text += "It was moved to " + *aside;
        if (load.state == DataFileLoad::State::Damaged) {
            // The file then matches memory: what an edit or the exit save starts from.
            saveWhatWasRead();
            text += "; the server goes on with what was read, now saved in " + path + ".";
        } else {
            text += "; the server goes on without it.";
        }
    } else {
        text += "It could not be moved aside (" + error + ").";
    }
    loadProblems_.push_back(std::move(text));
}

void ServerController::logLoadProblems() {
    assertControllerThread();
    for (const std::string& text : loadProblems_) {
        logController(MessageKind::Error, logTimestamp() + " " + text);
    }
    loadProblems_.clear();
}

void ServerController::attachSink(ControllerSink* sink) {
    assertControllerThread();
    sink_ = sink;
    // The report is posted only when the context is already known; otherwise onTlsContextKnown
    // reports it to this sink when it arrives.
    if (tlsKnown_ && sink != nullptr) {
        // After whatever the caller does next in this turn (opening its log, say).
        boost::asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock()) {
                reportTlsContext();
            }
        });
    }
}

const std::string& ServerController::listenErrorText() const {
    assertControllerThread();
    return listener_.errorText();
}

void ServerController::setMaxUsers(int maxUsers) {
    assertControllerThread();
    maxUsers_ = maxUsers;
}

void ServerController::applyPendingLoginCaps() {
    assertControllerThread();
    // The total is the smaller of the setting and what the descriptor limit affords: a setting of
    // 500 with 1024 descriptors gives min(500, 128) = 128. setCaps then keeps the per-address cap
    // at most that total.
    const std::size_t total =
        std::min(static_cast<std::size_t>(settings_.getNumber(SettingKey::MaxPendingLogins)),
                 PreLoginLimit::affordable(descriptorLimit()));
    preLogin_.setCaps(
        static_cast<std::size_t>(settings_.getNumber(SettingKey::MaxPendingLoginsPerIp)), total);
}

void ServerController::setTimeoutMinutes(int minutes) {
    assertControllerThread();
    timeoutMinutes_ = minutes;
}

void ServerController::setDisplayAddress(std::string address) {
    assertControllerThread();
    displayAddress_ = std::move(address);
}

void ServerController::setPowerActions(PowerActions* actions) {
    assertControllerThread();
    powerActions_ = actions;
}

void ServerController::setExitHandler(std::function<void()> handler) {
    assertControllerThread();
    exitHandler_ = std::move(handler);
}

void ServerController::logController(MessageKind kind, const std::string& text) {
    if (ControllerSink* sink = sink_.load()) {
        sink->logMessage(kind, text);
    }
}

bool ServerController::startServer() {
    assertControllerThread();
    if (online_) {
        return false;
    }
    // Port, user limit and timeout are reread from the settings at each start, replacing values
    // given earlier through the setters.
    port_ = settings_.getNumber(SettingKey::Serverport);
    maxUsers_ = settings_.getNumber(SettingKey::MaxUsers);
    timeoutMinutes_ = settings_.getNumber(SettingKey::Timeout);
    applyPendingLoginCaps();
    passiveAddress_.start();

    // Remembered so that changePort and followListenerKind reopen the listener with the same kind.
    dualStackAsked_ = dualStackWanted();
    if (!listener_.open(port_, dualStackAsked_)) {
        logController(MessageKind::Error, logTimestamp() + " Unable to start server, port " +
                                              std::to_string(port_) + " may already be in use.");
        return false;
    }
    {
        // online_ changes under notifyMutex_, the mutex sendAndWait holds while it checks online_
        // and posts, so no notification is posted across a start or stop.
        std::lock_guard lock(notifyMutex_);
        online_ = true;
    }
    startTimers();
    logController(MessageKind::System, logTimestamp() + " FTP Server  On-line: IP " +
                                           displayAddress_ + " on port " + std::to_string(port_) +
                                           ".");
    if (dualStackAsked_) {
        logController(MessageKind::System,
                      logTimestamp() + " Listening on port " + std::to_string(port_) + " for " +
                          (listener_.dualStackActive() ? "IPv6 and IPv4" : "IPv4") + " clients.");
    }
    if (ControllerSink* sink = sink_.load()) {
        sink->onServerOnline(displayAddress_, port_);
    }
    return true;
}

void ServerController::stopServer() {
    assertControllerThread();
    if (!online_) {
        return;
    }
    // The timer handlers also check online_, so a wait already completed when cancel is called
    // still stops its chain.
    statusTimer_.cancel();
    rateTimer_.cancel();
    {
        std::lock_guard lock(notifyMutex_);
        online_ = false;
    }
    // Cleared so that the first login of each user after the next start is announced again
    // (markFirst).
    notifiedUsers_.clear();
    listener_.close();
    // Connections are taken off the list one at a time under the lock, and postQuit is called
    // outside it. Their entries stay in threads_, so reapFinishedThreads or
    // waitForConnectionThreads can join them later.
    for (;;) {
        std::shared_ptr<CConnectThread> thread;
        {
            std::lock_guard lock(connectionsLock_);
            if (connections_.empty()) {
                break;
            }
            thread = connections_.front();
            connections_.pop_front();
        }
        // Ends the connection's loop without any further reply to its client.
        thread->postQuit();
    }
    logController(MessageKind::System, logTimestamp() + " FTP Server  Off-line ...");
    if (ControllerSink* sink = sink_.load()) {
        sink->onServerOffline();
    }
}

void ServerController::closeServer() {
    assertControllerThread();
    // Only the flag and the report change here; the listener and the existing connections are left
    // as they are.
    closed_ = true;
    logController(MessageKind::System,
                  logTimestamp() + " FTP Server  closed. No more connection will be accepted.");
    if (ControllerSink* sink = sink_.load()) {
        sink->onServerClosed();
    }
}

void ServerController::openServer() {
    assertControllerThread();
    closed_ = false;
    logController(MessageKind::System, logTimestamp() + " FTP Server  opened to new connections.");
    if (ControllerSink* sink = sink_.load()) {
        sink->onServerOpened();
    }
}

bool ServerController::changePort(int port) {
    assertControllerThread();
    if (!online_) {
        // While off-line only the number is stored.
        port_ = port;
        return true;
    }
    if (port == port_ && listener_.isOpen()) {
        return true; // already listening there
    }
    // On failure port_ keeps its old value, which the log line reports.
    if (!listener_.open(port, dualStackAsked_)) {
        logController(MessageKind::Error, logTimestamp() + " Unable to move the server to port " +
                                              std::to_string(port) + " (" + listener_.errorText() +
                                              "); it stays on port " + std::to_string(port_) + ".");
        return false;
    }
    port_ = port;
    if (ControllerSink* sink = sink_.load()) {
        sink->onPortChanged(displayAddress_, port_);
    }
    logController(MessageKind::System, logTimestamp() + " FTP Server  On-line: IP " +
                                           displayAddress_ + " on port " + std::to_string(port_) +
                                           ".");
    return true;
}

bool ServerController::userLimitReached() {
    std::lock_guard lock(admissionMutex_);
    // Logins already counted in this run's statistics plus logins admitted but not yet counted.
    // Example: with maxUsers 10, 8 counted and 2 admitted give 10 >= 10, so the limit is reached.
    return static_cast<std::int64_t>(statistics_.thisRun().connections) + admittedLogins_ >=
           maxUsers_.load();
}

bool ServerController::admitLogin() {
    std::lock_guard lock(admissionMutex_);
    // The test and the increment share one lock, so two threads cannot both take the last place.
    if (static_cast<std::int64_t>(statistics_.thisRun().connections) + admittedLogins_ >=
        maxUsers_.load()) {
        return false;
    }
    ++admittedLogins_;
    return true;
}

bool ServerController::addressAllowed(const std::string& peerAddress) const {
    return !ipAccess_.isAddressRefused(peerAddress) && !loginFailures_.isBanned(peerAddress);
}

void ServerController::leavePreLogin(const std::string& address) {
    preLogin_.leave(address);
}

std::chrono::milliseconds ServerController::loginFailed(const std::string& address) {
    // The policy is read from the settings at every failure, so a changed setting applies to the
    // next failure; the header's BanPolicy::enabled decides whether it bans at all.
    LoginFailures::BanPolicy policy;
    policy.failures = settings_.getNumber(SettingKey::AutoBanFailures);
    policy.window = std::chrono::seconds(settings_.getNumber(SettingKey::AutoBanWindow));
    policy.length = std::chrono::seconds(settings_.getNumber(SettingKey::AutoBanSeconds));
    const LoginFailures::Outcome outcome = loginFailures_.recordFailure(address, policy);
    if (outcome.banned) {
        logController(MessageKind::Error, logTimestamp() + " " + address + " is banned for " +
                                              std::to_string(policy.length.count()) +
                                              " seconds after " + std::to_string(policy.failures) +
                                              " failed logins within " +
                                              std::to_string(policy.window.count()) + " seconds.");
    }
    return outcome.delay;
}

std::vector<LoginFailures::Ban> ServerController::addressBans() {
    return loginFailures_.bans();
}

bool ServerController::liftBan(const std::string& address) {
    if (!loginFailures_.lift(address)) {
        return false;
    }
    logController(MessageKind::System,
                  logTimestamp() + " The ban of " + address + " was lifted by the administrator.");
    return true;
}

std::size_t ServerController::descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        // 1024 is used when the limit cannot be read. An unlimited limit becomes the largest
        // size_t, which affordable turns into a huge number, so the MaxPendingLogins setting wins
        // in applyPendingLoginCaps.
        return 1024;
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        return static_cast<std::size_t>(-1);
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::string ServerController::welcomeMessage() {
    return settings_.getText(SettingKey::WelcomeMessage);
}

std::string ServerController::byeMessage() {
    return settings_.getText(SettingKey::ByeMessage);
}

void ServerController::notifyAdministratorMessage(const std::string& userName,
                                                  const std::string& message,
                                                  const std::string& peerAddress) {
    // The strings are captured by value because the post returns at once and the message is
    // recorded later on the controller thread; the caller does not wait.
    boost::asio::post(io_, [this, userName, message, peerAddress] {
        const OperatorMessage record =
            operatorMessages_.addOperatorMessage(userName, message, peerAddress);
        if (ControllerSink* sink = sink_.load()) {
            sink->onAdministratorMessage(record);
        }
    });
}

std::size_t ServerController::connectionCount() const {
    std::lock_guard lock(connectionsLock_);
    return connections_.size();
}

namespace {

// The peer's address as the connection reads it (canonicalAddressText); empty when unknown.
std::string peerAddressOf(int socketHandle) {
    // sockaddr_storage is large enough for either family; peers of any family other than IPv4 and
    // IPv6 give an empty address.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socketHandle, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return {};
    }
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (peer.ss_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
    } else if (peer.ss_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    }
    if (raw == nullptr || ::inet_ntop(peer.ss_family, raw, text, sizeof text) == nullptr) {
        return {};
    }
    // An IPv4 client of the dual-stack listener arrives as an IPv4-mapped IPv6 peer.
    return canonicalAddressText(text);
}

} // namespace

void ServerController::acceptConnection(int socketHandle) {
    // Reaping on every accept joins ended threads even while the status timer is not running.
    reapFinishedThreads();
    const std::string address = peerAddressOf(socketHandle);
    // The place is taken before the connection thread is built, and every failure path below gives
    // it back.
    if (const PreLoginLimit::Admission admission = preLogin_.enter(address);
        admission != PreLoginLimit::Admission::Admitted) {
        refuseConnection(socketHandle, address, admission);
        return;
    }
    std::shared_ptr<CConnectThread> thread;
    try {
        thread = std::make_shared<CConnectThread>(*this, socketHandle);
    } catch (...) {
        // No thread object took the handle, so it is closed here.
        preLogin_.leave(address);
        ::close(socketHandle);
        return;
    }
    // Records which address's place the thread now holds, so it can be released later.
    thread->holdPreLoginPlace(address);
    {
        std::lock_guard lock(connectionsLock_);
        connections_.push_back(thread);
        threads_.push_back(thread);
    }
    try {
        thread->start();
    } catch (...) {
        // No thread: the connection is closed without a reply (the thread object owns the
        // handle and closes it).
        thread->releasePreLoginPlace();
        std::lock_guard lock(connectionsLock_);
        connections_.remove(thread);
        // pop_back removes the entry just pushed: this function is the only one in this file that
        // appends to threads_, and it runs on the listener's callback.
        threads_.pop_back();
    }
}

void ServerController::refuseConnection(int socketHandle, const std::string& address,
                                        PreLoginLimit::Admission reason) {
    // The refusal fits any fresh socket's send buffer, so the send never waits. A connection
    // that expects TLS from its first byte could not read it: it is closed without a word.
    if (settings_.getNumber(SettingKey::Security) != 2) {
        const std::string line = "421 " + settings_.getText(SettingKey::UserLimitMessage) + "\r\n";
        [[maybe_unused]] const ssize_t sent =
            ::send(socketHandle, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    ::close(socketHandle);

    ++refusalsSinceLine_;
    const auto now = std::chrono::steady_clock::now();
    // At most one line per second is logged. Example: after a line at t0, four refusals within the
    // second only raise the counter; a fifth at t0 + 1.2 s makes it 5, logs "(4 more refused since
    // the last such line)" and resets it.
    if (now - lastRefusalLine_ < 1s) {
        return;
    }
    std::string text = logTimestamp() + " Refused a connection from " + address + ": ";
    text += reason == PreLoginLimit::Admission::AddressFull
                ? std::to_string(preLogin_.perAddressCap()) +
                      " connections from this address have not logged in yet"
                : std::to_string(preLogin_.totalCap()) + " connections have not logged in yet";
    if (refusalsSinceLine_ > 1) {
        text += " (" + std::to_string(refusalsSinceLine_ - 1) +
                " more refused since the last such line)";
    }
    logController(MessageKind::Error, text + ".");
    lastRefusalLine_ = now;
    refusalsSinceLine_ = 0;
}

void ServerController::removeConnection(CConnectThread* thread) {
    std::lock_guard lock(connectionsLock_);
    // Only connections_ changes; the thread stays in threads_ until reapFinishedThreads joins it.
    connections_.remove_if([thread](const auto& entry) { return entry.get() == thread; });
}

template <typename Handler> void ServerController::sendAndWait(Handler&& handler) {
    // The promise is shared so that the posted job can still set it after the caller has returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> handled = done->get_future();
    {
        std::lock_guard lock(notifyMutex_);
        // Callers are connection threads: on the thread that runs io_, the posted job could not
        // run while this function waits.
        if (!online_) {
            return; // nobody handles notifications while off-line
        }
        boost::asio::post(io_, [this, done, h = std::forward<Handler>(handler)]() mutable {
            if (online_) {
                // Exceptions from the handler are swallowed so that set_value is always reached
                // and the waiter never hangs on the job itself.
                try {
                    h();
                } catch (...) {
                }
            }
            done->set_value();
        });
    }
    // Never wait for a controller that went off-line meanwhile.
    while (handled.wait_for(20ms) != std::future_status::ready) {
        if (!online_) {
            return;
        }
    }
}

void ServerController::userConnected(const std::shared_ptr<CConnectThread>& thread) {
    sendAndWait([this, thread] {
        logController(MessageKind::System, logTimestamp() + "-  User connected from " +
                                               thread->peerIp() + " " +
                                               std::to_string(thread->peerPort()));
    });
}

void ServerController::userDisconnected(const std::shared_ptr<CConnectThread>& thread) {
    sendAndWait([this, thread] {
        logController(MessageKind::System,
                      logTimestamp() + "-  User disconnected from " + thread->peerIp() + " ");
        if (ControllerSink* sink = sink_.load()) {
            sink->onConnectionClosed(thread->threadId(), thread->userName());
        }
    });
}

void ServerController::userLoggedIn(const std::shared_ptr<CConnectThread>& thread) {
    // The admission of this login ends exactly once: when the login is counted (in the same
    // step, so that the limit never sees it twice or not at all), or after the wait when
    // nobody handled the notification.
    auto admitted = std::make_shared<bool>(true); // guarded by admissionMutex_
    // Both copies of this lambda share the flag, so whichever call comes first releases the
    // admission and the other does nothing. If the job never ran because the server went off-line,
    // the call after sendAndWait releases it.
    const auto endAdmission = [this, admitted] {
        if (*admitted) {
            *admitted = false;
            // The decrement stops at 0, so a release can never wrap the count below zero.
            admittedLogins_ = admittedLogins_ > 0 ? admittedLogins_ - 1 : 0;
        }
    };
    sendAndWait([this, thread, endAdmission] {
        {
            // Counting the login and ending its admission under one lock means userLimitReached
            // and admitLogin see this login as exactly one of the two.
            std::lock_guard lock(admissionMutex_);
            statistics_.loginCounted();
            endAdmission();
        }
        const std::string name = thread->loginName();
        users_.countUserEvent(name, static_cast<std::int32_t>(TransferOutcome::Login));
        users_.setLastLoginTime(name, logTimestamp());
        users_.setLastLoginIp(name, thread->peerIp());
        // markFirst is true only for the first login of this name since notifiedUsers_ was last
        // cleared, so announceLogin fires once per user while onUserLoggedIn fires for every
        // login.
        const bool first = notifiedUsers_.markFirst(name);
        if (ControllerSink* sink = sink_.load()) {
            if (first) {
                sink->announceLogin(thread->threadId(), name, thread->peerIp(), thread->peerPort());
            }
            sink->onUserLoggedIn(thread->threadId(), name, thread->peerIp(), thread->peerPort());
        }
    });
    std::lock_guard lock(admissionMutex_);
    endAdmission();
}

void ServerController::loggedInConnectionClosed() {
    statistics_.loggedInConnectionClosed();
}

void ServerController::trafficEvent(TrafficKind kind, std::uint64_t amount) {
    // kPendingTraffic works as the "no slot" value: kinds other than the three handled below fall
    // outside the array and are dropped.
    std::size_t slot = kPendingTraffic;
    if (kind == TrafficKind::Outcome) {
        slot = static_cast<std::size_t>(amount); // the statistics count outcomes 2 to 5 only
        amount = 1;
    } else if (kind == TrafficKind::BytesSent || kind == TrafficKind::BytesReceived) {
        slot = static_cast<std::size_t>(kind);
    }
    if (slot < kPendingTraffic) {
        // Relaxed atomic adds let any thread record traffic without a lock; foldTraffic moves the
        // sums into the statistics.
        pendingTraffic_[slot].fetch_add(amount, std::memory_order_relaxed);
    }
}

void ServerController::foldTraffic() {
    // Byte counts add modulo 2^32 in the statistics, so one sum counts as its parts would.
    for (const TrafficKind kind : {TrafficKind::BytesSent, TrafficKind::BytesReceived}) {
        // exchange(0) takes the sum and clears it in one step, so events added meanwhile are kept
        // for the next fold.
        if (const std::uint64_t bytes = pendingTraffic_[static_cast<std::size_t>(kind)].exchange(
                0, std::memory_order_relaxed)) {
            statistics_.apply(kind, bytes);
        }
    }
    // Outcome slots hold counts, and the statistics take one outcome per call, so each slot is
    // applied n times.
    for (std::size_t outcome = 2; outcome < kPendingTraffic; ++outcome) {
        for (std::uint64_t n = pendingTraffic_[outcome].exchange(0, std::memory_order_relaxed);
             n > 0; --n) {
            statistics_.apply(TrafficKind::Outcome, outcome);
        }
    }
}

std::function<void(const std::string&)> ServerController::cacheInvalidator() {
    // The decision is made when the function is asked for: an empty function is returned while
    // caching is off, and the returned function checks the setting again on every call, so turning
    // caching off later stops invalidation.
    if (settings_.getNumber(SettingKey::EnableDirCache) != 1) {
        return {};
    }
    return [this](const std::string& folder) {
        if (settings_.getNumber(SettingKey::EnableDirCache) == 1) {
            directoryCache_.invalidate(folder);
        }
    };
}

void ServerController::startCacheTimer() {
    cacheTimer_.expires_after(1000ms);
    // The handler re-arms the timer each second; cancellation passes an error, which ends the
    // chain.
    cacheTimer_.async_wait([this](const boost::system::error_code& error) {
        if (!error) {
            directoryCache_.tick();
            startCacheTimer();
        }
    });
}

void ServerController::startTimers() {
    // The status timer fires every 500 ms and the rate timer every second; each handler re-arms
    // its own timer, and the online_ check ends both chains after stopServer.
    statusTimer_.expires_after(500ms);
    statusTimer_.async_wait([this](const boost::system::error_code& error) {
        if (!error && online_) {
            onStatusTimer();
        }
    });
    rateTimer_.expires_after(1000ms);
    rateTimer_.async_wait([this](const boost::system::error_code& error) {
        if (!error && online_) {
            onRateTimer();
        }
    });
}

std::vector<std::shared_ptr<CConnectThread>> ServerController::connectionList() const {
    std::lock_guard lock(connectionsLock_);
    // A copy, so callers can walk the connections without holding connectionsLock_.
    return {connections_.begin(), connections_.end()};
}

void ServerController::onStatusTimer() {
    if (ControllerSink* sink = sink_.load()) {
        // The sink is called with the list copied, not locked: it may ask for a snapshot.
        for (const auto& thread : connectionList()) {
            sink->showDirectory(thread->threadId(), thread->displayDir());
            sink->showLastCommand(thread->threadId(), thread->lastCommand(), 0);
        }
    }
    // While on-line, ended threads are joined here twice a second.
    reapFinishedThreads();
    statusTimer_.expires_after(500ms);
    statusTimer_.async_wait([this](const boost::system::error_code& error) {
        if (!error && online_) {
            onStatusTimer();
        }
    });
}

bool ServerController::dualStackWanted() {
    return settings_.getNumber(SettingKey::ProtocolExtensions) == 1;
}

void ServerController::followListenerKind() {
    const bool wanted = dualStackWanted();
    // dualStackAsked_ is updated before the reopen, so a failed reopen is logged once and not
    // retried on every tick until the setting changes again.
    if (!online_ || wanted == dualStackAsked_) {
        return;
    }
    dualStackAsked_ = wanted;
    if (!listener_.open(port_, wanted)) {
        logController(MessageKind::Error, logTimestamp() + " Unable to re-open port " +
                                              std::to_string(port_) + " for " +
                                              (wanted ? "IPv6 and IPv4" : "IPv4") + " clients (" +
                                              listener_.errorText() + ").");
        return;
    }
    logController(MessageKind::System,
                  logTimestamp() + " Listening on port " + std::to_string(port_) + " for " +
                      (listener_.dualStackActive() ? "IPv6 and IPv4" : "IPv4") + " clients.");
}

void ServerController::onRateTimer() {
    // Running on each rate tick makes a changed protocol setting take effect within about a
    // second.
    followListenerKind();
    const auto now = std::chrono::steady_clock::now();
    // The real interval is measured rather than assumed: a tick that fires 1012 ms after the
    // previous one passes 1012 to the sink.
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - lastRateTick_).count());
    std::uint64_t sentSum = 0;
    std::uint64_t receivedSum = 0;
    ControllerSink* sink = sink_.load();
    for (const auto& thread : connectionList()) {
        // The deltas are taken on every tick, with or without a sink, so each tick covers only the
        // bytes moved since the previous one.
        const std::uint64_t sent = thread->sentDelta();
        const std::uint64_t received = thread->receivedDelta();
        if (sink) {
            sink->showConnectionSendRate(thread->bytesSent(), sent, thread->threadId(), elapsed);
            sink->showConnectionReceiveRate(thread->bytesReceived(), received, thread->threadId(),
                                            elapsed);
        }
        sentSum += sent;
        receivedSum += received;
    }
    if (sink) {
        // Folding first makes the run totals shown here include the latest transfers.
        foldTraffic();
        const StatisticsValues run = statistics_.thisRun();
        sink->showServerSendRate(run.sent, sentSum, elapsed);
        sink->showServerReceiveRate(run.received, receivedSum, elapsed);
    }
    lastRateTick_ = now;
    rateTimer_.expires_after(1000ms);
    rateTimer_.async_wait([this](const boost::system::error_code& error) {
        if (!error && online_) {
            onRateTimer();
        }
    });
}

void ServerController::reapFinishedThreads() {
    std::vector<std::shared_ptr<CConnectThread>> finished;
    {
        std::lock_guard lock(connectionsLock_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            // Finished threads are collected under the lock and joined outside it, so a slow join
            // never blocks users of connectionsLock_.
            if ((*it)->finished()) {
                finished.push_back(std::move(*it));
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& thread : finished) {
        thread->join();
    }
}

bool ServerController::waitForConnectionThreads(std::chrono::milliseconds bound) {
    assertControllerThread();
    // Returns true once every connection thread has been joined, false when the bound runs out
    // first.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        reapFinishedThreads();
        {
            std::lock_guard lock(connectionsLock_);
            if (threads_.empty()) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Let queued notifications of ending threads run (they are dropped while off-line).
        io_.poll();
        // The 10 ms sleep keeps the loop from spinning while threads finish.
        std::this_thread::sleep_for(10ms);
    }
}

} // namespace tarvik
