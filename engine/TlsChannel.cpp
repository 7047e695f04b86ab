#include "engine/TlsChannel.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <utility>

namespace tarvik {

namespace {

// The longest single wait, so that cancelled() is asked often enough.
constexpr std::chrono::milliseconds kPollSlice{50};
// A data connection reads ahead into a buffer this large, so that one receive takes several
// records off the socket.
constexpr std::size_t kDataReadBuffer = 4 * (16384 + 512);
// Session tickets a control connection sends after its handshake; one is enough for a client
// to resume the session on each of its data connections.
constexpr std::size_t kControlTickets = 1;

enum class Wait { Ready, TimedOut, Cancelled, Failed };

// Waits in short slices until fd shows events (or an error or hang-up, which the library then
// reads as such), deadline passes or cancelled() returns true.
Wait waitForSocket(int fd, short events, std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& cancelled) {
    for (;;) {
        if (cancelled && cancelled()) {
            return Wait::Cancelled;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return Wait::TimedOut;
        }
        const auto slice =
            std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), kPollSlice);
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(slice.count()));
        if (ready > 0) {
            return (p.revents & POLLNVAL) != 0 ? Wait::Failed : Wait::Ready;
        }
        if (ready < 0 && errno != EINTR) {
            return Wait::Failed;
        }
    }
}

// Why the library call that reported sslError failed (savedErrno: errno right after it);
// empties the thread's error queue.
std::string describeFailure(int sslError, int savedErrno) {
    const unsigned long code = ERR_peek_last_error();
    std::string text;
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        text = reason != nullptr ? reason : "error " + std::to_string(code);
    } else if (sslError == SSL_ERROR_SYSCALL && savedErrno != 0) {
        text = std::error_code(savedErrno, std::generic_category()).message();
    } else if (sslError == SSL_ERROR_SYSCALL) {
        text = "the peer closed the connection";
    } else {
        text = "library error " + std::to_string(sslError);
    }
    ERR_clear_error();
    return text;
}

// Sends a pending acknowledgement now and leaves the kernel's delayed-acknowledgement
// (interactive) mode until the server sends again. Not available on other socket kinds; a
// failure changes nothing.
void quickAck(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

bool isUnexpectedEndOfStream() {
    const unsigned long code = ERR_peek_error();
    return ERR_GET_LIB(code) == ERR_LIB_SSL &&
           ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

} // namespace

TlsChannel::TlsChannel(std::shared_ptr<TlsServerContext> context, Role role)
    : context_(std::move(context)), role_(role) {
    if (context_ && context_->usable()) {
        ssl_ = SSL_new(context_->sslContext());
        if (ssl_ != nullptr && role_ == Role::Control) {
            SSL_set_num_tickets(ssl_, kControlTickets);
            // An idle control connection holds no record buffers.
            SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
        } else if (ssl_ != nullptr) {
            SSL_set_read_ahead(ssl_, 1);
            SSL_set_default_read_buffer_len(ssl_, kDataReadBuffer);
        }
        ERR_clear_error();
    }
}

bool TlsChannel::resumedSession() const {
    return ssl_ != nullptr && state_ == State::Established && SSL_session_reused(ssl_) == 1;
}

TlsChannel::~TlsChannel() {
    SSL_free(ssl_); // also frees the socket I/O object bound to it
}

bool TlsChannel::handshake(int fd, std::chrono::milliseconds bound,
                           const std::function<bool()>& cancelled) {
    switch (state_) {
    case State::Established:
        return true;
    case State::Failed:
    case State::Broken:
    case State::ShutDown:
        return false;
    case State::Fresh:
        break;
    }
    if (!enabled_) {
        error_ = "TLS handshake not started: TLS is not enabled on this connection";
        return false;
    }
    if (ssl_ == nullptr) {
        error_ = "TLS handshake failed: TLS is not available";
        state_ = State::Failed;
        return false;
    }

    BIO* bio = BIO_new(context_->socketMethod());
    if (bio == nullptr) {
        error_ = "TLS handshake failed (" + describeFailure(SSL_ERROR_SSL, 0) + ")";
        state_ = State::Failed;
        return false;
    }
    socketState_.fd = fd;
    BIO_set_data(bio, &socketState_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio); // the connection object now owns the one reference
    SSL_set_accept_state(ssl_);

    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        ERR_clear_error();
        const int result = SSL_accept(ssl_);
        const int savedErrno = errno;
        if (result == 1) {
            state_ = State::Established;
            error_.clear();
            // The client's last flight is acknowledged now rather than by the delayed
            // acknowledgement: a client that holds its next small write until then (Nagle's
            // algorithm) would otherwise wait for it, on an upload for the whole timer. Small
            // records (a reply, the close notification) go out without waiting either. Neither
            // option exists on other socket kinds; failures change nothing.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            quickAck(fd);
            return true;
        }
        const int sslError = SSL_get_error(ssl_, result);
        short events = 0;
        if (sslError == SSL_ERROR_WANT_READ) {
            // The peer's next flight may come in several small writes (e.g. a compatibility
            // record before its Finished); a client with Nagle's algorithm sends the second
            // only once the first is acknowledged. Acknowledging what was read at once, and
            // leaving interactive mode in which the kernel delays acknowledgements, spares it
            // the delayed-acknowledgement timer.
            quickAck(fd);
            events = POLLIN;
        } else if (sslError == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            error_ = "TLS handshake failed (" + describeFailure(sslError, savedErrno) + ")";
            state_ = State::Failed;
            return false;
        }
        switch (waitForSocket(fd, events, deadline, cancelled)) {
        case Wait::Ready:
            continue;
        case Wait::TimedOut:
            error_ =
                "TLS handshake did not complete within " + std::to_string(bound.count()) + " ms";
            break;
        case Wait::Cancelled:
            error_ = "TLS handshake cancelled";
            break;
        case Wait::Failed:
            error_ = "TLS handshake failed (the socket cannot be polled)";
            break;
        }
        state_ = State::Failed;
        return false;
    }
}

TlsChannel::IoResult TlsChannel::read(void* buffer, std::size_t size) {
    if (deferred_) {
        const IoResult result = *deferred_;
        deferred_.reset();
        return result;
    }
    if (ssl_ == nullptr || !enabled_ || state_ != State::Established) {
        error_ = "TLS read on a connection without an established TLS session";
        return {0, IoStatus::Error};
    }
    if (size == 0) {
        return {0, IoStatus::Ok};
    }
    // One record at a time from the library, as many as have arrived: the owner then handles
    // one large piece instead of one per record.
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    while (total < size) {
        ERR_clear_error();
        std::size_t got = 0;
        const int result = SSL_read_ex(ssl_, bytes + total, size - total, &got);
        if (result == 1) {
            total += got;
            continue;
        }
        if (total == 0) {
            return failure(result, "TLS read failed");
        }
        const IoResult end = failure(result, "TLS read failed");
        if (end.status != IoStatus::WouldBlockRead && end.status != IoStatus::WouldBlockWrite) {
            deferred_ = end; // reported by the next read, after these bytes
        }
        break;
    }
    return {total, IoStatus::Ok};
}

TlsChannel::IoStatus TlsChannel::sendCollected() {
    const int fd = socketState_.fd;
    while (collectedFrom_ < collected_.size()) {
        const ssize_t n = ::send(fd, collected_.data() + collectedFrom_,
                                 collected_.size() - collectedFrom_, MSG_NOSIGNAL);
        if (n >= 0) {
            collectedFrom_ += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return IoStatus::WouldBlockWrite;
        }
        state_ = State::Broken; // the stream lost part of a record: nothing may follow
        error_ = std::string("TLS write failed (") +
                 std::error_code(errno, std::generic_category()).message() + ")";
        return IoStatus::Error;
    }
    collected_.clear();
    collectedFrom_ = 0;
    return IoStatus::Ok;
}

TlsChannel::IoResult TlsChannel::write(const void* data, std::size_t size) {
    if (ssl_ == nullptr || !enabled_ || state_ != State::Established) {
        error_ = "TLS write on a connection without an established TLS session";
        return {0, IoStatus::Error};
    }
    if (collectedPlain_ > 0) {
        // Records made by an earlier call that met a full socket: the caller repeats the bytes.
        if (size < collectedPlain_) {
            state_ = State::Broken;
            error_ = "TLS write repeated with fewer bytes than before";
            return {0, IoStatus::Error};
        }
        const IoStatus status = sendCollected();
        if (status != IoStatus::Ok) {
            return {0, status};
        }
        return {std::exchange(collectedPlain_, 0), IoStatus::Ok};
    }
    if (size == 0) {
        return {0, IoStatus::Ok};
    }
    // The records of up to kWriteBatch bytes are collected and sent with one system call.
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::size_t batch = std::min(size, kWriteBatch);
    std::size_t taken = 0;
    int result = 1;
    socketState_.collect = &collected_;
    while (taken < batch) {
        ERR_clear_error();
        std::size_t written = 0;
        result = SSL_write_ex(ssl_, bytes + taken, batch - taken, &written);
        if (result != 1) {
            break;
        }
        taken += written;
    }
    socketState_.collect = nullptr;
    if (taken == 0) {
        return failure(result, "TLS write failed");
    }
    ERR_clear_error(); // a failure after some records is met again by the next call
    collectedPlain_ = taken;
    const IoStatus status = sendCollected();
    if (status != IoStatus::Ok) {
        return {0, status};
    }
    collectedPlain_ = 0;
    return {taken, IoStatus::Ok};
}

TlsChannel::IoResult TlsChannel::failure(int result, const char* operation) {
    const int savedErrno = errno;
    const int sslError = SSL_get_error(ssl_, result);
    switch (sslError) {
    case SSL_ERROR_WANT_READ:
        return {0, IoStatus::WouldBlockRead};
    case SSL_ERROR_WANT_WRITE:
        return {0, IoStatus::WouldBlockWrite};
    case SSL_ERROR_ZERO_RETURN:
        // The peer's close notification: our own may still be sent by shutdown().
        return {0, IoStatus::Closed};
    default:
        break;
    }
    // After any other failure the library forbids further use, the close notification included.
    state_ = State::Broken;
    const bool endOfStream =
        isUnexpectedEndOfStream() ||
        (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && savedErrno == 0);
    if (endOfStream) {
        ERR_clear_error();
        return {0, IoStatus::Closed};
    }
    error_ = std::string(operation) + " (" + describeFailure(sslError, savedErrno) + ")";
    return {0, IoStatus::Error};
}

bool TlsChannel::pending() const {
    // SSL_has_pending also sees records read ahead from the socket but not yet decrypted.
    return deferred_.has_value() || (ssl_ != nullptr && SSL_has_pending(ssl_) == 1);
}

void TlsChannel::shutdown() {
    if (!enabled_ || ssl_ == nullptr) {
        return;
    }
    // Records still waiting for the socket go first; when they cannot, the stream ends inside
    // a record and no close notification may follow them.
    if (state_ == State::Established && (collected_.empty() || sendCollected() == IoStatus::Ok)) {
        ERR_clear_error();
        SSL_shutdown(ssl_); // one attempt; a would-block or an error changes nothing here
        ERR_clear_error();
    }
    collected_.clear();
    collectedFrom_ = 0;
    collectedPlain_ = 0;
    SSL_free(ssl_);
    ssl_ = nullptr;
    state_ = State::ShutDown;
}

bool writeAll(TlsChannel& channel, int fd, std::string_view data,
              std::chrono::milliseconds stallBound, const std::function<bool()>& cancelled) {
    auto deadline = std::chrono::steady_clock::now() + stallBound;
    while (!data.empty()) {
        const TlsChannel::IoResult result = channel.write(data.data(), data.size());
        short events = 0;
        switch (result.status) {
        case TlsChannel::IoStatus::Ok:
            data.remove_prefix(result.count);
            deadline = std::chrono::steady_clock::now() + stallBound;
            continue;
        case TlsChannel::IoStatus::WouldBlockWrite:
            events = POLLOUT;
            break;
        case TlsChannel::IoStatus::WouldBlockRead:
            events = POLLIN;
            break;
        case TlsChannel::IoStatus::Closed:
        case TlsChannel::IoStatus::Error:
            return false;
        }
        if (waitForSocket(fd, events, deadline, cancelled) != Wait::Ready) {
            return false;
        }
    }
    return true;
}

} // namespace tarvik
