#include "engine/CConnectSocket.h"

#include "accounts/IpAddressText.h"
#include "accounts/UserDatabase.h"
#include "common/LogTimestamp.h"
#include "config/ServerStatistics.h"
#include "engine/CConnectThread.h"
#include "engine/CDataSocket.h"
#include "engine/CommandTable.h"
#include "engine/ServerController.h"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace tarvik {

namespace {
// How long one reply may wait for a peer that does not read before the connection is given up.
constexpr int kSendTimeoutMs = 120000;
constexpr int kPollSliceMs = 200;
// A client gets this long to complete a TLS handshake.
constexpr std::chrono::seconds kTlsHandshakeBound{30};

// A log line stays one line whatever a client sent: CR and LF inside it (a bare one inside a
// command line, or in a user name) are written as the two characters "\r" and "\n".
std::string asOneLine(std::string text) {
    for (std::size_t at = text.find_first_of("\r\n"); at != std::string::npos;
         at = text.find_first_of("\r\n", at + 2)) {
        text.replace(at, 1, text[at] == '\r' ? "\\r" : "\\n");
    }
    return text;
}
} // namespace

CConnectSocket::CConnectSocket(CConnectThread& thread)
    : thread_(thread), socket_(thread.io()), interpreter_(*this) {}

CConnectSocket::~CConnectSocket() {
    resetDataConnection();
    closeSocket();
}

bool CConnectSocket::attach(int socketHandle) {
    boost::system::error_code error;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    const bool ipv6 =
        ::getsockname(socketHandle, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.ss_family == AF_INET6;
    socket_.assign(ipv6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), socketHandle,
                   error);
    if (error) {
        return false;
    }
    socket_.native_non_blocking(true, error);
    // Replies are small writes that often follow each other without a command in between
    // (150 then 226); without this the second waits for the client's delayed ACK.
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), error);
    // The peer of a connected socket never changes: it is read here and nowhere else.
    if (const auto peer = socket_.remote_endpoint(error); !error) {
        // An IPv4 client of the dual-stack listener is shown, counted and masked as IPv4.
        state.peerAddress = canonicalAddressText(peer.address().to_string());
        state.peerPort = peer.port();
    }
    return true;
}

std::string CConnectSocket::localAddressText() const {
    boost::system::error_code error;
    const auto endpoint = socket_.local_endpoint(error);
    return error ? std::string() : canonicalAddressText(endpoint.address().to_string());
}

void CConnectSocket::startReading() {
    waitReadable();
}

void CConnectSocket::waitReadable() {
    if (!socket_.is_open() || readPending_) {
        return;
    }
    readPending_ = true;
    socket_.async_wait(boost::asio::socket_base::wait_read,
                       [this](const boost::system::error_code& error) {
                           readPending_ = false;
                           if (!error) {
                               onReadable();
                           }
                       });
}

void CConnectSocket::onReadable() {
    char buffer[kReadChunk];
    ssize_t n = 0;
    if (tls_ && tls_->isEnabled()) {
        const TlsChannel::IoResult result = tls_->read(buffer, sizeof buffer);
        switch (result.status) {
        case TlsChannel::IoStatus::Ok:
            n = static_cast<ssize_t>(result.count);
            break;
        case TlsChannel::IoStatus::WouldBlockRead:
            waitReadable();
            return;
        case TlsChannel::IoStatus::WouldBlockWrite:
            waitWritableThenRead();
            return;
        case TlsChannel::IoStatus::Closed:
            n = 0;
            break;
        case TlsChannel::IoStatus::Error:
            logSessionLine("TLS error: " + tls_->lastError() + ", disconnected.",
                           MessageKind::Error);
            closeSocket();
            thread_.postConnectionControl(ConnectionControl::EndConnection);
            return;
        }
    } else {
        n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            waitReadable();
            return;
        }
        // A broken connection stays readable forever; end it instead of spinning on it.
        logSessionLine("Tarvik Server error: " + std::to_string(errno), MessageKind::Error);
        closeSocket();
        thread_.postConnectionControl(ConnectionControl::EndConnection);
        return;
    }
    if (n == 0) {
        closeSocket();
        thread_.postConnectionControl(ConnectionControl::EndConnection);
        return;
    }
    thread_.countControlReceived(static_cast<std::uint64_t>(n));
    // The text ends at the first zero byte; anything after it in this read is dropped.
    const void* zero = std::memchr(buffer, '\0', static_cast<std::size_t>(n));
    const std::size_t length =
        zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buffer)
             : static_cast<std::size_t>(n);
    state.receiveBuffer.append(buffer, length);

    const bool securedBefore = tlsActive();
    takeCompleteLines(state.receiveBuffer, [this, securedBefore](std::string line) {
        thread_.touchActivity();
        state.commandQueue.push_back(std::move(line));
        interpreter_.dispatchCommand();
        // A command that ended the session stops the rest, and so does the switch to TLS or
        // a refusal that is still to be answered.
        return socket_.is_open() && tlsActive() == securedBefore && !closingTimer_;
    });
    if (closingTimer_) {
        // What the client sent behind it is never run; the timer ends the connection.
        state.receiveBuffer.clear();
        state.commandQueue.clear();
        return;
    }
    if (tlsActive() != securedBefore) {
        // Plain bytes that arrived behind AUTH were never protected: they are dropped instead
        // of being run as if they had come through TLS.
        state.receiveBuffer.clear();
        state.commandQueue.clear();
    }

    if (socket_.is_open() && state.receiveBuffer.size() > kMaxLineLength) {
        logSessionLine("command line longer than " + std::to_string(kMaxLineLength) +
                           " bytes without a line end, disconnected.",
                       MessageKind::Error);
        closeControl();
        return;
    }
    if (socket_.is_open() && tls_ && tls_->isEnabled() && tls_->pending()) {
        // Decrypted bytes wait inside the TLS layer; the socket will not signal them.
        boost::asio::post(thread_.io(), [this] { onReadable(); });
        return;
    }
    waitReadable();
}

void CConnectSocket::waitWritableThenRead() {
    if (!socket_.is_open() || readPending_) {
        return;
    }
    readPending_ = true;
    socket_.async_wait(boost::asio::socket_base::wait_write,
                       [this](const boost::system::error_code& error) {
                           readPending_ = false;
                           if (!error) {
                               onReadable();
                           }
                       });
}

bool CConnectSocket::startTls() {
    if (!tls_) {
        tls_ = std::make_unique<TlsChannel>(thread_.controller().tlsContext(),
                                            TlsChannel::Role::Control);
    }
    tls_->setEnabled(true);
    if (tls_->handshake(socket_.native_handle(), kTlsHandshakeBound,
                        [this] { return thread_.quitRequested(); })) {
        return true;
    }
    logSessionLine("TLS handshake failed (" + tls_->lastError() + "), disconnected.",
                   MessageKind::Error);
    return false;
}

bool CConnectSocket::sendAll(const std::string& bytes) {
    if (!socket_.is_open()) {
        return false;
    }
    if (tls_ && tls_->isEnabled()) {
        return writeAll(*tls_, socket_.native_handle(), bytes,
                        std::chrono::milliseconds(kSendTimeoutMs),
                        [this] { return thread_.quitRequested(); });
    }
    const int fd = socket_.native_handle();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Wait for room in slices, so that a kick or going off-line is not held up by a
            // peer that does not read.
            bool writable = false;
            for (int waited = 0; waited < kSendTimeoutMs && !thread_.quitRequested();
                 waited += kPollSliceMs) {
                pollfd p{fd, POLLOUT, 0};
                const int ready = ::poll(&p, 1, kPollSliceMs);
                if (ready > 0) {
                    writable = !(p.revents & (POLLERR | POLLNVAL));
                    break;
                }
                if (ready < 0 && errno != EINTR) {
                    break;
                }
            }
            if (writable) {
                continue;
            }
        }
        return false;
    }
    return true;
}

bool CConnectSocket::sendReply(const std::string& text) {
    const std::string line = text + "\r\n";
    if (!sendAll(line)) {
        closeSocket();
        logSessionLine("could not send reply, disconnected.", MessageKind::Error);
        thread_.postConnectionControl(ConnectionControl::EndConnection);
        return false;
    }
    logSessionLine(text, MessageKind::Server);
    thread_.countSent(line.size());
    return true;
}

void CConnectSocket::logSessionLine(const std::string& text, MessageKind kind) {
    const std::string line = asOneLine(logTimestamp() + "- " + state.userName + " (" +
                                       state.peerAddress + ") > " + text);
    thread_.controller().logController(kind, line);
    if (state.monitor) {
        state.monitor->onLogLine(line);
    }
}

void CConnectSocket::resetDataConnection() {
    state.dataSocket.reset(); // closes its socket and its file
    state.portAddress.clear();
    state.portNumber = -1;
    state.passiveMode = false;
    state.restOffset = 0;
}

void CConnectSocket::releaseLogin() {
    if (!state.loggedIn) {
        return;
    }
    state.loggedIn = false;
    publishSession();
    ServerController& controller = thread_.controller();
    controller.loggedInConnectionClosed();
    controller.users().releaseIpSession(state.userName, state.peerAddress);
    controller.users().releaseSession(state.userName);
}

void CConnectSocket::publishSession() {
    thread_.publish(state);
}

void CConnectSocket::closeControl() {
    releaseLogin();
    closeSocket();
    thread_.postConnectionControl(ConnectionControl::EndConnection);
}

void CConnectSocket::replyLaterAndClose(std::string text, std::chrono::milliseconds delay) {
    closingTimer_ = std::make_unique<boost::asio::steady_timer>(thread_.io(), delay);
    closingTimer_->async_wait(
        [this, text = std::move(text)](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            if (sendReply(text)) {
                closeControl();
            }
        });
}

void CConnectSocket::closeSocket() {
    if (tls_) {
        tls_->shutdown(); // sends the close notification when TLS is running
    }
    if (socket_.is_open()) {
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
    }
}

} // namespace tarvik
