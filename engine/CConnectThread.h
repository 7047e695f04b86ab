#pragma once

#include "common/TransferOutcome.h"
#include "engine/ConnectionSnapshot.h"
#include "engine/ControllerSink.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarvik {

class CConnectSocket;
class ServerController;
class SessionMonitor;

// The worker thread of one control connection. It runs its own event loop, owns the control
// socket and everything of the session, and lives exactly as long as the connection.
// Other threads reach it only through the post* messages and the thread-safe getters.
class CConnectThread : public std::enable_shared_from_this<CConnectThread> {
public:
    CConnectThread(ServerController& controller, int socketHandle);
    ~CConnectThread();
    CConnectThread(const CConnectThread&) = delete;
    CConnectThread& operator=(const CConnectThread&) = delete;

    // Starts the thread; throws std::system_error when it cannot be created.
    void start();
    bool finished() const { return finished_; }
    void join();

    // Thread messages, safe from any thread.
    void postConnectionControl(int code); // 0 reset the data connection, 1 end the connection
    void postSendToUser(std::string line);
    void postSetMonitor(std::shared_ptr<SessionMonitor> monitor);
    void postQuit(); // ends the event loop without any further reply
    bool quitRequested() const { return quitRequested_; }

    // Traffic accounting, on the connection's thread, for the session's current user or, for
    // a transfer, for the account it started with.
    void countSent(std::uint64_t n);
    void countReceived(std::uint64_t n);
    void countEvent(TransferOutcome outcome);
    void countSent(std::uint64_t n, const std::string& account);
    void countReceived(std::uint64_t n, const std::string& account);
    void countEvent(TransferOutcome outcome, const std::string& account);

    // Read by the controller's rate timer; each call moves the sample point.
    std::uint64_t sentDelta();
    std::uint64_t receivedDelta();
    std::uint64_t bytesSent() const { return bytesSent_; }
    std::uint64_t bytesReceived() const { return bytesReceived_; }

    ControllerSink::ThreadId threadId() const { return threadId_; }
    ServerController& controller() { return controller_; }
    boost::asio::io_context& io() { return io_; }

    // Fields shown by the console and read by the controller; guarded by a lock.
    std::string loginName() const;
    void setLoginName(const std::string& name);
    std::string peerIp() const;
    void setPeerIp(const std::string& ip);
    int peerPort() const;
    void setPeerPort(int port);
    std::string lastCommand() const;
    void setLastCommand(const std::string& text);
    std::string displayDir() const;
    void setDisplayDir(const std::string& dir);
    std::string userName() const; // the session's label, "(not logged in)" before USER
    void setUserName(const std::string& name);

    // Everything above as one consistent copy, for the user list and `ctl status`.
    ConnectionSnapshot snapshot() const;
    // The running transfer (connection's thread): started, moved on, ended.
    void setTransfer(TransferProgress transfer);
    void setTransferPosition(std::uint64_t position);
    void clearTransfer();
    // Whether the session is logged in (a row of the administrator's user list).
    bool loggedIn() const { return loggedIn_; }
    void setLoggedIn(bool loggedIn) { loggedIn_ = loggedIn; }

    // The peer's address as read when the connection was handed over.
    const std::string& peerAddressAtStart() const { return peerAddressAtStart_; }
    int peerPortAtStart() const { return peerPortAtStart_; }

    void touchActivity();
    std::time_t lastActivity() const { return lastActivity_; }

private:
    void run();
    void threadStart();
    void threadEnd();
    void scheduleIdleCheck();
    void onIdleTick();

    ServerController& controller_;
    int pendingSocket_;
    boost::asio::io_context io_;
    std::unique_ptr<CConnectSocket> control_;
    boost::asio::steady_timer idleTimer_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> quitRequested_{false};
    std::atomic<bool> loggedIn_{false};
    std::atomic<ControllerSink::ThreadId> threadId_{0};

    std::atomic<std::uint64_t> bytesSent_{0};
    std::atomic<std::uint64_t> bytesReceived_{0};
    std::uint64_t bytesSentAtSample_ = 0;     // controller thread only
    std::uint64_t bytesReceivedAtSample_ = 0; // controller thread only
    std::atomic<std::time_t> lastActivity_;

    mutable std::mutex fieldsMutex_;
    std::string loginName_;
    std::string peerIp_;
    int peerPort_ = 0;
    std::string lastCommand_;
    std::string displayDir_ = "/";
    std::string userName_ = "(not logged in)";
    TransferProgress transfer_;
    std::string peerAddressAtStart_;
    int peerPortAtStart_ = 0;
};

} // namespace tarvik
