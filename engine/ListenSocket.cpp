#include "engine/ListenSocket.h"

#include <fstream>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvik {

int ListenSocket::systemBacklog() {
    // The kernel caps a listen backlog at net.core.somaxconn, which may be set above the
    // compile-time SOMAXCONN; asking for the configured value gets the whole queue.
    int backlog = 0;
    std::ifstream limit("/proc/sys/net/core/somaxconn");
    if (limit >> backlog && backlog > 0) {
        return backlog;
    }
    return SOMAXCONN;
}

ListenSocket::ListenSocket(boost::asio::io_context& io, AcceptHandler onAccept)
    : acceptor_(io), retryTimer_(io), onAccept_(std::move(onAccept)) {}

ListenSocket::~ListenSocket() {
    close();
}

boost::asio::ip::tcp::acceptor ListenSocket::listening(int port, bool dualStack,
                                                       boost::system::error_code& error) {
    using boost::asio::ip::tcp;
    const tcp::endpoint endpoint(dualStack ? tcp::v6() : tcp::v4(),
                                 static_cast<unsigned short>(port));
    tcp::acceptor fresh(acceptor_.get_executor());
    fresh.open(endpoint.protocol(), error);
    if (!error && dualStack) {
        fresh.set_option(boost::asio::ip::v6_only(false), error);
    }
    if (!error) {
        // Lets a restarted server bind while old connections linger in TIME_WAIT; a port
        // that another socket listens on still fails to bind.
        fresh.set_option(boost::asio::socket_base::reuse_address(true), error);
    }
    if (!error) {
        fresh.bind(endpoint, error);
    }
    if (!error) {
        fresh.listen(systemBacklog(), error);
    }
    return fresh;
}

bool ListenSocket::open(int port, bool dualStack) {
    // The two kinds on one port exclude each other: the old socket must go first.
    const bool reopening = isOpen() && port == port_ && dualStack != dualStack_;
    const bool previousKind = dualStack_;
    if (reopening) {
        close();
    }
    boost::system::error_code error;
    bool opened = dualStack;
    boost::asio::ip::tcp::acceptor fresh = listening(port, dualStack, error);
    if (error && dualStack && error != boost::asio::error::address_in_use &&
        error != boost::asio::error::access_denied) {
        // No IPv6 on this host (no such family, or no IPv6 address to bind): IPv4 only.
        error.clear();
        opened = false;
        fresh = listening(port, false, error);
    }
    if (error) {
        error_ = error.message();
        if (reopening) {
            boost::system::error_code again;
            if (auto previous = listening(port, previousKind, again); !again) {
                acceptor_ = std::move(previous);
                dualStack_ = previousKind;
                acceptNext();
            }
        }
        return false;
    }
    error_.clear();
    close();
    acceptor_ = std::move(fresh);
    dualStack_ = opened;
    port_ = port;
    acceptNext();
    return true;
}

void ListenSocket::close() {
    ++generation_;
    retryTimer_.cancel();
    if (acceptor_.is_open()) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }
}

void ListenSocket::acceptNext() {
    // A completion that belongs to a socket closed meanwhile (off-line, port change) is
    // dropped and starts no further accept.
    acceptor_.async_accept([this, generation = generation_](const boost::system::error_code& error,
                                                            boost::asio::ip::tcp::socket socket) {
        if (error == boost::asio::error::operation_aborted || generation != generation_ ||
            !acceptor_.is_open()) {
            return;
        }
        if (error) {
            // Out of descriptors or a similar passing condition: try again shortly instead
            // of spinning on the same error.
            retryTimer_.expires_after(std::chrono::milliseconds(100));
            retryTimer_.async_wait([this, generation](const boost::system::error_code& timerError) {
                if (!timerError && generation == generation_ && acceptor_.is_open()) {
                    acceptNext();
                }
            });
            return;
        }
        boost::system::error_code releaseError;
        const int handle = socket.release(releaseError);
        if (!releaseError) {
            onAccept_(handle);
        }
        acceptNext();
    });
}

} // namespace tarvik
