#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>

namespace tarvik {

// The listening socket of the control port, on the controller thread. Every accepted
// connection is handed on as a bare socket handle.
class ListenSocket {
public:
    using AcceptHandler = std::function<void(int socketHandle)>;

    ListenSocket(boost::asio::io_context& io, AcceptHandler onAccept);
    ~ListenSocket();

    // Binds all local addresses on port and listens with the system's largest backlog, so
    // that a burst of connects waits in the queue instead of being dropped.
    bool open(int port);
    void close();
    bool isOpen() const { return acceptor_.is_open(); }

    // The largest listen backlog the system grants.
    static int systemBacklog();

private:
    void acceptNext();

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retryTimer_;
    AcceptHandler onAccept_;
};

} // namespace tarvik
