#include "engine/CConnectThread.h"

#include "accounts/UserDatabase.h"
#include "config/SettingsStore.h"
#include "engine/CConnectSocket.h"
#include "engine/ServerController.h"

#include <boost/asio/post.hpp>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarvik {

CConnectThread::CConnectThread(ServerController& controller, int socketHandle)
    : controller_(controller), pendingSocket_(socketHandle), idleTimer_(io_),
      lastActivity_(std::time(nullptr)) {}

CConnectThread::~CConnectThread() {
    if (thread_.joinable()) {
        thread_.detach();
    }
    if (pendingSocket_ >= 0) {
        ::close(pendingSocket_);
    }
}

void CConnectThread::start() {
    auto self = shared_from_this();
    thread_ = std::thread([self] { self->run(); });
}

void CConnectThread::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void CConnectThread::run() {
    threadId_ = static_cast<ControllerSink::ThreadId>(::syscall(SYS_gettid));
    try {
        threadStart();
    } catch (...) {
        // A failure while greeting must not take the process down; the loop still runs so
        // that the thread ends in order.
    }
    io_.run();
    threadEnd();
    finished_ = true;
}

void CConnectThread::threadStart() {
    control_ = std::make_unique<CConnectSocket>(*this);
    const int fd = pendingSocket_;
    pendingSocket_ = -1;
    if (!control_->attach(fd)) {
        return;
    }
    peerAddressAtStart_ = control_->peerAddressText();
    peerPortAtStart_ = control_->peerPortNumber();
    // Logged as connected before anything can fail, so that every connection's log begins the
    // same way and its disconnect line names its address.
    controller_.userConnected(shared_from_this());

    if (controller_.settings().getNumber(SettingKey::Security) == 2) {
        // TLS from the first byte: the greeting already travels inside TLS, and data
        // connections are protected from the start.
        control_->state.protectData = true;
        if (!control_->startTls()) {
            control_->closeSocket();
            postQuit();
            return;
        }
    }

    SettingsStore& settings = controller_.settings();
    if (quitRequested_) {
        return; // kicked or taken off-line before the greeting: no reply at all
    }
    if (controller_.userLimitReached()) {
        control_->sendReply("421 " + settings.getText(SettingKey::UserLimitMessage));
        postQuit();
    } else if (!controller_.addressAllowed(peerAddressAtStart_)) {
        control_->sendReply("421 " + settings.getText(SettingKey::IpBannedMessage));
        postQuit();
    } else if (!controller_.isOpen()) {
        control_->sendReply("421 " + settings.getText(SettingKey::ServerClosedMessage));
        postQuit();
    } else {
        if (control_->sendReply("220 " + controller_.welcomeMessage())) {
            control_->startReading();
            scheduleIdleCheck();
        }
    }
}

void CConnectThread::threadEnd() {
    idleTimer_.cancel();
    try {
        controller_.removeConnection(this);
    } catch (...) {
    }
    controller_.userDisconnected(shared_from_this());
    if (control_) {
        control_->releaseLogin();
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
    const std::time_t deadline =
        lastActivity_.load() + static_cast<std::time_t>(controller_.timeout()) * 60;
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
void CConnectThread::postConnectionControl(int code) {
    boost::asio::post(io_, [this, code] {
        if (code == 0) {
            if (control_) {
                control_->resetDataConnection();
            }
        } else if (code == 1) {
            postQuit();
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
    quitRequested_ = true;
    io_.stop();
}

void CConnectThread::touchActivity() {
    lastActivity_ = std::time(nullptr);
}

void CConnectThread::countSent(std::uint64_t n) {
    countSent(n, userName());
}

void CConnectThread::countReceived(std::uint64_t n) {
    countReceived(n, userName());
}

void CConnectThread::countEvent(TransferOutcome outcome) {
    countEvent(outcome, userName());
}

void CConnectThread::countSent(std::uint64_t n, const std::string& account) {
    touchActivity();
    controller_.users().addBytesSent(account, static_cast<std::uint32_t>(n));
    controller_.trafficEvent(TrafficKind::BytesSent, n);
    bytesSent_ += n;
}

void CConnectThread::countReceived(std::uint64_t n, const std::string& account) {
    touchActivity();
    controller_.users().addBytesReceived(account, static_cast<std::uint32_t>(n));
    controller_.trafficEvent(TrafficKind::BytesReceived, n);
    bytesReceived_ += n;
}

void CConnectThread::countEvent(TransferOutcome outcome, const std::string& account) {
    controller_.users().countUserEvent(account, static_cast<std::int32_t>(outcome));
    controller_.trafficEvent(TrafficKind::Outcome, static_cast<std::uint64_t>(outcome));
}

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

#define TARVIK_GUARDED_FIELD(Type, getter, setter, field)                                          \
    Type CConnectThread::getter() const {                                                          \
        std::lock_guard lock(fieldsMutex_);                                                        \
        return field;                                                                              \
    }                                                                                              \
    void CConnectThread::setter(const Type& value) {                                               \
        std::lock_guard lock(fieldsMutex_);                                                        \
        field = value;                                                                             \
    }

TARVIK_GUARDED_FIELD(std::string, loginName, setLoginName, loginName_)
TARVIK_GUARDED_FIELD(std::string, peerIp, setPeerIp, peerIp_)
TARVIK_GUARDED_FIELD(std::string, lastCommand, setLastCommand, lastCommand_)
TARVIK_GUARDED_FIELD(std::string, displayDir, setDisplayDir, displayDir_)
TARVIK_GUARDED_FIELD(std::string, userName, setUserName, userName_)
#undef TARVIK_GUARDED_FIELD

int CConnectThread::peerPort() const {
    std::lock_guard lock(fieldsMutex_);
    return peerPort_;
}

void CConnectThread::setPeerPort(int port) {
    std::lock_guard lock(fieldsMutex_);
    peerPort_ = port;
}

ConnectionSnapshot CConnectThread::snapshot() const {
    ConnectionSnapshot view;
    view.threadId = threadId_;
    view.loggedIn = loggedIn_;
    view.bytesSent = bytesSent_;
    view.bytesReceived = bytesReceived_;
    std::lock_guard lock(fieldsMutex_);
    view.userName = userName_;
    view.loginName = loginName_;
    view.peerAddress = peerIp_;
    view.peerPort = peerPort_;
    view.lastCommand = lastCommand_;
    view.displayDirectory = displayDir_;
    view.transfer = transfer_;
    return view;
}

void CConnectThread::setTransfer(TransferProgress transfer) {
    std::lock_guard lock(fieldsMutex_);
    transfer_ = std::move(transfer);
}

void CConnectThread::setTransferPosition(std::uint64_t position) {
    std::lock_guard lock(fieldsMutex_);
    transfer_.position = position;
}

void CConnectThread::clearTransfer() {
    std::lock_guard lock(fieldsMutex_);
    transfer_ = TransferProgress{};
}

} // namespace tarvik
