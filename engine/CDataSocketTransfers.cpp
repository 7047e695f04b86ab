// The loops of a data connection that move the bytes of a listing, a download or an upload,
// with the speed limit and the accounting.
//
// Without a speed limit a readiness event moves as much as the socket takes or holds, up to a
// bound per turn, and the bytes are accounted once per turn (user statistics, server
// statistics, activity), not per chunk. With a limit the chunks stay small and every chunk is
// paced and accounted on its own.

#include "accounts/RatioQuota.h"
#include "accounts/UserDatabase.h"
#include "engine/CConnectSocket.h"
#include "engine/CConnectThread.h"
#include "engine/CDataSocket.h"
#include "engine/ServerController.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace tarvik {

namespace {

// Chunk size while a speed limit applies; the throttle window is measured in these. Uploads
// with a disk quota are charged in blocks of this size too.
constexpr std::size_t kLimitedChunk = 4096;
// Bytes handed to one sendfile call at most (the socket takes what fits).
constexpr std::size_t kFastChunk = 4u << 20;
// Uploads are received into this buffer and written to the file with one write when it is
// full or the socket has nothing more; downloads through TLS read the file ahead into it.
constexpr std::size_t kIoBuffer = 1u << 20;
// Bytes moved per readiness event before the loop yields to the connection's other events
// (commands such as ABOR stay responsive during a fast transfer).
constexpr std::uint64_t kBytesPerTurn = 16u << 20;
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

std::int64_t CDataSocket::throttle() {
    const std::int64_t limit = speedLimit();
    const ThrottleStep step = tarvik::throttle(window_, limit, SpeedLimitWindow::Clock::now());
    if (step.windowRestarted) {
        publishPosition();
    }
    if (step.sleepUntil) {
        flushCounts(); // the sleep may be long: what moved so far is shown first
        std::this_thread::sleep_until(*step.sleepUntil);
    }
    return limit;
}

bool CDataSocket::limitedChunk(bool& limited) {
    // The limit is looked up before every chunk while it applies. A turn that found none moves
    // its remaining chunks without asking again; the next turn asks again.
    if (limited) {
        limited = throttle() > 0;
    }
    return limited;
}

void CDataSocket::moved(std::uint64_t n) {
    position_ += n;
    window_.bytes += n;
    uncounted_ += n;
    unpublishedBytes_ += n;
    if (unpublishedBytes_ >= kPublishEvery) {
        publishPosition();
    }
}

void CDataSocket::flushCounts() {
    if (uncounted_ == 0) {
        return;
    }
    const std::uint64_t n = uncounted_;
    uncounted_ = 0;
    if (kind_ == TransferKind::Upload) {
        owner_.thread().countReceived(n, account_);
    } else {
        owner_.thread().countSent(n, account_);
    }
}

char* CDataSocket::ioBuffer() {
    if (!ioBuffer_) {
        // Not zeroed: only bytes read into it are ever sent or written, and zeroing 1 MiB would
        // cost more than a small transfer itself.
        ioBuffer_ = std::make_unique_for_overwrite<char[]>(kIoBuffer);
    }
    return ioBuffer_.get();
}

void CDataSocket::sendListing() {
    std::uint64_t movedThisTurn = 0;
    bool limited = true;
    while (position_ < totalSize_) {
        if (movedThisTurn >= kBytesPerTurn) {
            flushCounts();
            channel_.wait(DataChannel::IoWait::Writable);
            return;
        }
        const std::uint64_t chunk = limitedChunk(limited) ? kLimitedChunk : kBytesPerTurn;
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk, totalSize_ - position_));
        const ssize_t n = channel_.send(payload_.data() + position_, length);
        if (n < 0 && wouldBlock(errno)) {
            flushCounts();
            channel_.wait();
            return;
        }
        if (n <= 0) {
            failTransfer(std::nullopt, true);
            return;
        }
        moved(static_cast<std::uint64_t>(n));
        movedThisTurn += static_cast<std::uint64_t>(n);
        if (limited) {
            flushCounts();
        }
    }
    flushCounts();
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

ssize_t CDataSocket::sendFileChunk(bool limited, std::uint64_t budget) {
    const std::uint64_t left = totalSize_ - position_;
    if (!limited && !channel_.secured()) {
        // The kernel copies the file: as much as the socket takes, from position on.
        off_t offset = static_cast<off_t>(position_);
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>({kFastChunk, budget, left}));
        const ssize_t n = channel_.sendFile(file_, offset, length);
        if (n == 0) {
            errno = ENODATA; // the file ended before its recorded size
            return -1;
        }
        return n;
    }
    // Through TLS or with a limit the bytes pass here. The file is read ahead into the buffer
    // (one chunk with a limit); a send that takes only part of it, or has to wait, goes on
    // from the buffered bytes.
    const std::size_t want = limited ? kLimitedChunk : kIoBuffer;
    if (position_ < bufferedFrom_ || position_ >= bufferedFrom_ + buffered_) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
        char* buffer = ioBuffer();
        const ssize_t got = ::pread(file_, buffer, length, static_cast<off_t>(position_));
        if (got <= 0) {
            buffered_ = 0;
            errno = ENODATA; // the file shrank or cannot be read
            return -1;
        }
        bufferedFrom_ = position_;
        buffered_ = static_cast<std::size_t>(got);
    }
    const std::size_t skip = static_cast<std::size_t>(position_ - bufferedFrom_);
    const std::size_t length = std::min(buffered_ - skip, limited ? kLimitedChunk : buffered_);
    return channel_.send(ioBuffer() + skip, length);
}

void CDataSocket::sendFile() {
    std::uint64_t movedThisTurn = 0;
    bool limited = true;
    while (position_ < totalSize_) {
        if (movedThisTurn >= kBytesPerTurn) {
            flushCounts();
            channel_.wait(DataChannel::IoWait::Writable);
            return;
        }
        const ssize_t n = sendFileChunk(limitedChunk(limited), kBytesPerTurn - movedThisTurn);
        if (n < 0 && wouldBlock(errno)) {
            flushCounts();
            channel_.wait();
            return;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failTransfer(TransferOutcome::DownloadFailed, true);
            return;
        }
        moved(static_cast<std::uint64_t>(n));
        movedThisTurn += static_cast<std::uint64_t>(n);
        if (limited) {
            flushCounts();
        }
    }
    flushCounts();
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
    enum class Next { Wait, Yield, End, Failed, OverQuota };
    char* buffer = ioBuffer();
    std::size_t filled = 0; // received and admitted, not yet written
    std::uint64_t movedThisTurn = 0;
    bool limited = true;
    Next next = Next::Yield;
    while (movedThisTurn < kBytesPerTurn) {
        const std::size_t room = kIoBuffer - filled;
        const std::size_t chunk = limitedChunk(limited) ? std::min(room, kLimitedChunk) : room;
        // Plain, unlimited and without a quota, the bytes go from the socket to the file
        // through a pipe: the kernel moves them without a copy through this buffer.
        const bool spliced =
            !limited && filled == 0 && !quotaApplies_ && !channel_.secured() && splicePipe();
        const ssize_t n = spliced ? channel_.receiveToPipe(pipeIn_, pipeSize_)
                                  : channel_.receive(buffer + filled, chunk);
        if (n == 0) {
            next = Next::End;
            break;
        }
        if (n < 0 && wouldBlock(errno)) {
            next = Next::Wait;
            break;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && spliced && (errno == EINVAL || errno == ENOSYS)) {
            noSplice_ = true; // copied through the buffer from here on
            continue;
        }
        if (n < 0) {
            next = Next::Failed;
            break;
        }
        const auto size = static_cast<std::size_t>(n);
        movedThisTurn += size;
        if (spliced) {
            moved(size);
            if (!writeFromPipe(size)) {
                return false;
            }
            continue;
        }
        const std::size_t admitted = admitReceived(size);
        filled += admitted;
        if (admitted < size) {
            next = Next::OverQuota;
            break;
        }
        if (limited || filled == kIoBuffer) {
            if (!writeReceived(buffer, filled)) {
                return false;
            }
            filled = 0;
            if (limited) {
                flushCounts();
            }
        }
    }
    // What was admitted is stored before the transfer goes on or ends.
    if (!writeReceived(buffer, filled)) {
        return false;
    }
    flushCounts();
    switch (next) {
    case Next::Wait:
        return true;
    case Next::Yield: {
        // Let the connection's other events run, then continue.
        auto weak = weak_from_this();
        boost::asio::post(owner_.thread().io(), [weak] {
            if (auto self = weak.lock()) {
                self->onReadable();
            }
        });
        return false;
    }
    case Next::End:
        finishUpload();
        return false;
    case Next::Failed:
        failTransfer(TransferOutcome::UploadFailed, true);
        return false;
    case Next::OverQuota:
        refuseOverQuota();
        return false;
    }
    return false;
}

std::size_t CDataSocket::admitReceived(std::size_t size) {
    if (!quotaApplies_) {
        moved(size);
        return size;
    }
    // With a disk quota the bytes of one receive are charged in blocks of 4096, as if each
    // block had been received alone: a block is charged in full once the position after it
    // passes the overwrite allowance, and the first block that no longer fits is refused with
    // everything after it. The blocks before it are kept; the refused one still counts as
    // received.
    const std::uint64_t start = position_;
    const std::uint64_t end = start + size;
    std::uint64_t uncharged = 0;
    if (overwriteAllowance_ >= end) {
        uncharged = size;
    } else if (overwriteAllowance_ > start) {
        uncharged = (overwriteAllowance_ - start) / kLimitedChunk * kLimitedChunk;
    }
    std::uint64_t granted = 0;
    if (uncharged < size) {
        UserDatabase& users = owner_.thread().controller().users();
        granted = users.reserveQuotaBlocks(account_, size - uncharged, kLimitedChunk);
        chargedPending_ += granted;
    }
    const auto admitted = static_cast<std::size_t>(uncharged + granted);
    moved(admitted == size ? size : admitted + std::min(kLimitedChunk, size - admitted));
    return admitted;
}

bool CDataSocket::writeReceived(const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t w = ::write(file_, data + written, size - written);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            break;
        }
        written += static_cast<std::size_t>(w);
    }
    return stored(written, size);
}

bool CDataSocket::splicePipe() {
    if (noSplice_ || pipeIn_ >= 0) {
        return !noSplice_;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        noSplice_ = true;
        return false;
    }
    pipeOut_ = ends[0];
    pipeIn_ = ends[1];
    ::fcntl(pipeIn_, F_SETPIPE_SZ, static_cast<int>(kIoBuffer)); // as large as allowed
    const int size = ::fcntl(pipeIn_, F_GETPIPE_SZ);
    pipeSize_ = size > 0 ? static_cast<std::size_t>(size) : 65536;
    return true;
}

bool CDataSocket::writeFromPipe(std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t w =
            ::splice(pipeOut_, nullptr, file_, nullptr, size - written, SPLICE_F_MOVE);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w < 0 && (errno == EINVAL || errno == ENOSYS)) {
            // The file's file system takes no spliced writes: the bytes in the pipe are
            // copied as usual, and so is the rest of the upload.
            noSplice_ = true;
            char* buffer = ioBuffer();
            while (written < size) {
                const ssize_t got = ::read(pipeOut_, buffer, std::min(size - written, kIoBuffer));
                if (got <= 0) {
                    return stored(written, size);
                }
                if (!writeReceived(buffer, static_cast<std::size_t>(got))) {
                    return false;
                }
                written += static_cast<std::size_t>(got);
            }
            return true;
        }
        if (w <= 0) {
            break;
        }
        written += static_cast<std::size_t>(w);
    }
    return stored(written, size);
}

bool CDataSocket::stored(std::size_t written, std::size_t size) {
    if (written > 0) {
        // A listing cached since the last write no longer holds.
        if (const auto invalidate = owner_.thread().controller().cacheInvalidator()) {
            invalidate(payloadDirectory_);
        }
    }
    if (written == size) {
        chargedPending_ = 0;
        return true;
    }
    // The charged bytes are the last ones of the buffer; those that did not reach the file
    // are given back to the quota.
    owner_.thread().controller().users().releaseQuota(
        account_, std::min<std::uint64_t>(chargedPending_, size - written));
    chargedPending_ = 0;
    flushCounts();
    closeFile();
    channel_.close();
    owner_.sendReply("450 can't access file.");
    state_ = TransferState::Idle;
    requestReset();
    owner_.thread().countEvent(TransferOutcome::UploadFailed, account_);
    return false;
}

void CDataSocket::refuseOverQuota() {
    closeFile();
    channel_.close();
    UserDatabase& users = owner_.thread().controller().users();
    for (const std::string& line : ratioQuotaLines(users, account_, 550)) {
        owner_.sendReply(line);
    }
    owner_.sendReply("550-Sorry, insufficient disk quota - receive file " + fileName() +
                     " aborted.");
    owner_.sendReply("550 No Permission");
    state_ = TransferState::Idle;
    requestReset();
    owner_.thread().countEvent(TransferOutcome::UploadFailed, account_);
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
