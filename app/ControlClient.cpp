/*
 * Sends one control request to the server of a program folder and turns its reply into a
 * ControlResponse, and builds the ctl command on top of that. sendControlRequest connects to the
 * folder's control socket, writes the request line plus LF, then reads until decodeControlResponse
 * reports the end line. One deadline covers both phases, and waitFor polls against it. A failed
 * connect is told apart from a stopped server by trying the program folder lock. runControlCommand
 * joins the arguments into the request line and maps the response status to output streams and an
 * exit status.
 */
#include "app/ControlClient.h"

#include "app/ControlChannel.h"
#include "app/ControlProtocol.h"
#include "app/ProgramFolderLock.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarvik {

const char* const kNoServerRunningText = "No server is running on this program folder.";

namespace {

// Polls fd for events until it is ready or the deadline passes, retrying a poll interrupted by a
// signal with the time left recomputed; false on timeout or any other poll error. Error and
// hang-up states also count as ready, since poll reports them whatever events asks for.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is truncated to whole milliseconds, so under 1 ms left counts as expired
        // and poll never gets a zero or negative timeout.
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// True when no process holds the program folder's lock (so no server runs on it).
bool noServerRuns(const std::string& programFolder) {
    ProgramFolderLock lock(programFolder);
    return lock.tryLockExclusive() == ProgramFolderLock::Result::Locked;
}

} // namespace

ControlResponse sendControlRequest(const std::string& programFolder, const std::string& line,
                                   std::chrono::milliseconds timeout) {
    ControlResponse response;
    const auto fail = [&](ControlResponse::Status status, std::string reason) {
        response.status = status;
        response.lines = {std::move(reason)};
        return response;
    };
    const std::string path = ControlChannel::socketPath(programFolder);
    // sun_path must also hold the terminating NUL, hence >=: a path exactly as long as sun_path
    // leaves no room and is refused.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return fail(ControlResponse::Status::Failed,
                    "the control socket path is too long: " + path);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(ControlResponse::Status::Failed,
                    std::string("cannot make a socket: ") + std::strerror(errno));
    }
    // Closes the socket on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the NUL too; the size check above keeps this inside sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        // ENOENT (no socket file) or ECONNREFUSED (a file nobody listens on) alone do not prove
        // that no server runs. NoServer is reported only when the folder lock can be taken;
        // otherwise the error stays Failed.
        if ((error == ENOENT || error == ECONNREFUSED) && noServerRuns(programFolder)) {
            return fail(ControlResponse::Status::NoServer, kNoServerRunningText);
        }
        return fail(ControlResponse::Status::Failed,
                    "cannot reach the control channel " + path + ": " + std::strerror(error));
    }

    // The timeout bounds the whole exchange after connect, sending and receiving together, not
    // each step.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string request = line + "\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        if (!waitFor(fd, POLLOUT, deadline)) {
            return fail(ControlResponse::Status::Failed, "the server did not take the request");
        }
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE; MSG_DONTWAIT
        // keeps send from blocking past what poll allowed.
        const ssize_t n =
            ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break; // the server may have answered (and closed) already: read its reply
        }
        // A negative n with EAGAIN or EINTR adds nothing and goes back to waiting.
        sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    std::string received;
    DecodedControlResponse decoded;
    // The whole buffer is decoded again after every read. The loop ends at the end line "." or,
    // via break, at EOF or a read error, keeping the partial decode.
    while (!(decoded = decodeControlResponse(received)).complete) {
        if (!waitFor(fd, POLLIN, deadline)) {
            return fail(ControlResponse::Status::Failed, "no complete response in time");
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            break; // a refusal is one line without the end mark
        }
    }
    // The lines decoded so far, complete or not, so a reply cut off before "." is still used when
    // its first line is readable.
    std::vector<std::string> lines = std::move(decoded.lines);
    if (lines.empty()) {
        return fail(ControlResponse::Status::Failed,
                    "the server closed the channel without a response");
    }
    if (lines[0] == "OK") {
        response.status = ControlResponse::Status::Ok;
        lines.erase(lines.begin());
        response.lines = std::move(lines);
        return response;
    }
    if (lines[0].rfind("ERR", 0) == 0) {
        response.status = ControlResponse::Status::Error;
        // Takes off the first four characters ("ERR "); a bare "ERR" or "ERR " becomes
        // "unspecified error".
        lines[0] = lines[0].size() > 4 ? lines[0].substr(4) : std::string("unspecified error");
        response.lines = std::move(lines);
        return response;
    }
    return fail(ControlResponse::Status::Failed, "not a response: " + lines[0]);
}

int runControlCommand(const std::string& programFolder, const std::vector<std::string>& args,
                      std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << "usage: ctl VERB [ARGS...] (status, online, offline, open, close, kick THREADID, "
               "block ADDRESS, message THREADID TEXT..., broadcast TEXT..., messages, "
               "statistics, reload-users, reload-ipmasks, bans, unban ADDRESS)\n";
        return 2;
    }
    std::string line;
    for (const std::string& arg : args) {
        // A line break would end the request early on the wire, so it is refused before
        // connecting.
        if (arg.find_first_of("\r\n") != std::string::npos) {
            err << "ctl: an argument cannot hold a line break\n";
            return 2;
        }
        // Arguments are joined with single spaces, e.g. {"message", "7", "hi there"} becomes
        // "message 7 hi there".
        line += line.empty() ? "" : " ";
        line += arg;
    }
    const ControlResponse response = sendControlRequest(programFolder, line);
    switch (response.status) {
    case ControlResponse::Status::Ok:
        for (const std::string& l : response.lines) {
            out << l << "\n";
        }
        return 0;
    case ControlResponse::Status::Error:
        // lines[0] is the reason; any further lines go to out.
        err << "ctl: " << response.lines[0] << "\n";
        for (std::size_t i = 1; i < response.lines.size(); ++i) {
            out << response.lines[i] << "\n";
        }
        return 1;
    case ControlResponse::Status::NoServer:
        // Printed without the "ctl: " prefix.
        err << response.lines[0] << "\n";
        return 4;
    case ControlResponse::Status::Failed:
        break;
    }
    // Reached only for Failed, whose reason is lines[0].
    err << "ctl: " << response.lines[0] << "\n";
    return 1;
}

} // namespace tarvik
