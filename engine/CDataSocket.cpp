#include "engine/CDataSocket.h"

#include "accounts/RatioQuota.h"
#include "accounts/UserDatabase.h"
#include "accounts/VirtualPath.h"
#include "engine/CConnectSocket.h"
#include "engine/CConnectThread.h"
#include "engine/ServerController.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik {

namespace {

// A client gets this long to complete the TLS handshake on a data connection.
constexpr std::chrono::seconds kTlsHandshakeBound{30};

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

// The real path of what an open descriptor refers to, as the kernel tells it; "" when it
// cannot be told.
std::string openedPath(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
        return {};
    }
    target.resize(static_cast<std::size_t>(length));
    if (target.front() != '/') {
        return {};
    }
    return target;
}

} // namespace

std::shared_ptr<CDataSocket> CDataSocket::create(CConnectSocket& owner) {
    std::shared_ptr<CDataSocket> data(new CDataSocket(owner));
    CDataSocket* self = data.get();
    data->channel_.setHandlers(
        data,
        {[self] { self->onAccepted(); },
         [self](const std::string& address) {
             self->owner_.logSessionLine("data connection from " + address +
                                             " refused, not the address of the control connection.",
                                         MessageKind::Error);
         },
         [self](int error) { self->onConnected(error); }, [self] { self->onWritable(); },
         [self] { self->onReadable(); }});
    return data;
}

CDataSocket::CDataSocket(CConnectSocket& owner)
    : owner_(owner), channel_(owner.thread().io(), owner.state.peerAddress) {
    window_.start = SpeedLimitWindow::Clock::now();
}

CDataSocket::~CDataSocket() {
    channel_.close();
    channel_.closeListener();
    closeFile();
    for (const int end : {pipeIn_, pipeOut_}) {
        if (end >= 0) {
            ::close(end);
        }
    }
    if (published_) {
        unpublishTransfer();
    }
}

bool CDataSocket::listenOnPassivePort(int minPort, int maxPort, std::chrono::milliseconds budget) {
    return channel_.listenOnPassivePort(minPort, maxPort, budget);
}

int CDataSocket::listeningPort() const {
    return channel_.listeningPort();
}

bool CDataSocket::connectTo(const std::string& address, int port) {
    return channel_.connectTo(address, port);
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
    if (!channel_.passive()) {
        channel_.awaitConnect();
        return;
    }
    if (channel_.isOpen()) {
        // The client connected before this command: its connection starts the transfer now
        // (otherwise the accept still waiting does).
        established_ = true;
        auto weak = weak_from_this();
        boost::asio::post(owner_.thread().io(), [weak] {
            if (auto self = weak.lock(); self && !self->ended_) {
                self->beginTransfer(true);
            }
        });
    }
}

void CDataSocket::setProtected(bool protect) {
    channel_.setProtected(protect, [this] { return owner_.thread().controller().tlsContext(); });
}

void CDataSocket::onAccepted() {
    if (ended_ || kind_ == TransferKind::None) {
        return; // held until the transfer command arms this connection
    }
    established_ = true;
    beginTransfer(true);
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
        publishTransfer();
        if (secureDataConnection(std::nullopt)) {
            channel_.wait(DataChannel::IoWait::Writable);
        }
        break;
    case TransferKind::Download: {
        const OpenResult opened = openForDownload();
        if (opened == OpenResult::Failed) {
            channel_.close();
            owner_.sendReply("450 can't access file.");
            requestReset();
            owner_.thread().countEvent(TransferOutcome::DownloadFailed, account_);
            return;
        }
        if (opened == OpenResult::Refused) {
            if (!passive) {
                channel_.close();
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
        publishTransfer();
        if (secureDataConnection(TransferOutcome::DownloadFailed)) {
            channel_.wait(DataChannel::IoWait::Writable);
        }
        break;
    }
    case TransferKind::Upload:
        if (!openForUpload()) {
            channel_.close();
            owner_.sendReply("450 can't access file.");
            requestReset();
            owner_.thread().countEvent(TransferOutcome::UploadFailed, account_);
            return;
        }
        owner_.sendReply("150 Data connection accepted; transfer starting.");
        state_ = TransferState::ReceivingFile;
        publishTransfer();
        if (secureDataConnection(TransferOutcome::UploadFailed)) {
            channel_.wait(DataChannel::IoWait::Readable);
        }
        break;
    case TransferKind::None:
        break;
    }
}

bool CDataSocket::secureDataConnection(std::optional<TransferOutcome> failure) {
    if (channel_.secure(kTlsHandshakeBound, [this] { return owner_.thread().quitRequested(); })) {
        return true;
    }
    owner_.logSessionLine("TLS handshake on the data connection failed (" + channel_.tlsError() +
                              ").",
                          MessageKind::Error);
    failTransfer(failure, true);
    return false;
}

CDataSocket::OpenResult CDataSocket::openForDownload() {
    closeFile();
    struct stat info {};
    file_ = openRegularFile(payload_, O_RDONLY, info);
    if (file_ < 0) {
        return OpenResult::Failed;
    }
    // The path was checked when the command came; what was opened is checked again, so that a
    // symbolic link swapped in meanwhile leads nowhere outside the account's folders.
    if (!withinAccountFolders(owner_.thread().controller().users(), account_, openedPath(file_))) {
        closeFile();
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
    // An existing file (also through a symbolic link that stays inside) is opened as it is; a
    // new one is created exclusively, which never follows a link at its name, not even one
    // that appeared since the command was checked.
    bool created = false;
    file_ = openRegularFile(payload_, O_WRONLY, existing);
    for (int attempt = 0; file_ < 0 && errno == ENOENT && attempt < 2; ++attempt) {
        file_ = openRegularFile(payload_, O_WRONLY | O_CREAT | O_EXCL, existing);
        created = file_ >= 0;
        if (file_ < 0 && errno == EEXIST) {
            // Someone else made it just now: open what is there instead.
            file_ = openRegularFile(payload_, O_WRONLY, existing);
        }
    }
    if (file_ < 0) {
        return false;
    }
    const std::string opened = openedPath(file_);
    if (!withinAccountFolders(owner_.thread().controller().users(), account_, opened)) {
        // A folder on the way was swapped for a link leading out: whatever this open made
        // there goes again, and nothing is written.
        closeFile();
        if (created && !opened.empty()) {
            ::unlink(opened.c_str());
        }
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
    // Emptied only when there is something to empty: on some file systems (ext4) truncating
    // marks the file as replaced, and its close then starts writing every byte of the upload
    // to disk at once, on this thread, instead of leaving that to the kernel's writeback.
    struct stat now {};
    if (offset == 0 && (::fstat(file_, &now) != 0 || now.st_size != 0) &&
        ::ftruncate(file_, 0) != 0) {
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
            channel_.wait();
        }
    } else if (state_ == TransferState::SendingListing || state_ == TransferState::SendingFile) {
        onWritable(); // a TLS write that had to wait for the socket to deliver bytes
    }
}

void CDataSocket::failTransfer(std::optional<TransferOutcome> outcome, bool reply426) {
    flushCounts();
    closeFile();
    channel_.close();
    totalSize_ = position_ = 0;
    state_ = TransferState::Idle;
    if (reply426) {
        owner_.sendReply("426 Connection closed; transfer aborted.");
    }
    requestReset();
    if (outcome) {
        owner_.thread().countEvent(*outcome, account_);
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
    unpublishTransfer();
    owner_.thread().postConnectionControl(ConnectionControl::ResetDataConnection);
}

void CDataSocket::abandon() {
    ended_ = true;
    closeFile();
    channel_.close();
    channel_.closeListener();
    totalSize_ = position_ = 0;
    state_ = TransferState::Idle;
    unpublishTransfer();
}

void CDataSocket::publishTransfer() {
    TransferProgress progress;
    switch (kind_) {
    case TransferKind::Listing:
        progress.direction = TransferProgress::Direction::Listing;
        progress.size = totalSize_;
        break;
    case TransferKind::Download:
        progress.direction = TransferProgress::Direction::Download;
        progress.size = totalSize_;
        break;
    case TransferKind::Upload:
        progress.direction = TransferProgress::Direction::Upload;
        break;
    case TransferKind::None:
        return;
    }
    progress.fileName = shownName_;
    unpublishedBytes_ = 0;
    published_ = true;
    progress.position = shownPosition();
    owner_.thread().setTransfer(std::move(progress));
}

void CDataSocket::publishPosition() {
    unpublishedBytes_ = 0;
    if (published_) {
        owner_.thread().setTransferPosition(shownPosition());
    }
}

void CDataSocket::unpublishTransfer() {
    if (published_) {
        published_ = false;
        owner_.thread().clearTransfer();
    }
}

std::uint64_t CDataSocket::shownPosition() const {
    // Uploads count from the offset they started at, so that the position is one in the file.
    if (kind_ == TransferKind::Upload && restOffset_ > 0) {
        return static_cast<std::uint64_t>(restOffset_) + position_;
    }
    return position_;
}

} // namespace tarvik
