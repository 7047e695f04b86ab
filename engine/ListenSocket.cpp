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

bool ListenSocket::open(int port) {
    boost::system::error_code error;
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::tcp::v4(),
                                                  static_cast<unsigned short>(port));
    boost::asio::ip::tcp::acceptor fresh(acceptor_.get_executor());
    fresh.open(endpoint.protocol(), error);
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
    if (error) {
        error_ = error.message();
        return false;
    }
    error_.clear();
    close();
    acceptor_ = std::move(fresh);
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
