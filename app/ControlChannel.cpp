#include "app/ControlChannel.h"

#include "app/ControlProtocol.h"
#include "app/ControlRequestHandler.h"
#include "engine/ServerController.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarvik {

namespace {

using boost::asio::local::stream_protocol;
using boost::system::error_code;

// One accepted client.
struct Session {
    explicit Session(boost::asio::io_context& io) : socket(io), deadline(io) {}

    void close() {
        error_code ignored;
        socket.close(ignored);
        deadline.cancel();
    }

    stream_protocol::socket socket;
    boost::asio::steady_timer deadline;
    std::string input;
    std::string output;
    char drain[512];
};

// Sends a short text without waiting (a refusal), then closes the socket.
void refuseClient(stream_protocol::socket& socket, std::string_view text) {
    error_code ignored;
    socket.non_blocking(true, ignored);
    ::send(socket.native_handle(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    socket.close(ignored);
}

bool peerAllowed(int fd, uid_t owner) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return false;
    }
    return credentials.uid == 0 || credentials.uid == owner;
}

} // namespace

struct ControlChannel::State {
    State(ServerController& c, std::string f)
        : controller(c), folder(std::move(f)), path(socketPath(folder)), handler(c, folder),
          acceptor(c.io()), retry(c.io()) {}

    ServerController& controller;
    std::string folder;
    std::string path;
    ControlRequestHandler handler;
    stream_protocol::acceptor acceptor;
    boost::asio::steady_timer retry; // after a failed accept (no descriptors left, say)
    std::list<std::weak_ptr<Session>> sessions;
    uid_t owner = 0;
    bool bound = false;
};

namespace {

void startAccept(const std::shared_ptr<ControlChannel::State>& state);

void finish(const std::shared_ptr<Session>& session) {
    // Everything was said; read what the client still sends until it closes, so that its
    // unread request bytes do not turn the close into a reset before it has read the reply.
    session->socket.async_read_some(boost::asio::buffer(session->drain),
                                    [session](const error_code& error, std::size_t) {
                                        if (error) {
                                            session->close();
                                        } else {
                                            finish(session);
                                        }
                                    });
}

void respond(const std::shared_ptr<Session>& session, std::vector<std::string> lines) {
    session->output = encodeControlResponse(lines);
    boost::asio::async_write(session->socket, boost::asio::buffer(session->output),
                             [session](const error_code& error, std::size_t) {
                                 if (error) {
                                     session->close();
                                     return;
                                 }
                                 error_code ignored;
                                 session->socket.shutdown(stream_protocol::socket::shutdown_send,
                                                          ignored);
                                 finish(session);
                             });
}

void serve(const std::shared_ptr<ControlChannel::State>& state,
           const std::shared_ptr<Session>& session) {
    if (!peerAllowed(session->socket.native_handle(), state->owner)) {
        refuseClient(session->socket, "ERR not allowed\n");
        return;
    }
    state->sessions.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
    if (state->sessions.size() >= ControlChannel::kMaxClients) {
        refuseClient(session->socket, "ERR too many clients\n.\n");
        return;
    }
    state->sessions.push_back(session);
    session->deadline.expires_after(ControlChannel::kClientLifetime);
    session->deadline.async_wait([weak = std::weak_ptr(session)](const error_code& error) {
        if (!error) {
            if (const auto s = weak.lock()) {
                s->close();
            }
        }
    });
    boost::asio::async_read_until(
        session->socket,
        boost::asio::dynamic_buffer(session->input, ControlChannel::kMaxRequest + 1), '\n',
        [weak = std::weak_ptr(state), session](const error_code& error, std::size_t length) {
            const auto state = weak.lock();
            if (!state) {
                session->close();
                return;
            }
            if (error == boost::asio::error::not_found) {
                respond(session, {"ERR request too long (at most " +
                                  std::to_string(ControlChannel::kMaxRequest) + " bytes)"});
                return;
            }
            if (error) {
                session->close();
                return;
            }
            std::string_view line(session->input.data(), length - 1);
            respond(session, state->handler.handle(line));
        });
}

void startAccept(const std::shared_ptr<ControlChannel::State>& state) {
    auto session = std::make_shared<Session>(state->controller.io());
    state->acceptor.async_accept(
        session->socket, [weak = std::weak_ptr(state), session](const error_code& error) {
            const auto state = weak.lock();
            if (!state || error == boost::asio::error::operation_aborted ||
                !state->acceptor.is_open()) {
                return;
            }
            if (error) {
                state->retry.expires_after(std::chrono::milliseconds(200));
                state->retry.async_wait([weak](const error_code& waitError) {
                    const auto state = weak.lock();
                    if (!waitError && state) {
                        startAccept(state);
                    }
                });
                return;
            }
            serve(state, session);
            startAccept(state);
        });
}

// True when a server answers on the socket file at path.
bool socketAnswers(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool answers =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

} // namespace

std::string ControlChannel::socketPath(const std::string& programFolder) {
    return programFolder + "Data/.control.sock";
}

ControlChannel::ControlChannel(ServerController& controller, std::string programFolder)
    : state_(std::make_shared<State>(controller, std::move(programFolder))) {}

ControlChannel::~ControlChannel() {
    error_code ignored;
    state_->acceptor.close(ignored);
    state_->retry.cancel();
    for (const auto& weak : state_->sessions) {
        if (const auto session = weak.lock()) {
            session->close();
        }
    }
    if (state_->bound) {
        ::unlink(state_->path.c_str());
    }
}

bool ControlChannel::open() {
    const std::string& path = state_->path;
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        error_ = "the control socket path is too long: " + path;
        return false;
    }
    struct stat folderStatus {};
    if (::stat(state_->folder.c_str(), &folderStatus) != 0) {
        error_ = "cannot read the owner of " + state_->folder + ": " + std::strerror(errno);
        return false;
    }
    state_->owner = folderStatus.st_uid;
    if (socketAnswers(path)) {
        error_ = "another server answers on " + path + "; this one has no control channel";
        return false;
    }
    ::unlink(path.c_str()); // left over from a server that ended without removing it

    error_code error;
    state_->acceptor.open(stream_protocol(), error);
    if (!error) {
        state_->acceptor.bind(stream_protocol::endpoint(path), error);
    }
    if (!error) {
        state_->bound = true;
        // Nobody can connect before listen(), so the mode is set before anyone can.
        if (::chmod(path.c_str(), 0600) != 0) {
            error = error_code(errno, boost::system::system_category());
        }
    }
    if (!error) {
        state_->acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        error_ = "cannot open the control channel " + path + ": " + error.message();
        error_code ignored;
        state_->acceptor.close(ignored);
        if (state_->bound) {
            ::unlink(path.c_str());
            state_->bound = false;
        }
        return false;
    }
    startAccept(state_);
    return true;
}

} // namespace tarvik
