#include "engine/DataChannel.h"

#include "engine/RecentPassivePorts.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>

namespace tarvik {

namespace {

// The address without IPv4-mapped IPv6 wrapping, so that both forms of one host compare equal.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

} // namespace

DataChannel::DataChannel(boost::asio::io_context& io, std::string clientAddress)
    : io_(io), clientAddress_(std::move(clientAddress)), acceptor_(io), socket_(io) {}

DataChannel::~DataChannel() {
    close();
    closeListener();
}

void DataChannel::setHandlers(std::weak_ptr<void> owner, Handlers handlers) {
    owner_ = std::move(owner);
    handlers_ = std::move(handlers);
}

bool DataChannel::listenOnPassivePort(int minPort, int maxPort, std::chrono::milliseconds budget) {
    using boost::asio::ip::tcp;
    passive_ = true;
    enum class Outcome { Listening, InUse, Failed };
    // Binds and listens on one port. The address may be reused: the data connection of an
    // earlier transfer through this port, closed by the server, leaves the port in TIME_WAIT,
    // which must not make the port count as taken (a one-port range would then serve only one
    // transfer a minute). A port where another socket listens still counts as taken.
    // The listener has the family of the client's control connection: an IPv6 client connects
    // over IPv6, an IPv4 one (also through the dual-stack listener) over IPv4.
    boost::system::error_code parseError;
    const bool ipv6 =
        plainAddress(boost::asio::ip::make_address(clientAddress_, parseError)).is_v6();
    const tcp family = !parseError && ipv6 ? tcp::v6() : tcp::v4();
    const auto tryPort = [this, family](int port) {
        boost::system::error_code error;
        acceptor_.open(family, error);
        if (!error) {
            acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
        }
        if (!error) {
            acceptor_.bind(tcp::endpoint(family, static_cast<unsigned short>(port)), error);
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
    // Decides the search when the port is had (true) or binding failed for another reason
    // than the port being taken (false); nothing when the port is taken.
    const auto attempt = [&](int port) -> std::optional<bool> {
        switch (tryPort(port)) {
        case Outcome::Listening: {
            passivePort_ = listeningPort(); // the port itself also when the range starts at 0
            RecentPassivePorts::instance().markUsed(
                passivePort_, RecentPassivePorts::Clock::now() + RecentPassivePorts::kQuietTime);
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
        return std::nullopt;
    };
    auto& recent = RecentPassivePorts::instance();
    const int first = std::max(minPort, 0);
    const int last = std::min(maxPort, 65535);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < start + budget) {
        const auto now = RecentPassivePorts::Clock::now();
        for (int port = recent.lowestNotRecent(first, last, now); port <= last;
             port = recent.lowestNotRecent(port + 1, last, now)) {
            if (const auto decided = attempt(port)) {
                return *decided;
            }
        }
        for (const int port : recent.recentIn(first, last, now)) {
            if (const auto decided = attempt(port)) {
                return *decided;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int DataChannel::listeningPort() const {
    boost::system::error_code error;
    const auto endpoint = acceptor_.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

void DataChannel::acceptWhenReady() {
    if (!acceptor_.is_open()) {
        return;
    }
    acceptor_.async_wait(boost::asio::socket_base::wait_read,
                         guarded([this](const boost::system::error_code& error) {
                             if (!error) {
                                 onAcceptReady();
                             }
                         }));
}

void DataChannel::onAcceptReady() {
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
        handlers_.refused(peer.address().to_string());
        socket_.close(error);
        acceptWhenReady();
        return;
    }
    acceptor_.close(error);
    acceptedPassive_ = true;
    socket_.native_non_blocking(true, error);
    handlers_.accepted();
}

bool DataChannel::isClientAddress(const boost::asio::ip::address& address) const {
    boost::system::error_code error;
    const auto client = boost::asio::ip::make_address(clientAddress_, error);
    return !error && plainAddress(address) == plainAddress(client);
}

bool DataChannel::connectTo(const std::string& address, int port) {
    using boost::asio::ip::tcp;
    passive_ = false;
    boost::system::error_code error;
    const auto target = boost::asio::ip::make_address(address, error);
    if (error || port < 0 || port > 65535) {
        return false;
    }
    // Data connections go only to the client that asked for them, so that the server cannot
    // be used to reach third parties (the bounce attack).
    boost::system::error_code clientError;
    const auto client = boost::asio::ip::make_address(clientAddress_, clientError);
    if (clientError || plainAddress(target) != plainAddress(client)) {
        return false;
    }
    // The connection goes to the client's own address as the control connection knows it (an
    // IPv6 client with its zone); the port is the one the client named.
    const auto ip = plainAddress(client);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ip.is_v4()) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        v4.sin_addr.s_addr = htonl(ip.to_v4().to_uint());
        length = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        const auto bytes = ip.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), v6.sin6_addr.s6_addr);
        v6.sin6_scope_id = ip.to_v6().scope_id();
        length = sizeof v6;
    }
    socket_.open(ip.is_v4() ? tcp::v4() : tcp::v6(), error);
    if (error) {
        return false;
    }
    socket_.native_non_blocking(true, error);
    if (::connect(socket_.native_handle(), reinterpret_cast<sockaddr*>(&storage), length) == 0) {
        connecting_ = true;
        connected_ = true;
        return true;
    }
    if (errno != EINPROGRESS) {
        close();
        return false;
    }
    connecting_ = true;
    return true;
}

void DataChannel::awaitConnect() {
    if (!connecting_) {
        return;
    }
    if (connected_) {
        boost::asio::post(io_, guarded([this] { handlers_.connected(0); }));
        return;
    }
    socket_.async_wait(boost::asio::socket_base::wait_write,
                       guarded([this](const boost::system::error_code& error) {
                           if (error == boost::asio::error::operation_aborted) {
                               return;
                           }
                           int soError = 0;
                           socklen_t length = sizeof soError;
                           if (error) {
                               soError = error.value();
                           } else if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_ERROR,
                                                   &soError, &length) != 0) {
                               soError = errno;
                           }
                           handlers_.connected(soError);
                       }));
}

void DataChannel::setProtected(bool protect,
                               const std::function<std::shared_ptr<TlsServerContext>()>& context) {
    if (protect && !tls_) {
        tls_ = std::make_unique<TlsChannel>(context());
    }
    if (tls_) {
        tls_->setEnabled(protect);
    }
}

bool DataChannel::secure(std::chrono::milliseconds bound, const std::function<bool()>& cancelled) {
    if (!secured()) {
        return true;
    }
    return tls_->handshake(socket_.native_handle(), bound, cancelled);
}

ssize_t DataChannel::send(const char* data, std::size_t size) {
    waitFor_ = IoWait::Writable;
    if (secured()) {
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

ssize_t DataChannel::receive(char* buffer, std::size_t size) {
    waitFor_ = IoWait::Readable;
    if (secured()) {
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

ssize_t DataChannel::sendFile(int file, off_t& offset, std::size_t length) {
    waitFor_ = IoWait::Writable;
    return ::sendfile(socket_.native_handle(), file, &offset, length);
}

ssize_t DataChannel::receiveToPipe(int pipe, std::size_t length) {
    waitFor_ = IoWait::Readable;
    return ::splice(socket_.native_handle(), nullptr, pipe, nullptr, length,
                    SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

void DataChannel::wait() {
    wait(waitFor_);
}

void DataChannel::wait(IoWait what) {
    const bool writable = what == IoWait::Writable;
    bool& waiting = writable ? waitingWritable_ : waitingReadable_;
    if (!socket_.is_open() || waiting) {
        return;
    }
    waiting = true;
    socket_.async_wait(writable ? boost::asio::socket_base::wait_write
                                : boost::asio::socket_base::wait_read,
                       guarded([this, writable](const boost::system::error_code& error) {
                           (writable ? waitingWritable_ : waitingReadable_) = false;
                           if (!error) {
                               (writable ? handlers_.writable : handlers_.readable)();
                           }
                       }));
}

void DataChannel::close() {
    if (tls_) {
        tls_->shutdown(); // the close notification, when TLS runs on this connection
    }
    if (socket_.is_open()) {
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
        if (acceptedPassive_) {
            // The port now waits in TIME_WAIT (when the server closed first).
            RecentPassivePorts::instance().markUsed(
                passivePort_, RecentPassivePorts::Clock::now() + RecentPassivePorts::kQuietTime);
        }
    }
}

void DataChannel::closeListener() {
    if (acceptor_.is_open() && passivePort_ != 0 && !acceptedPassive_) {
        // No connection came: the port holds nothing once the listener is gone.
        RecentPassivePorts::instance().forget(passivePort_);
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

} // namespace tarvik
