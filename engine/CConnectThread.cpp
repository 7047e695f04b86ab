/*
 * Runs one control connection on a thread of its own: start() launches run(), which attaches and
 * greets in threadStart, runs the private io_context until postQuit stops it, then cleans up in
 * threadEnd. Other threads reach the session only by posting handlers into io_, which the loop
 * runs in order on this thread. What they read of the session is a copy in published_, refreshed
 * by publish under publishedMutex_. Byte counters are atomics, so the controller's rate timer can
 * sample them while transfers add to them.
 */
#include "engine/CConnectThread.h"

#include "accounts/UserDatabase.h"
#include "config/SettingsStore.h"
#include "engine/CConnectSocket.h"
#include "engine/ServerController.h"
#include "engine/SessionState.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cassert>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarvik {

// The accepted handle stays owned here until threadStart hands it on; if the thread never runs,
// the destructor closes it.
CConnectThread::CConnectThread(ServerController& controller, int socketHandle)
    : controller_(controller), pendingSocket_(socketHandle), idleTimer_(io_),
      lastActivity_(std::time(nullptr)) {
    // Getters called before the thread publishes read the same defaults a fresh session has.
    copyIdentity(SessionState{}, published_); // the identity before the thread runs
}

CConnectThread::~CConnectThread() {
    // The last reference can be dropped on the connection thread itself (the one start()
    // captured), where joining would fail; detaching lets that thread finish on its own.
    if (thread_.joinable()) {
        thread_.detach();
    }
    if (pendingSocket_ >= 0) {
        ::close(pendingSocket_);
    }
}

void CConnectThread::start() {
    // The captured shared_ptr keeps the object alive until run() returns, even if the controller
    // has dropped its own reference.
    auto self = shared_from_this();
    thread_ = std::thread([self] { self->run(); });
}

void CConnectThread::join() {
    // Joining the calling thread itself would fail, so that case is skipped.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void CConnectThread::run() {
    // Recorded on the thread itself; assertOwnThread compares the caller's kernel id against it,
    // and it stays 0 before this line.
    threadId_ = static_cast<ControllerSink::ThreadId>(::syscall(SYS_gettid));
    try {
        threadStart();
    } catch (...) {
        // A failure while greeting must not take the process down; the loop still runs so
        // that the thread ends in order.
    }
    // Returns once postQuit stops the loop, or at once when nothing was scheduled, as after a
    // failed attach.
    io_.run();
    threadEnd();
    // Set only after threadEnd, so a finished connection has already given everything back.
    finished_ = true;
}

void CConnectThread::threadStart() {
    control_ = std::make_unique<CConnectSocket>(*this);
    const int fd = pendingSocket_;
    // Ownership moves to the socket object; -1 keeps the destructor from closing the handle a
    // second time.
    pendingSocket_ = -1;
    if (!control_->attach(fd)) {
        return;
    }
    control_->publishSession();
    // Logged as connected before anything can fail, so that every connection's log begins the
    // same way and its disconnect line names its address.
    controller_.userConnected(shared_from_this());

    if (controller_.settings().getNumber(SettingKey::Security) == 2) {
        // TLS from the first byte: the greeting already travels inside TLS, and data
        // connections are protected from the start.
        control_->state.protectData = true;
        // A failed handshake closes without any reply; postQuit before io_.run makes that run
        // return at once.
        if (!control_->startTls()) {
            control_->closeSocket();
            postQuit();
            return;
        }
    }

    SettingsStore& settings = controller_.settings();
    // Another thread's postQuit may have set this while the handshake or attach ran.
    if (quitRequested_) {
        return; // kicked or taken off-line before the greeting: no reply at all
    }
    // The refusals are tried in this order: user limit, address ban, closed server; the first that
    // holds gets its 421 and the loop is stopped, whether or not the reply could be sent.
    if (controller_.userLimitReached()) {
        control_->sendReply("421 " + settings.getText(SettingKey::UserLimitMessage));
        postQuit();
    } else if (!controller_.addressAllowed(control_->state.peerAddress)) {
        control_->sendReply("421 " + settings.getText(SettingKey::IpBannedMessage));
        postQuit();
    } else if (!controller_.isOpen()) {
        control_->sendReply("421 " + settings.getText(SettingKey::ServerClosedMessage));
        postQuit();
    } else {
        // Reading and the idle check start only when the greeting went out; a failed send has
        // already posted EndConnection.
        if (control_->sendReply("220 " + controller_.welcomeMessage())) {
            control_->startReading();
            scheduleIdleCheck();
        }
    }
}

void CConnectThread::threadEnd() {
    idleTimer_.cancel();
    // Does nothing when a login has already given the place back.
    releasePreLoginPlace();
    try {
        // A failure here is swallowed so that the disconnect and the release of the login still
        // happen.
        controller_.removeConnection(this);
    } catch (...) {
    }
    controller_.userDisconnected(shared_from_this());
    if (control_) {
        control_->releaseLogin();
        // Reset after releaseLogin, which still needs the session state it destroys.
        control_.reset(); // closes the data connection and the control socket
    }
}

void CConnectThread::scheduleIdleCheck() {
    idleTimer_.expires_after(std::chrono::seconds(1));
    idleTimer_.async_wait([this](const boost::system::error_code& error) {
        if (!error) {
            onIdleTick();
        }
    });
}

void CConnectThread::onIdleTick() {
    // Example: last activity at 1000 and a 5-minute timeout give 1300; with a 30-second login
    // timeout and a connect at 990 a session not logged in gets 1020 instead.
    std::time_t deadline =
        lastActivity_.load() + static_cast<std::time_t>(controller_.timeout()) * 60;
    // A connection that has not logged in gets a short while from its connect on, whatever it
    // sends meanwhile: silent or trickling peers must not hold the places of waiting logins.
    const int loginTimeout = controller_.settings().getNumber(SettingKey::LoginTimeout);
    // A login timeout of 0 or less leaves only the general idle deadline.
    if (loginTimeout > 0 && !loggedIn()) {
        deadline = std::min(deadline, connectedAt_ + static_cast<std::time_t>(loginTimeout));
    }
    // Checked once a second and strictly later, so the 1020 deadline ends the connection at the
    // first tick from 1021 on.
    if (deadline < std::time(nullptr)) {
        control_->sendReply("426 Connection timed out, aborting transfer");
        postQuit();
        return;
    }
    scheduleIdleCheck();
}

// The messages capture the bare thread object: they run only inside this thread's own loop,
// which its run() keeps alive. A strong reference in a message that the loop never runs (it
// was quit first) would keep the object, and with it its own queue, alive for ever.
void CConnectThread::postConnectionControl(ConnectionControl code) {
    boost::asio::post(io_, [this, code] {
        switch (code) {
        case ConnectionControl::ResetDataConnection:
            if (control_) {
                control_->resetDataConnection();
            }
            break;
        case ConnectionControl::EndConnection:
            postQuit();
            break;
        }
    });
}

void CConnectThread::postSendToUser(std::string line) {
    boost::asio::post(io_, [this, line = std::move(line)] {
        if (control_) {
            control_->sendReply(line);
        }
    });
}

void CConnectThread::postSetMonitor(std::shared_ptr<SessionMonitor> monitor) {
    boost::asio::post(io_, [this, monitor = std::move(monitor)]() mutable {
        if (control_) {
            control_->state.monitor = std::move(monitor);
        }
    });
}

void CConnectThread::postQuit() {
    // Set before stopping so that sendAll's wait slices and the TLS handshake, which poll
    // quitRequested, give up; handlers still queued are dropped unrun.
    quitRequested_ = true;
    io_.stop();
}

void CConnectThread::touchActivity() {
    lastActivity_ = std::time(nullptr);
}

void CConnectThread::holdPreLoginPlace(std::string address) {
    preLoginAddress_ = std::move(address);
    holdsPreLoginPlace_ = true;
}

void CConnectThread::releasePreLoginPlace() {
    // The exchange lets only one of the login and threadEnd give the place back.
    if (holdsPreLoginPlace_.exchange(false)) {
        controller_.leavePreLogin(preLoginAddress_);
    }
}

void CConnectThread::countSent(std::uint64_t n) {
    // Dereferences control_, so callable only once threadStart has created it; the same holds for
    // the other one-argument counters.
    countSent(n, control_->state.userName);
}

void CConnectThread::countReceived(std::uint64_t n) {
    countReceived(n, control_->state.userName);
}

void CConnectThread::countEvent(TransferOutcome outcome) {
    countEvent(outcome, control_->state.userName);
}

void CConnectThread::countSent(std::uint64_t n, const std::string& account) {
    touchActivity();
    controller_.users().addBytesSent(account, static_cast<std::uint32_t>(n));
    controller_.trafficEvent(TrafficKind::BytesSent, n);
    bytesSent_ += n;
}

void CConnectThread::countControlReceived(std::uint64_t n) {
    addReceived(n, control_->state.userName);
}

void CConnectThread::countReceived(std::uint64_t n, const std::string& account) {
    touchActivity();
    addReceived(n, account);
}

void CConnectThread::addReceived(std::uint64_t n, const std::string& account) {
    controller_.users().addBytesReceived(account, static_cast<std::uint32_t>(n));
    controller_.trafficEvent(TrafficKind::BytesReceived, n);
    bytesReceived_ += n;
}

void CConnectThread::countEvent(TransferOutcome outcome, const std::string& account) {
    controller_.users().countUserEvent(account, static_cast<std::int32_t>(outcome));
    controller_.trafficEvent(TrafficKind::Outcome, static_cast<std::uint64_t>(outcome));
}

// Example: sample point 100 and total 250 return 150 and move the sample point to 250.
std::uint64_t CConnectThread::sentDelta() {
    const std::uint64_t total = bytesSent_;
    const std::uint64_t delta = total - bytesSentAtSample_;
    bytesSentAtSample_ = total;
    return delta;
}

std::uint64_t CConnectThread::receivedDelta() {
    const std::uint64_t total = bytesReceived_;
    const std::uint64_t delta = total - bytesReceivedAtSample_;
    bytesReceivedAtSample_ = total;
    return delta;
}

void CConnectThread::assertOwnThread() const {
    // Before run() records the id it is 0, so publish from any thread before the start fails here.
    assert(threadId_ == static_cast<ControllerSink::ThreadId>(::syscall(SYS_gettid)) &&
           "connection thread only");
}

void CConnectThread::copyIdentity(const SessionState& session, ConnectionSnapshot& view) {
    view.userName = session.userName;
    view.loginName = session.loginName;
    view.loggedIn = session.loggedIn;
    view.peerAddress = session.peerAddress;
    view.peerPort = session.peerPort;
    view.lastCommand = session.lastCommand;
    view.displayDirectory = session.displayDir;
}

void CConnectThread::publish(const SessionState& session) {
    // The copy happens under the lock, so a reader never sees half of an update.
    assertOwnThread();
    std::lock_guard lock(publishedMutex_);
    copyIdentity(session, published_);
}

ConnectionSnapshot CConnectThread::snapshot() const {
    ConnectionSnapshot view;
    {
        std::lock_guard lock(publishedMutex_);
        view = published_;
    }
    // Read outside the lock, so these may be a moment apart from the identity fields.
    view.threadId = threadId_;
    view.bytesSent = bytesSent_;
    view.bytesReceived = bytesReceived_;
    return view;
}

// Each getter returns a copy of one published field taken under the lock, so the value stays valid
// after it is released.
#define TARVIK_PUBLISHED_FIELD(Type, getter, field)                                                \
    Type CConnectThread::getter() const {                                                          \
        std::lock_guard lock(publishedMutex_);                                                     \
        return published_.field;                                                                   \
    }

TARVIK_PUBLISHED_FIELD(std::string, userName, userName)
TARVIK_PUBLISHED_FIELD(std::string, loginName, loginName)
TARVIK_PUBLISHED_FIELD(bool, loggedIn, loggedIn)
TARVIK_PUBLISHED_FIELD(std::string, peerIp, peerAddress)
TARVIK_PUBLISHED_FIELD(int, peerPort, peerPort)
TARVIK_PUBLISHED_FIELD(std::string, lastCommand, lastCommand)
TARVIK_PUBLISHED_FIELD(std::string, displayDir, displayDirectory)
#undef TARVIK_PUBLISHED_FIELD

void CConnectThread::setTransfer(TransferProgress transfer) {
    assertOwnThread();
    std::lock_guard lock(publishedMutex_);
    // Transfer progress lives only in the published copy, not in SessionState, so publish leaves
    // it untouched.
    published_.transfer = std::move(transfer);
}

void CConnectThread::setTransferPosition(std::uint64_t position) {
    assertOwnThread();
    std::lock_guard lock(publishedMutex_);
    published_.transfer.position = position;
}

void CConnectThread::clearTransfer() {
    assertOwnThread();
    std::lock_guard lock(publishedMutex_);
    published_.transfer = TransferProgress{};
}

} // namespace tarvik
