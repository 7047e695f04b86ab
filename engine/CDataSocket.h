#pragma once

#include "engine/TlsChannel.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvik {

class CConnectSocket;
class UserDatabase;

// One data connection of a session, carrying exactly one listing, download or upload. It is
// created by PASV (listening) or by a transfer command in active mode (connecting), driven by
// readiness events on the connection's own thread, and discarded by resetDataConnection.
class CDataSocket : public std::enable_shared_from_this<CDataSocket> {
public:
    enum class TransferKind { None = -1, Listing = 0, Download = 1, Upload = 2 };
    enum class TransferState {
        Idle = 0,
        SendingListing = 1,
        SendingFile = 2,
        ReceivingFile = 3,
        ConnectFailed = 4
    };
    enum class OpenResult { Opened, Refused, Failed };

    explicit CDataSocket(CConnectSocket& owner);
    ~CDataSocket();
    CDataSocket(const CDataSocket&) = delete;
    CDataSocket& operator=(const CDataSocket&) = delete;

    // Passive mode: binds the lowest free port of [minPort, maxPort] on all local addresses,
    // trying again for up to budget when every port is taken, and listens. Only a connection
    // from the control connection's address is taken; it starts its transfer once the
    // transfer kind is set.
    bool listenOnPassivePort(int minPort, int maxPort, std::chrono::milliseconds budget);
    int listeningPort() const;

    // Active mode: starts a non-blocking connect to the client. False when it fails at once.
    bool connectTo(const std::string& address, int port);

    void setRestOffset(std::int64_t offset) { restOffset_ = offset; }
    void setPayload(std::string payload);
    // Arms the connection: the client's connection, made before or after, or the completed
    // connect starts the transfer.
    void setTransferKind(TransferKind kind);
    // Whether this connection is protected by TLS (its handshake follows the 150 reply).
    void setProtected(bool protect);

    TransferKind transferKind() const { return kind_; }
    TransferState transferState() const { return state_; }
    // Ends the transfer at once for ABOR: the connection and the file are closed, and no event
    // still queued for it may reply or count an outcome afterwards.
    void abandon();
    // True once the client's connection was accepted or the connect to the client completed:
    // the connection then belongs to the transfer it was armed for and takes no other.
    bool established() const { return established_; }

private:
    enum class IoWait { Readable, Writable };

    // One send or receive, through TLS when enabled; -1 with errno EAGAIN means: wait for
    // waitFor_ and call again.
    ssize_t dataSend(const char* data, std::size_t size);
    ssize_t dataReceive(char* buffer, std::size_t size);
    void wait(IoWait what);
    bool secureDataConnection(int failureOutcome);
    void acceptWhenReady();
    void onAccepted();
    void onConnected(int error);
    void beginTransfer(bool passive);
    OpenResult openForDownload();
    bool openForUpload();

    void waitWritable();
    void waitReadable();
    void onWritable();
    void onReadable();
    void sendListing();
    void sendFile();
    // Reads what the socket has; returns false when the transfer ended.
    bool receiveChunks();
    // Accounts, charges to the quota and writes received bytes; false when the upload ended.
    bool storeReceived(const char* data, std::size_t size, UserDatabase& users,
                       const std::string& name);
    void finishUpload();
    void failTransfer(int outcome, bool reply426);
    void throttle();
    std::int64_t speedLimit() const;
    void closeData();
    void closeFile();
    void requestReset();
    std::string fileName() const;
    bool isClientAddress(const boost::asio::ip::address& address) const;

    CConnectSocket& owner_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<TlsChannel> tls_; // made when the connection is protected
    IoWait waitFor_ = IoWait::Writable;
    int file_ = -1;
    TransferKind kind_ = TransferKind::None;
    TransferState state_ = TransferState::Idle;
    std::string payload_;
    std::string payloadDirectory_;
    // The account the transfer belongs to, taken when it is armed: a USER command during the
    // transfer does not move its bytes, credits or quota to another account.
    std::string account_;
    std::int64_t restOffset_ = 0;
    std::uint64_t totalSize_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t overwriteAllowance_ = 0;
    std::chrono::steady_clock::time_point windowStart_;
    std::uint64_t windowBytes_ = 0;
    bool quotaApplies_ = false; // the account has a disk quota (read when the upload opens)
    bool connecting_ = false;
    bool connected_ = false;
    bool established_ = false;
    bool passive_ = false;
    bool waitingWritable_ = false;
    bool waitingReadable_ = false;
    // The transfer has given its final reply (or was abandoned): later events do nothing.
    bool ended_ = false;
};

} // namespace tarvik
