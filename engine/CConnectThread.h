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
struct SessionState;

// The connection control message: reset the data connection, or end the connection.
enum class ConnectionControl { ResetDataConnection = 0, EndConnection = 1 };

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
    void postConnectionControl(ConnectionControl code);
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
    // Bytes of the control connection: counted like countReceived, but they move the idle
    // time-out only when they complete a command line (touchActivity), so that a peer that
    // trickles a line without ever ending it is still timed out.
    void countControlReceived(std::uint64_t n);
    void countEvent(TransferOutcome outcome, const std::string& account);

    // Read by the controller's rate timer; each call moves the sample point.
    std::uint64_t sentDelta();
    std::uint64_t receivedDelta();
    std::uint64_t bytesSent() const { return bytesSent_; }
    std::uint64_t bytesReceived() const { return bytesReceived_; }

    ControllerSink::ThreadId threadId() const { return threadId_; }
    ServerController& controller() { return controller_; }
    boost::asio::io_context& io() { return io_; }

    // The session's identity as other threads see it. The connection's thread owns it in its
    // SessionState and publishes a copy (connection's thread only) whenever it changes, before
    // the reply that follows the change; any thread may read the published copy.
    void publish(const SessionState& session);
    ConnectionSnapshot snapshot() const; // everything at once, for the user list and `ctl status`
    std::string userName() const;        // "(not logged in)" before USER
    std::string loginName() const;
    bool loggedIn() const;
    std::string peerIp() const;
    int peerPort() const;
    std::string lastCommand() const;
    std::string displayDir() const;
    // The running transfer (connection's thread): started, moved on, ended.
    void setTransfer(TransferProgress transfer);
    void setTransferPosition(std::uint64_t position);
    void clearTransfer();

    void touchActivity();

    // The place this connection holds among those that have not logged in: taken on the
    // controller thread before start, given back once, at login or when the connection ends.
    void holdPreLoginPlace(std::string address);
    void releasePreLoginPlace();

private:
    static void copyIdentity(const SessionState& session, ConnectionSnapshot& view);
    void assertOwnThread() const; // debug builds
    void run();
    void threadStart();
    void threadEnd();
    void scheduleIdleCheck();
    void onIdleTick();
    void addReceived(std::uint64_t n, const std::string& account);

    ServerController& controller_;
    int pendingSocket_;
    boost::asio::io_context io_;
    std::unique_ptr<CConnectSocket> control_;
    boost::asio::steady_timer idleTimer_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> quitRequested_{false};
    std::atomic<ControllerSink::ThreadId> threadId_{0};

    std::atomic<std::uint64_t> bytesSent_{0};
    std::atomic<std::uint64_t> bytesReceived_{0};
    std::uint64_t bytesSentAtSample_ = 0;     // controller thread only
    std::uint64_t bytesReceivedAtSample_ = 0; // controller thread only
    std::atomic<std::time_t> lastActivity_;
    const std::time_t connectedAt_ = std::time(nullptr);
    std::string preLoginAddress_; // set before the thread starts
    std::atomic<bool> holdsPreLoginPlace_{false};

    mutable std::mutex publishedMutex_;
    ConnectionSnapshot published_; // guarded; threadId and byte counts are filled in on copy
};

} // namespace tarvik
