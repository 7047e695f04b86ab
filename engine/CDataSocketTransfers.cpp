// The loops of a data connection that move the bytes of a listing, a download or an upload,
// with the speed limit and the accounting of every chunk.

#include "accounts/RatioQuota.h"
#include "accounts/UserDatabase.h"
#include "engine/CConnectSocket.h"
#include "engine/CConnectThread.h"
#include "engine/CDataSocket.h"
#include "engine/ServerController.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarvik {

namespace {

// Chunk size while a speed limit applies; the throttle window is measured in these.
constexpr std::size_t kLimitedChunk = 4096;
// Chunk size without a speed limit: the kernel copies the file (sendfile) in large pieces.
constexpr std::size_t kFastChunk = 1 << 20;
constexpr std::size_t kReceiveBuffer = 1 << 16;
// Chunk size through TLS: the channel turns it into records and sends them in one go.
constexpr std::size_t kTlsChunk = TlsChannel::kWriteBatch;
// Bytes moved per readiness event before the loop yields to the connection's other events
// (commands such as ABOR stay responsive during a fast transfer).
constexpr std::uint64_t kBytesPerTurn = 8u << 20;
// The running transfer's position is published after this many bytes, or when the speed
// limit's window turns, so that the lock behind it is not taken for every chunk.
constexpr std::uint64_t kPublishEvery = 1u << 20;

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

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
    const ThrottleStep step =
        tarvik::throttle(window_, speedLimit(), SpeedLimitWindow::Clock::now());
    if (step.windowRestarted) {
        publishPosition();
    }
    if (step.sleepUntil) {
        std::this_thread::sleep_until(*step.sleepUntil);
    }
}

void CDataSocket::moved(std::uint64_t n) {
    position_ += n;
    window_.bytes += n;
    unpublishedBytes_ += n;
    if (unpublishedBytes_ >= kPublishEvery) {
        publishPosition();
    }
}

void CDataSocket::sendListing() {
    std::uint64_t movedThisTurn = 0;
    while (position_ < totalSize_) {
        if (movedThisTurn >= kBytesPerTurn) {
            channel_.wait(DataChannel::IoWait::Writable);
            return;
        }
        throttle();
        const std::size_t chunk = speedLimit() > 0 ? kLimitedChunk : kFastChunk;
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk, totalSize_ - position_));
        const ssize_t n = channel_.send(payload_.data() + position_, length);
        if (n < 0 && wouldBlock(errno)) {
            channel_.wait();
            return;
        }
        if (n <= 0) {
            failTransfer(std::nullopt, true);
            return;
        }
        moved(static_cast<std::uint64_t>(n));
        movedThisTurn += static_cast<std::uint64_t>(n);
        owner_.thread().countSent(static_cast<std::uint64_t>(n), account_);
    }
    channel_.close();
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
    std::uint64_t movedThisTurn = 0;
    std::unique_ptr<char[]> buffer;
    while (position_ < totalSize_) {
        if (movedThisTurn >= kBytesPerTurn) {
            channel_.wait(DataChannel::IoWait::Writable);
            return;
        }
        throttle();
        ssize_t n = 0;
        if (speedLimit() > 0 || channel_.secured()) {
            // Through TLS the bytes pass the library, so they are read here; a chunk that has
            // to be written again after a wait is read again from the same position.
            if (!buffer) {
                buffer = std::make_unique_for_overwrite<char[]>(kTlsChunk);
            }
            const std::size_t chunk = speedLimit() > 0 ? kLimitedChunk : kTlsChunk;
            const std::size_t length =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk, totalSize_ - position_));
            const ssize_t got = ::pread(file_, buffer.get(), length, static_cast<off_t>(position_));
            if (got <= 0) {
                // The file shrank or cannot be read: end like a send error.
                failTransfer(TransferOutcome::DownloadFailed, true);
                return;
            }
            n = channel_.send(buffer.get(), static_cast<std::size_t>(got));
        } else {
            off_t offset = static_cast<off_t>(position_);
            const std::size_t length = static_cast<std::size_t>(
                std::min<std::uint64_t>(kFastChunk, totalSize_ - position_));
            n = channel_.sendFile(file_, offset, length);
            if (n == 0) {
                // The file ended before its recorded size.
                failTransfer(TransferOutcome::DownloadFailed, true);
                return;
            }
        }
        if (n < 0 && wouldBlock(errno)) {
            channel_.wait();
            return;
        }
        if (n < 0) {
            failTransfer(TransferOutcome::DownloadFailed, true);
            return;
        }
        moved(static_cast<std::uint64_t>(n));
        movedThisTurn += static_cast<std::uint64_t>(n);
        owner_.thread().countSent(static_cast<std::uint64_t>(n), account_);
    }
    closeFile();
    channel_.close();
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
    owner_.thread().countEvent(TransferOutcome::Downloaded, account_);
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
        const ssize_t n = channel_.receive(buffer.data(), chunk);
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
            failTransfer(TransferOutcome::UploadFailed, true);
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
        moved(block);
        if (quotaApplies_ && position_ > overwriteAllowance_ && !users.reserveQuota(name, block)) {
            closeFile();
            channel_.close();
            for (const std::string& line : ratioQuotaLines(users, name, 550)) {
                owner_.sendReply(line);
            }
            owner_.sendReply("550-Sorry, insufficient disk quota - receive file " + fileName() +
                             " aborted.");
            owner_.sendReply("550 No Permission");
            state_ = TransferState::Idle;
            requestReset();
            owner_.thread().countEvent(TransferOutcome::UploadFailed, account_);
            return false;
        }
        for (std::size_t written = 0; written < block;) {
            const ssize_t w = ::write(file_, bytes + written, block - written);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                closeFile();
                channel_.close();
                owner_.sendReply("450 can't access file.");
                state_ = TransferState::Idle;
                requestReset();
                owner_.thread().countEvent(TransferOutcome::UploadFailed, account_);
                return false;
            }
            written += static_cast<std::size_t>(w);
        }
    }
    return true;
}

void CDataSocket::finishUpload() {
    closeFile();
    channel_.close();
    state_ = TransferState::Idle;
    UserDatabase& users = owner_.thread().controller().users();
    const std::string& name = account_;
    users.creditUpload(name, position_);
    for (const std::string& line : ratioQuotaLines(users, name, 226)) {
        owner_.sendReply(line);
    }
    owner_.sendReply("226 Transfer ok");
    requestReset();
    owner_.thread().countEvent(TransferOutcome::Uploaded, account_);
}

} // namespace tarvik
