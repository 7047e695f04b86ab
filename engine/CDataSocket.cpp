#include "engine/CDataSocket.h"

#include "accounts/RatioQuota.h"
#include "accounts/UserDatabase.h"
#include "engine/CConnectSocket.h"
#include "engine/CConnectThread.h"
#include "engine/ServerController.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarvik {

namespace {

// Chunk size while a speed limit applies; the throttle window is measured in these.
constexpr std::size_t kLimitedChunk = 4096;
// Chunk size without a speed limit: the kernel copies the file (sendfile) in large pieces.
constexpr std::size_t kFastChunk = 1 << 20;
constexpr std::size_t kReceiveBuffer = 1 << 16;
// Chunk size through TLS: one full record.
constexpr std::size_t kTlsChunk = 16384;
// A client gets this long to complete the TLS handshake on a data connection.
constexpr std::chrono::seconds kTlsHandshakeBound{30};
// Bytes moved per readiness event before the loop yields to the connection's other events
// (commands such as ABOR stay responsive during a fast transfer).
constexpr std::uint64_t kBytesPerTurn = 8u << 20;

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Opens a file for a transfer and keeps it only when it is a regular file, as the opened
// descriptor shows (no window between a check and the open). O_NONBLOCK keeps the open itself
// from waiting, as it would for ever on a FIFO without a peer; it is cleared again once the
// descriptor is known to be a regular file.
int openRegularFile(const std::string& path, int flags, struct stat& info) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || status < 0 ||
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The address without IPv4-mapped IPv6 wrapping, so that both forms of one host compare equal.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

} // namespace

CDataSocket::CDataSocket(CConnectSocket& owner)
    : owner_(owner), acceptor_(owner.thread().io()), socket_(owner.thread().io()),
      windowStart_(std::chrono::steady_clock::now()) {}

CDataSocket::~CDataSocket() {
    closeData();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    closeFile();
}

bool CDataSocket::listenOnPassivePort(int minPort, int maxPort, std::chrono::milliseconds budget) {
    using boost::asio::ip::tcp;
    passive_ = true;
    enum class Outcome { Listening, InUse, Failed };
    // Binds and listens on one port. The address may be reused: the data connection of an
    // earlier transfer through this port, closed by the server, leaves the port in TIME_WAIT,
    // which must not make the port count as taken (a one-port range would then serve only one
    // transfer a minute). A port where another socket listens still counts as taken.
    const auto tryPort = [this](int port) {
        boost::system::error_code error;
        acceptor_.open(tcp::v4(), error);
        if (!error) {
            acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
        }
        if (!error) {
            acceptor_.bind(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)), error);
        }
        if (!error) {
            acceptor_.listen(5, error);
        }
        if (!error) {
            return Outcome::Listening;
        }
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        return error == boost::asio::error::address_in_use ? Outcome::InUse : Outcome::Failed;
    };
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < start + budget) {
        for (int port = std::max(minPort, 0); port <= maxPort && port <= 65535; ++port) {
            switch (tryPort(port)) {
            case Outcome::Listening: {
                // Connections are taken as they come, so that one from another host is turned
                // away at once instead of waiting in the queue ahead of the client's own.
                boost::system::error_code ignored;
                acceptor_.non_blocking(true, ignored);
                acceptWhenReady();
                return true;
            }
            case Outcome::Failed:
                return false;
            case Outcome::InUse:
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int CDataSocket::listeningPort() const {
    boost::system::error_code error;
    const auto endpoint = acceptor_.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

bool CDataSocket::connectTo(const std::string& address, int port) {
    using boost::asio::ip::tcp;
    passive_ = false;
    boost::system::error_code error;
    const auto ip = boost::asio::ip::make_address_v4(address, error);
    if (error || port < 0 || port > 65535) {
        return false;
    }
    // Data connections go only to the client that asked for them, so that the server cannot
    // be used to reach third parties (the bounce attack).
    if (ip.to_string() != owner_.state.peerAddress) {
        return false;
    }
    socket_.open(tcp::v4(), error);
    if (error) {
        return false;
    }
    socket_.native_non_blocking(true, error);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr.s_addr = htonl(ip.to_uint());
    if (::connect(socket_.native_handle(), reinterpret_cast<sockaddr*>(&target), sizeof target) ==
        0) {
        connecting_ = true;
        connected_ = true;
        return true;
    }
    if (errno != EINPROGRESS) {
        closeData();
        return false;
    }
    connecting_ = true;
    return true;
}

void CDataSocket::setPayload(std::string payload) {
    payload_ = std::move(payload);
    totalSize_ = payload_.size();
    position_ = 0;
    const auto slash = payload_.rfind('/');
    payloadDirectory_ = slash == std::string::npos ? std::string() : payload_.substr(0, slash);
}

std::string CDataSocket::fileName() const {
    const auto slash = payload_.rfind('/');
    return slash == std::string::npos ? payload_ : payload_.substr(slash + 1);
}

void CDataSocket::setTransferKind(TransferKind kind) {
    kind_ = kind;
    account_ = owner_.state.userName;
    if (passive_) {
        if (socket_.is_open()) {
            // The client connected before this command: its connection starts the transfer
            // now (otherwise the accept still waiting does).
            established_ = true;
            auto weak = weak_from_this();
            boost::asio::post(owner_.thread().io(), [weak] {
                if (auto self = weak.lock(); self && !self->ended_) {
                    self->beginTransfer(true);
                }
            });
        }
        return;
    }
    if (!connecting_) {
        return;
    }
    if (connected_) {
        auto weak = weak_from_this();
        boost::asio::post(owner_.thread().io(), [weak] {
            if (auto self = weak.lock()) {
                self->onConnected(0);
            }
        });
        return;
    }
    auto weak = weak_from_this();
    socket_.async_wait(boost::asio::socket_base::wait_write,
                       [weak](const boost::system::error_code& error) {
                           auto self = weak.lock();
                           if (!self || error == boost::asio::error::operation_aborted) {
                               return;
                           }
                           int soError = 0;
                           socklen_t length = sizeof soError;
                           if (error) {
                               soError = error.value();
                           } else if (::getsockopt(self->socket_.native_handle(), SOL_SOCKET,
                                                   SO_ERROR, &soError, &length) != 0) {
                               soError = errno;
                           }
                           self->onConnected(soError);
                       });
}

void CDataSocket::acceptWhenReady() {
    if (!acceptor_.is_open()) {
        return;
    }
    auto weak = weak_from_this();
    acceptor_.async_wait(boost::asio::socket_base::wait_read,
                         [weak](const boost::system::error_code& error) {
                             auto self = weak.lock();
                             if (!self || error) {
                                 return;
                             }
                             self->onAccepted();
                         });
}

void CDataSocket::onAccepted() {
    if (ended_) {
        return;
    }
    boost::system::error_code error;
    boost::asio::ip::tcp::endpoint peer;
    acceptor_.accept(socket_, peer, error);
    if (error) {
        if (error == boost::asio::error::would_block || error == boost::asio::error::try_again ||
            error == boost::asio::error::connection_aborted) {
            acceptWhenReady();
        }
        return;
    }
    if (!isClientAddress(peer.address())) {
        // Another host reached the port first (passive ports are easy to guess): it gets no
        // byte, and the port goes on waiting for the session's own client.
        owner_.logSessionLine("data connection from " + peer.address().to_string() +
                                  " refused, not the address of the control connection.",
                              MessageKind::Error);
        socket_.close(error);
        acceptWhenReady();
        return;
    }
    acceptor_.close(error);
    socket_.native_non_blocking(true, error);
    if (kind_ == TransferKind::None) {
        return; // held until the transfer command arms this connection
    }
    established_ = true;
    beginTransfer(true);
}

bool CDataSocket::isClientAddress(const boost::asio::ip::address& address) const {
    boost::system::error_code error;
    const auto client = boost::asio::ip::make_address(owner_.state.peerAddress, error);
    return !error && plainAddress(address) == plainAddress(client);
}

void CDataSocket::onConnected(int error) {
    if (ended_) {
        return;
    }
    if (error != 0) {
        state_ = TransferState::ConnectFailed;
        owner_.sendReply("425 Can't open data connection.");
        requestReset();
        return;
    }
    established_ = true;
    beginTransfer(false);
}

void CDataSocket::beginTransfer(bool passive) {
    switch (kind_) {
    case TransferKind::Listing:
        state_ = TransferState::SendingListing;
        owner_.sendReply(passive ? "150 Data connection accepted; transfer starting."
                                 : "150 Opening data channel for directory list.");
        if (secureDataConnection(0)) {
            waitWritable();
        }
        break;
    case TransferKind::Download: {
        const OpenResult opened = openForDownload();
        if (opened == OpenResult::Failed) {
            closeData();
            owner_.sendReply("450 can't access file.");
            requestReset();
            owner_.thread().countEvent(4, account_);
            return;
        }
        if (opened == OpenResult::Refused) {
            if (!passive) {
                closeData();
            }
            state_ = TransferState::Idle;
            ended_ = true; // the refusal was the transfer's final reply
            return;
        }
        const std::string size = std::to_string(totalSize_);
        owner_.sendReply(passive ? "150 Data connection accepted; transfer starting for  " +
                                       fileName() + " (" + size + " bytes)."
                                 : "150 Opening data channel for  " + fileName() + " (" + size +
                                       " bytes).");
        state_ = TransferState::SendingFile;
        if (secureDataConnection(4)) {
            waitWritable();
        }
        break;
    }
    case TransferKind::Upload:
        if (!openForUpload()) {
            closeData();
            owner_.sendReply("450 can't access file.");
            requestReset();
            owner_.thread().countEvent(5, account_);
            return;
        }
        owner_.sendReply("150 Data connection accepted; transfer starting.");
        state_ = TransferState::ReceivingFile;
        if (secureDataConnection(5)) {
            waitReadable();
        }
        break;
    case TransferKind::None:
        break;
    }
}

CDataSocket::OpenResult CDataSocket::openForDownload() {
    closeFile();
    struct stat info {};
    file_ = openRegularFile(payload_, O_RDONLY, info);
    if (file_ < 0) {
        return OpenResult::Failed;
    }
    totalSize_ = static_cast<std::uint64_t>(info.st_size);
    // An offset at or beyond the end leaves nothing to send: a client resuming a file it has
    // whole gets no second copy.
    position_ = restOffset_ > 0 ? std::min(static_cast<std::uint64_t>(restOffset_), totalSize_) : 0;
    UserDatabase& users = owner_.thread().controller().users();
    const std::string& name = account_;
    if (users.mayDownload(name, payload_)) {
        return OpenResult::Opened;
    }
    owner_.sendReply(
        "550-You do not have enough credits to download this file ! Please upload first !");
    for (const std::string& line : ratioQuotaLines(users, name, 550)) {
        owner_.sendReply(line);
    }
    owner_.sendReply("550 Cannot RETR. No permission.");
    return OpenResult::Refused;
}

bool CDataSocket::openForUpload() {
    closeFile();
    quotaApplies_ = owner_.thread().controller().users().quotaEnabled(account_) != 0;
    const std::uint64_t offset = restOffset_ > 0 ? static_cast<std::uint64_t>(restOffset_) : 0;
    struct stat existing {};
    file_ = openRegularFile(payload_, O_WRONLY | O_CREAT, existing);
    if (file_ < 0) {
        return false;
    }
    // The size before this upload (0 for a file the open just created).
    overwriteAllowance_ =
        overwriteAllowance(static_cast<std::uint64_t>(existing.st_size), restOffset_);
    // One writer at a time: a second upload to the same file is refused instead of
    // interleaving its bytes with the first.
    if (::flock(file_, LOCK_EX | LOCK_NB) != 0) {
        closeFile();
        return false;
    }
    if (offset == 0 && ::ftruncate(file_, 0) != 0) {
        closeFile();
        return false;
    }
    if (::lseek(file_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        closeFile();
        return false;
    }
    position_ = 0;
    // The file now exists (or was emptied): a listing cached since the upload command no longer
    // holds, and an upload that ends without a single chunk would never replace it.
    if (const auto invalidate = owner_.thread().controller().cacheInvalidator()) {
        invalidate(payloadDirectory_);
    }
    return true;
}

void CDataSocket::waitWritable() {
    if (!socket_.is_open() || waitingWritable_) {
        return;
    }
    waitingWritable_ = true;
    auto weak = weak_from_this();
    socket_.async_wait(boost::asio::socket_base::wait_write,
                       [weak](const boost::system::error_code& error) {
                           auto self = weak.lock();
                           if (!self) {
                               return;
                           }
                           self->waitingWritable_ = false;
                           if (!error) {
                               self->onWritable();
                           }
                       });
}

void CDataSocket::waitReadable() {
    if (!socket_.is_open() || waitingReadable_) {
        return;
    }
    waitingReadable_ = true;
    auto weak = weak_from_this();
    socket_.async_wait(boost::asio::socket_base::wait_read,
                       [weak](const boost::system::error_code& error) {
                           auto self = weak.lock();
                           if (!self) {
                               return;
                           }
                           self->waitingReadable_ = false;
                           if (!error) {
                               self->onReadable();
                           }
                       });
}

void CDataSocket::onWritable() {
    if (ended_) {
        return;
    }
    if (state_ == TransferState::SendingListing) {
        sendListing();
    } else if (state_ == TransferState::SendingFile) {
        sendFile();
    } else if (state_ == TransferState::ReceivingFile) {
        onReadable(); // a TLS read that had to wait for the socket to take bytes
    }
}

void CDataSocket::onReadable() {
    if (ended_) {
        return;
    }
    if (state_ == TransferState::ReceivingFile) {
        if (receiveChunks()) {
            wait(waitFor_);
        }
    } else if (state_ == TransferState::SendingListing || state_ == TransferState::SendingFile) {
        onWritable(); // a TLS write that had to wait for the socket to deliver bytes
    }
}

void CDataSocket::wait(IoWait what) {
    if (what == IoWait::Readable) {
        waitReadable();
    } else {
        waitWritable();
    }
}

bool CDataSocket::secureDataConnection(int failureOutcome) {
    if (!tls_ || !tls_->isEnabled()) {
        return true;
    }
    if (tls_->handshake(socket_.native_handle(), kTlsHandshakeBound,
                        [this] { return owner_.thread().quitRequested(); })) {
        return true;
    }
    owner_.logSessionLine("TLS handshake on the data connection failed (" + tls_->lastError() +
                              ").",
                          MessageKind::Error);
    failTransfer(failureOutcome, true);
    return false;
}

void CDataSocket::setProtected(bool protect) {
    if (protect && !tls_) {
        tls_ = std::make_unique<TlsChannel>(owner_.thread().controller().tlsContext());
    }
    if (tls_) {
        tls_->setEnabled(protect);
    }
}

ssize_t CDataSocket::dataSend(const char* data, std::size_t size) {
    waitFor_ = IoWait::Writable;
    if (tls_ && tls_->isEnabled()) {
        const TlsChannel::IoResult result = tls_->write(data, size);
        switch (result.status) {
        case TlsChannel::IoStatus::Ok:
            return static_cast<ssize_t>(result.count);
        case TlsChannel::IoStatus::WouldBlockRead:
            waitFor_ = IoWait::Readable;
            errno = EAGAIN;
            return -1;
        case TlsChannel::IoStatus::WouldBlockWrite:
            errno = EAGAIN;
            return -1;
        default:
            errno = EPIPE;
            return -1;
        }
    }
    return ::send(socket_.native_handle(), data, size, MSG_NOSIGNAL);
}

ssize_t CDataSocket::dataReceive(char* buffer, std::size_t size) {
    waitFor_ = IoWait::Readable;
    if (tls_ && tls_->isEnabled()) {
        const TlsChannel::IoResult result = tls_->read(buffer, size);
        switch (result.status) {
        case TlsChannel::IoStatus::Ok:
            return static_cast<ssize_t>(result.count);
        case TlsChannel::IoStatus::Closed:
            return 0;
        case TlsChannel::IoStatus::WouldBlockWrite:
            waitFor_ = IoWait::Writable;
            errno = EAGAIN;
            return -1;
        case TlsChannel::IoStatus::WouldBlockRead:
            // Reported only when neither the TLS layer nor the socket holds bytes.
            errno = EAGAIN;
            return -1;
        default:
            errno = ECONNRESET;
            return -1;
        }
    }
    return ::recv(socket_.native_handle(), buffer, size, 0);
}

std::int64_t CDataSocket::speedLimit() const {
    UserDatabase& users = owner_.thread().controller().users();
    if (kind_ == TransferKind::Upload) {
        return users.uploadSpeedLimit(account_);
    }
    if (kind_ == TransferKind::Listing || kind_ == TransferKind::Download) {
        return users.downloadSpeedLimit(account_);
    }
    return 0;
}

void CDataSocket::throttle() {
    const std::int64_t limit = speedLimit();
    if (limit <= 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto windowEnd = windowStart_ + std::chrono::milliseconds(1000);
    if (now < windowEnd) {
        if (static_cast<std::int64_t>(windowBytes_ / 1024) > limit) {
            std::this_thread::sleep_until(windowEnd);
        }
        return;
    }
    windowStart_ = now;
    windowBytes_ = 0;
}

void CDataSocket::sendListing() {
    std::uint64_t movedThisTurn = 0;
    while (position_ < totalSize_) {
        if (movedThisTurn >= kBytesPerTurn) {
            waitWritable();
            return;
        }
        throttle();
        const std::size_t chunk = speedLimit() > 0 ? kLimitedChunk : kFastChunk;
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk, totalSize_ - position_));
        const ssize_t n = dataSend(payload_.data() + position_, length);
        if (n < 0 && wouldBlock(errno)) {
            wait(waitFor_);
            return;
        }
        if (n <= 0) {
            failTransfer(0, true);
            return;
        }
        position_ += static_cast<std::uint64_t>(n);
        windowBytes_ += static_cast<std::uint64_t>(n);
        movedThisTurn += static_cast<std::uint64_t>(n);
        owner_.thread().countSent(static_cast<std::uint64_t>(n), account_);
    }
    closeData();
    totalSize_ = position_ = 0;
    state_ = TransferState::Idle;
    UserDatabase& users = owner_.thread().controller().users();
    for (const std::string& line : ratioQuotaLines(users, account_, 226)) {
        owner_.sendReply(line);
    }
    owner_.sendReply("226 Transfer ok");
    requestReset();
}

void CDataSocket::sendFile() {
    const int fd = socket_.native_handle();
    std::uint64_t movedThisTurn = 0;
    char buffer[kTlsChunk];
    while (position_ < totalSize_) {
        if (movedThisTurn >= kBytesPerTurn) {
            waitWritable();
            return;
        }
        throttle();
        ssize_t n = 0;
        const bool secured = tls_ && tls_->isEnabled();
        if (speedLimit() > 0 || secured) {
            // Through TLS the bytes pass the library, so they are read here; a chunk that has
            // to be written again after a wait is read again from the same position.
            const std::size_t chunk = speedLimit() > 0 ? kLimitedChunk : sizeof buffer;
            const std::size_t length =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk, totalSize_ - position_));
            const ssize_t got = ::pread(file_, buffer, length, static_cast<off_t>(position_));
            if (got <= 0) {
                // The file shrank or cannot be read: end like a send error.
                failTransfer(4, true);
                return;
            }
            n = dataSend(buffer, static_cast<std::size_t>(got));
        } else {
            waitFor_ = IoWait::Writable;
            off_t offset = static_cast<off_t>(position_);
            const std::size_t length = static_cast<std::size_t>(
                std::min<std::uint64_t>(kFastChunk, totalSize_ - position_));
            n = ::sendfile(fd, file_, &offset, length);
            if (n == 0) {
                failTransfer(4, true); // the file ended before its recorded size
                return;
            }
        }
        if (n < 0 && wouldBlock(errno)) {
            wait(waitFor_);
            return;
        }
        if (n < 0) {
            failTransfer(4, true);
            return;
        }
        position_ += static_cast<std::uint64_t>(n);
        windowBytes_ += static_cast<std::uint64_t>(n);
        movedThisTurn += static_cast<std::uint64_t>(n);
        owner_.thread().countSent(static_cast<std::uint64_t>(n), account_);
    }
    closeFile();
    closeData();
    UserDatabase& users = owner_.thread().controller().users();
    const std::string& name = account_;
    users.debitDownload(name, position_);
    for (const std::string& line : ratioQuotaLines(users, name, 226)) {
        owner_.sendReply(line);
    }
    owner_.sendReply("226 Transfer ok");
    totalSize_ = position_ = 0;
    state_ = TransferState::Idle;
    requestReset();
    owner_.thread().countEvent(2, account_);
}

bool CDataSocket::receiveChunks() {
    if (state_ != TransferState::ReceivingFile || file_ < 0) {
        return false;
    }
    UserDatabase& users = owner_.thread().controller().users();
    const std::string& name = account_;
    const auto invalidate = owner_.thread().controller().cacheInvalidator();
    std::vector<char> buffer(kReceiveBuffer);
    std::uint64_t movedThisTurn = 0;
    while (movedThisTurn < kBytesPerTurn) {
        throttle();
        const std::size_t chunk = speedLimit() > 0 ? kLimitedChunk : buffer.size();
        const ssize_t n = dataReceive(buffer.data(), chunk);
        if (n == 0) {
            finishUpload();
            return false;
        }
        if (n < 0 && wouldBlock(errno)) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failTransfer(5, true);
            return false;
        }
        movedThisTurn += static_cast<std::uint64_t>(n);
        if (!storeReceived(buffer.data(), static_cast<std::size_t>(n), users, name)) {
            return false;
        }
        if (invalidate) {
            invalidate(payloadDirectory_);
        }
    }
    // Let the connection's other events run, then continue.
    auto weak = weak_from_this();
    boost::asio::post(owner_.thread().io(), [weak] {
        if (auto self = weak.lock()) {
            self->onReadable();
        }
    });
    return false;
}

bool CDataSocket::storeReceived(const char* data, std::size_t size, UserDatabase& users,
                                const std::string& name) {
    // With a disk quota, what was read is accounted, charged and written in blocks of 4096
    // bytes, as if each block had been received alone: the quota refuses exactly the block
    // that no longer fits, and the blocks before it stay in the file. Without one the whole
    // buffer is accounted and written at once.
    const std::size_t blockSize = quotaApplies_ ? kLimitedChunk : size;
    for (std::size_t done = 0; done < size;) {
        const std::size_t block = std::min(blockSize, size - done);
        const char* bytes = data + done;
        done += block;
        owner_.thread().countReceived(block, account_);
        position_ += block;
        windowBytes_ += block;
        if (quotaApplies_ && position_ > overwriteAllowance_ && !users.reserveQuota(name, block)) {
            closeFile();
            closeData();
            for (const std::string& line : ratioQuotaLines(users, name, 550)) {
                owner_.sendReply(line);
            }
            owner_.sendReply("550-Sorry, insufficient disk quota - receive file " + fileName() +
                             " aborted.");
            owner_.sendReply("550 No Permission");
            state_ = TransferState::Idle;
            requestReset();
            owner_.thread().countEvent(5, account_);
            return false;
        }
        for (std::size_t written = 0; written < block;) {
            const ssize_t w = ::write(file_, bytes + written, block - written);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                closeFile();
                closeData();
                owner_.sendReply("450 can't access file.");
                state_ = TransferState::Idle;
                requestReset();
                owner_.thread().countEvent(5, account_);
                return false;
            }
            written += static_cast<std::size_t>(w);
        }
    }
    return true;
}

void CDataSocket::finishUpload() {
    closeFile();
    closeData();
    state_ = TransferState::Idle;
    UserDatabase& users = owner_.thread().controller().users();
    const std::string& name = account_;
    users.creditUpload(name, position_);
    for (const std::string& line : ratioQuotaLines(users, name, 226)) {
        owner_.sendReply(line);
    }
    owner_.sendReply("226 Transfer ok");
    requestReset();
    owner_.thread().countEvent(3, account_);
}

void CDataSocket::failTransfer(int outcome, bool reply426) {
    closeFile();
    closeData();
    totalSize_ = position_ = 0;
    state_ = TransferState::Idle;
    if (reply426) {
        owner_.sendReply("426 Connection closed; transfer aborted.");
    }
    requestReset();
    if (outcome != 0) {
        owner_.thread().countEvent(outcome, account_);
    }
}

void CDataSocket::closeData() {
    if (tls_) {
        tls_->shutdown(); // the close notification, when TLS runs on this connection
    }
    if (socket_.is_open()) {
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
    }
}

void CDataSocket::closeFile() {
    if (file_ >= 0) {
        ::close(file_);
        file_ = -1;
    }
}

void CDataSocket::requestReset() {
    // Every end of a transfer requests the reset: from here on the transfer is over, and an
    // event still queued for it finds nothing to do.
    ended_ = true;
    owner_.thread().postConnectionControl(ConnectionControl::ResetDataConnection);
}

void CDataSocket::abandon() {
    ended_ = true;
    closeFile();
    closeData();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    totalSize_ = position_ = 0;
    state_ = TransferState::Idle;
}

} // namespace tarvik
