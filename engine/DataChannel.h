#pragma once

#include "engine/TlsChannel.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace tarvik {

// The connection a data transfer runs over: a passive listener that takes only the session's
// own client, or a non-blocking connect to the client; TLS when the data is protected; sends
// and receives that never block, with waits for the socket's readiness. Used only on the
// connection's thread.
class DataChannel {
public:
    enum class IoWait { Readable, Writable };

    // What the channel reports; each is called on the connection's thread while the owner
    // given to setHandlers() still exists.
    struct Handlers {
        std::function<void()> accepted;                          // the client's connection
        std::function<void(const std::string& address)> refused; // one from another host
        std::function<void(int error)> connected; // the connect finished: 0 or its error
        std::function<void()> writable;
        std::function<void()> readable;
    };

    // clientAddress: the address of the control connection's peer.
    DataChannel(boost::asio::io_context& io, std::string clientAddress);
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    // The handlers run only while owner can be locked; the channel lives inside the owner.
    void setHandlers(std::weak_ptr<void> owner, Handlers handlers);

    // Passive mode: binds the lowest free port of [minPort, maxPort] on all local addresses of
    // the client's family (IPv6 for an IPv6 client, else IPv4), trying again for up to budget
    // when every port is taken, listens and starts taking the client's connection. Ports that
    // passive connections of this process used within the last minute are tried last.
    bool listenOnPassivePort(int minPort, int maxPort, std::chrono::milliseconds budget);
    int listeningPort() const;
    bool passive() const { return passive_; }

    // Active mode: starts a non-blocking connect to the client. address is IPv4 or IPv6 text.
    // False when it fails at once or the address is not the client's.
    bool connectTo(const std::string& address, int port);
    // After connectTo: reports the connect's end through `connected`.
    void awaitConnect();

    // Whether a connection to the client is there (accepted or connecting/connected).
    bool isOpen() const { return socket_.is_open(); }
    int nativeSocket() { return socket_.native_handle(); }

    // Protection by TLS; the TLS state is made the first time protection is asked for.
    void setProtected(bool protect,
                      const std::function<std::shared_ptr<TlsServerContext>()>& context);
    bool secured() const { return tls_ && tls_->isEnabled(); }
    // The server side of the TLS handshake; true without protection.
    bool secure(std::chrono::milliseconds bound, const std::function<bool()>& cancelled);
    std::string tlsError() const { return tls_ ? tls_->lastError() : std::string(); }

    // One send or receive, through TLS when protected; -1 with errno EAGAIN means: wait() and
    // call again. receive() gives 0 at the end of the client's data.
    ssize_t send(const char* data, std::size_t size);
    ssize_t receive(char* buffer, std::size_t size);
    // Plain connections only: the kernel copies file bytes from offset on.
    ssize_t sendFile(int file, off_t& offset, std::size_t length);
    // Plain connections only: moves up to length received bytes into a pipe without copying
    // them through user space; like receive() otherwise.
    ssize_t receiveToPipe(int pipe, std::size_t length);

    // Waits for what the last send or receive asked for, or for `what`; a second wait of the
    // same kind before the first fired is not started.
    void wait();
    void wait(IoWait what);

    // Ends the connection to the client (with a TLS close notification when protected).
    void close();
    // Stops listening.
    void closeListener();

private:
    void acceptWhenReady();
    void onAcceptReady();
    bool isClientAddress(const boost::asio::ip::address& address) const;
    // Runs f when the owner still exists.
    template <typename F> auto guarded(F f) {
        return [owner = owner_, f = std::move(f)](auto&&... args) {
            if (const auto alive = owner.lock()) {
                f(std::forward<decltype(args)>(args)...);
            }
        };
    }

    boost::asio::io_context& io_;
    std::string clientAddress_;
    std::weak_ptr<void> owner_;
    Handlers handlers_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<TlsChannel> tls_; // made when the connection is protected
    IoWait waitFor_ = IoWait::Writable;
    bool passive_ = false;
    int passivePort_ = 0;          // the port listened on, in passive mode
    bool acceptedPassive_ = false; // the client's connection came through that port
    bool connecting_ = false;
    bool connected_ = false;
    bool waitingWritable_ = false;
    bool waitingReadable_ = false;
};

} // namespace tarvik
