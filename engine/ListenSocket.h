#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <string>

namespace tarvik {

// The listening socket of the control port, on the controller thread. Every accepted
// connection is handed on as a bare socket handle.
class ListenSocket {
public:
    using AcceptHandler = std::function<void(int socketHandle)>;

    ListenSocket(boost::asio::io_context& io, AcceptHandler onAccept);
    ~ListenSocket();

    // Binds all local addresses on port and listens with the system's largest backlog, so
    // that a burst of connects waits in the queue instead of being dropped. The socket that was
    // open before is closed only once the new one listens: on failure it goes on accepting,
    // and errorText() says why the new one could not be opened.
    //
    // dualStack: one IPv6 socket that also takes IPv4 clients (as IPv4-mapped peers). A host
    // without IPv6 gets the IPv4 socket instead; dualStackActive() tells which one listens.
    // Moving between the two kinds on the same port closes the old socket first (both cannot
    // hold the port at once); when the new one then fails, the old kind is opened again.
    bool open(int port, bool dualStack = false);
    void close();
    bool isOpen() const { return acceptor_.is_open(); }
    bool dualStackActive() const { return isOpen() && dualStack_; }
    const std::string& errorText() const { return error_; }

    // The largest listen backlog the system grants.
    static int systemBacklog();

private:
    void acceptNext();
    // A listening socket of the kind asked for, or an error.
    boost::asio::ip::tcp::acceptor listening(int port, bool dualStack,
                                             boost::system::error_code& error);

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retryTimer_;
    AcceptHandler onAccept_;
    std::string error_;
    bool dualStack_ = false;
    int port_ = 0;
    std::uint64_t generation_ = 0; // counts the closes
};

} // namespace tarvik
