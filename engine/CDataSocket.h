#pragma once

#include "common/TransferOutcome.h"
#include "engine/DataChannel.h"
#include "engine/SpeedLimitWindow.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tarvik {

class CConnectSocket;
class UserDatabase;

// One data connection of a session, carrying exactly one listing, download or upload. It is
// created by PASV (listening) or by a transfer command in active mode (connecting), driven by
// readiness events on the connection's own thread, and discarded by resetDataConnection.
// The connection itself is a DataChannel; this class runs the transfer over it: it opens the
// file, sends the replies, paces the bytes, counts them and publishes the running transfer.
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

    // A data connection of owner's session.
    static std::shared_ptr<CDataSocket> create(CConnectSocket& owner);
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
    // The virtual path the transfer command named, as the administrator sees it.
    void setShownName(std::string name) { shownName_ = std::move(name); }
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
    explicit CDataSocket(CConnectSocket& owner);

    // Setting up (CDataSocket.cpp).
    void onAccepted();
    void onConnected(int error);
    void beginTransfer(bool passive);
    // The TLS handshake after the 150 reply; a failure ends the transfer, counted as failed.
    bool secureDataConnection(std::optional<TransferOutcome> failure);
    OpenResult openForDownload();
    bool openForUpload();
    void onWritable();
    void onReadable();

    // The loops that move the bytes (CDataSocketTransfers.cpp).
    void sendListing();
    void sendFile();
    // One send of file bytes from position_ on, at most budget bytes; like send().
    ssize_t sendFileChunk(bool limited, std::uint64_t budget);
    // Reads what the socket has; returns true when the upload waits for more.
    bool receiveChunks();
    // Accounts a receive of size bytes and charges them to the disk quota; returns how many
    // of them may be stored (fewer when the quota ran out).
    std::size_t admitReceived(std::size_t size);
    // Writes received bytes to the file; false when the write failed and ended the upload.
    bool writeReceived(const char* data, std::size_t size);
    // The pipe that received bytes pass from the socket to the file; false when none can be
    // made.
    bool splicePipe();
    // Moves size bytes from the pipe to the file; like writeReceived.
    bool writeFromPipe(std::size_t size);
    // After a write of `written` of `size` bytes: true when all were written, else the upload
    // ends with "450".
    bool stored(std::size_t written, std::size_t size);
    void refuseOverQuota();
    void finishUpload();
    // Paces the next chunk; returns the speed limit that applies (0: none).
    std::int64_t throttle();
    // Whether the next chunk is paced: asks throttle() while `limited` is still true and
    // clears it when no limit applies.
    bool limitedChunk(bool& limited);
    std::int64_t speedLimit() const;
    // Accounts n bytes moved in the current window and publishes the position now and then.
    void moved(std::uint64_t n);
    // Counts the bytes moved since the last call for the user and the server.
    void flushCounts();
    char* ioBuffer();

    // Ends of a transfer.
    void failTransfer(std::optional<TransferOutcome> outcome, bool reply426);
    void closeFile();
    void requestReset();
    std::string fileName() const;
    void publishTransfer();
    void publishPosition();
    void unpublishTransfer();
    std::uint64_t shownPosition() const;

    CConnectSocket& owner_;
    DataChannel channel_;
    int file_ = -1;
    TransferKind kind_ = TransferKind::None;
    TransferState state_ = TransferState::Idle;
    std::string payload_;
    std::string payloadDirectory_;
    std::string shownName_;
    // The account the transfer belongs to, taken when it is armed: a USER command during the
    // transfer does not move its bytes, credits or quota to another account.
    std::string account_;
    std::int64_t restOffset_ = 0;
    std::uint64_t totalSize_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t overwriteAllowance_ = 0;
    SpeedLimitWindow window_;
    std::uint64_t unpublishedBytes_ = 0; // moved since the position was last published
    std::uint64_t uncounted_ = 0;        // moved since the last flushCounts()
    std::unique_ptr<char[]> ioBuffer_;   // made for the first upload or buffered download
    std::uint64_t bufferedFrom_ = 0;     // file offset of the bytes read ahead into ioBuffer_
    std::size_t buffered_ = 0;
    std::uint64_t chargedPending_ = 0; // bytes of ioBuffer_ charged to the quota, not written
    int pipeIn_ = -1;                  // pipe for uploads moved without a copy: write end
    int pipeOut_ = -1;                 // and read end
    std::size_t pipeSize_ = 0;
    bool noSplice_ = false; // uploads are copied through ioBuffer_ instead
    bool published_ = false;
    bool quotaApplies_ = false; // the account has a disk quota (read when the upload opens)
    bool established_ = false;
    // The transfer has given its final reply (or was abandoned): later events do nothing.
    bool ended_ = false;
};

} // namespace tarvik
