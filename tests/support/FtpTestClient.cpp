/*
 * Implements a blocking FTP client for end-to-end tests that talks to the loopback address over
 * non-blocking sockets, with every wait done through poll against a deadline. fill() reads the
 * control connection into a byte buffer, takeLine() splits that buffer at CR LF, and readReply()
 * groups the lines into single or multi-line replies. Outgoing bytes go through sendAll, which
 * retries partial writes. Passive data connections connect to the port parsed from a 227 or 229
 * reply; active ones listen, announce their port with PORT or EPRT and accept the server's
 * connection on first use. Failing steps record their reason in lastError_ and return false,
 * nothing or an incomplete reply.
 */
#include "tests/support/FtpTestClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tarvik::test {

namespace {

using Clock = std::chrono::steady_clock;

// Turns a deadline into the millisecond timeout that poll expects, so each retry after EINTR waits
// only for the time that is left.
int millisecondsLeft(Clock::time_point deadline) {
    // Rounded up, so that a wait never ends before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline already passed gives 0, so poll only checks readiness and returns at once. For
    // example, 1.2 ms left rounds up to 2.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for the events or the deadline passes.
bool waitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // Any revents counts as ready, including POLLERR and POLLHUP; the caller's next recv, send
        // or getsockopt then reports the actual error.
        const int n = ::poll(&p, 1, millisecondsLeft(deadline));
        if (n > 0) {
            return true;
        }
        // A result of 0 means the deadline passed. Other errors end the wait as well; EINTR loops
        // and recomputes the time left.
        if (n == 0 || errno != EINTR) {
            return false;
        }
    }
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// 127.0.0.1 or ::1 with the port; length is set to the address's size.
sockaddr_storage loopbackOf(bool ipv6, std::uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (ipv6) {
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        length = sizeof address;
    } else {
        reinterpret_cast<sockaddr_in&>(storage) = loopback(port);
        length = sizeof(sockaddr_in);
    }
    return storage;
}

// Reads back the port the kernel assigned after a bind to port 0. It returns 0 when getsockname
// fails.
std::uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::string systemError(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// A connected non-blocking socket to 127.0.0.1:port (or [::1]:port), or -1 with the reason in
// error.
int connectLoopback(std::uint16_t port, Clock::time_point deadline, std::string& error,
                    bool ipv6 = false) {
    const int fd =
        ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = systemError("socket", errno);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    socklen_t length = 0;
    const sockaddr_storage address = loopbackOf(ipv6, port, length);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        if (errno != EINPROGRESS) {
            error = systemError("connect", errno);
            ::close(fd);
            return -1;
        }
        if (!waitReady(fd, POLLOUT, deadline)) {
            error = "connect to port " + std::to_string(port) + " timed out";
            ::close(fd);
            return -1;
        }
        int status = 0;
        socklen_t length = sizeof status;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length);
        if (status != 0) {
            error = systemError("connect", status);
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// Sends all bytes; each wait for the socket to take more is bounded by the deadline.
bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline, std::string& error) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a connection the server has closed into an EPIPE error,
        // instead of a SIGPIPE that would end the whole test process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(fd, POLLOUT, deadline)) {
                error = "send timed out with " + std::to_string(bytes.size()) + " bytes left";
                return false;
            }
            continue;
        }
        error = systemError("send", errno);
        return false;
    }
    return true;
}

// The reply code of a line "ddd", "ddd text" or "ddd-text"; 0 for any other line.
int replyCode(const std::string& line) {
    if (line.size() < 3) {
        return 0;
    }
    for (int i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return 0;
        }
    }
    // The fourth character decides whether the line is a reply start at all: it must be a space, a
    // dash, or absent.
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') {
        return 0;
    }
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// "ddd-" opens a multi-line reply, whose lines run until closesReply finds the same code without
// the dash.
bool isContinuationStart(const std::string& line) {
    return line.size() > 3 && line[3] == '-';
}

bool closesReply(const std::string& line, int code) {
    return replyCode(line) == code && !isContinuationStart(line);
}

// Escapes CR and LF so that pending bytes fit into a one-line error message and show where a line
// terminator is missing.
std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

// Lines are joined without a trailing newline; a reply with no lines gives an empty string.
std::string FtpReply::text() const {
    std::string joined;
    for (const auto& line : lines) {
        if (!joined.empty()) {
            joined += '\n';
        }
        joined += line;
    }
    return joined;
}

// GoogleTest finds this overload by argument-dependent lookup when an FtpReply appears in a failed
// assertion.
void PrintTo(const FtpReply& reply, std::ostream* out) {
    *out << "FtpReply{code " << reply.code << (reply.complete ? "" : ", incomplete");
    if (!reply.error.empty()) {
        *out << ", error \"" << reply.error << "\"";
    }
    for (const auto& line : reply.lines) {
        *out << ", \"" << line << "\"";
    }
    *out << "}";
}

std::optional<PassiveAddress> parsePassiveReply(std::string_view line) {
    const auto open = line.find('(');
    // The search for ')' starts at '(' so that a ')' earlier in the reply text is not taken as the
    // end.
    const auto close = line.find(')', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || close == std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::string_view> fields;
    std::string_view inside = line.substr(open + 1, close - open - 1);
    for (;;) {
        const auto comma = inside.find(',');
        // The last field is pushed with npos as its length, so it reaches the closing parenthesis;
        // an empty field between two commas stays an empty entry.
        fields.push_back(inside.substr(0, comma));
        if (comma == std::string_view::npos) {
            break;
        }
        inside.remove_prefix(comma + 1);
    }
    // At least one host field plus the two port bytes must be present.
    if (fields.size() < 3) {
        return std::nullopt;
    }
    int portParts[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const std::string_view field = fields[fields.size() - 2 + static_cast<std::size_t>(i)];
        const auto end = field.data() + field.size();
        const auto result = std::from_chars(field.data(), end, portParts[i]);
        // from_chars must consume the whole field, so "80x" or " 80" is rejected rather than read
        // as 80.
        if (field.empty() || result.ec != std::errc() || result.ptr != end || portParts[i] < 0 ||
            portParts[i] > 255) {
            return std::nullopt;
        }
    }
    PassiveAddress address;
    for (std::size_t i = 0; i + 2 < fields.size(); ++i) {
        address.host += (i == 0 ? "" : ".");
        address.host += fields[i];
    }
    address.port = static_cast<std::uint16_t>(portParts[0] * 256 + portParts[1]);
    return address;
}

// Example: "229 Entering Extended Passive Mode (|||50000|)" gives rest "50000|)", end 5 and port
// 50000. Port 0, "||||)" and any text other than digits are rejected.
std::optional<std::uint16_t> parseExtendedPassiveReply(std::string_view line) {
    const auto open = line.find("(|||");
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = line.substr(open + 4);
    const auto end = rest.find("|)");
    if (end == std::string_view::npos || end == 0) {
        return std::nullopt;
    }
    int port = 0;
    const auto result = std::from_chars(rest.data(), rest.data() + end, port);
    if (result.ec != std::errc() || result.ptr != rest.data() + end || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

// Binding to [::1] on port 0 tests for the address without holding any port; the socket is closed
// at once.
bool ipv6LoopbackAvailable() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    socklen_t length = 0;
    const sockaddr_storage address = loopbackOf(true, 0, length);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return bound;
}

namespace {

// The lowest port the kernel hands out to outgoing connections.
int ephemeralPortFloor() {
    // Only the first number of the file (the low end of the range) is read.
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // A missing file, an unreadable value or a floor of 2048 or less falls back to 32768.
    return range >> low && low > 2048 ? low : 32768;
}

// The bind is not kept: the port is only known to have been free at that moment.
bool loopbackPortFree(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const sockaddr_in address = loopback(port);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

} // namespace

std::uint16_t freeLoopbackPort() {
    // Ports below the ephemeral range: a port taken from that range could be handed to some
    // test's outgoing connection (load tests open hundreds) before the server binds it.
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    const int floor = ephemeralPortFloor();
    // With a floor of 32768 the range is 10000 to 32767. With a floor of 15000 it becomes 7500 to
    // 14999, so the range is never empty.
    std::uniform_int_distribution<int> pick(std::min(10000, floor / 2), floor - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (loopbackPortFree(port)) {
            return port;
        }
    }
    // After 200 taken ports, the kernel picks one by binding to port 0; that port may lie in the
    // ephemeral range. The result is 0 when no socket can be made.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    const sockaddr_in address = loopback(0);
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        port = boundPort(fd);
    }
    ::close(fd);
    return port;
}

// DataConnection

DataConnection::~DataConnection() {
    close();
}

// The source is left with fd -1, so its destructor and close() do nothing.
DataConnection::DataConnection(DataConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), listening_(other.listening_), port_(other.port_) {}

// The socket held before the move is closed first, so assigning over an open connection does not
// leak it.
DataConnection& DataConnection::operator=(DataConnection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        listening_ = other.listening_;
        port_ = other.port_;
    }
    return *this;
}

bool DataConnection::accept(std::chrono::milliseconds timeout) {
    if (fd_ < 0) {
        return false;
    }
    // A connected socket (passive mode, or active after an earlier accept) needs no wait; this
    // lets every data read and send call accept() first.
    if (!listening_) {
        return true;
    }
    if (!waitReady(fd_, POLLIN, Clock::now() + timeout)) {
        return false;
    }
    // The accepted socket is non-blocking like the others, because every read and send here is
    // driven by poll.
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) {
        return false;
    }
    ::close(fd_);
    fd_ = connection;
    listening_ = false;
    return true;
}

void DataConnection::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// FtpTestClient

FtpTestClient::FtpTestClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

FtpTestClient::~FtpTestClient() {
    close();
}

// The source is left with fd -1 and no longer owns the control socket; its buffered bytes move
// along with it.
FtpTestClient::FtpTestClient(FtpTestClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), ipv6_(other.ipv6_), timeout_(other.timeout_),
      buffer_(std::move(other.buffer_)), peerClosed_(other.peerClosed_),
      bytesBeforeClose_(std::move(other.bytesBeforeClose_)),
      lastReply_(std::move(other.lastReply_)), lastError_(std::move(other.lastError_)) {}

FtpTestClient& FtpTestClient::operator=(FtpTestClient&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        ipv6_ = other.ipv6_;
        timeout_ = other.timeout_;
        buffer_ = std::move(other.buffer_);
        peerClosed_ = other.peerClosed_;
        bytesBeforeClose_ = std::move(other.bytesBeforeClose_);
        lastReply_ = std::move(other.lastReply_);
        lastError_ = std::move(other.lastError_);
    }
    return *this;
}

bool FtpTestClient::connect(std::uint16_t port) {
    return connectTo(port, false);
}

bool FtpTestClient::connectIpv6(std::uint16_t port) {
    return connectTo(port, true);
}

// Clears the buffer, the close state and the last reply so that nothing from an earlier connection
// is read on the new one. lastError_ is written only when the connect fails.
bool FtpTestClient::connectTo(std::uint16_t port, bool ipv6) {
    close();
    buffer_.clear();
    peerClosed_ = false;
    bytesBeforeClose_.clear();
    lastReply_ = FtpReply{};
    ipv6_ = ipv6;
    fd_ = connectLoopback(port, Clock::now() + timeout_, lastError_, ipv6);
    return fd_ >= 0;
}

// Reads the local port back from the socket, because the kernel chose it at connect time.
std::uint16_t FtpTestClient::localPort() const {
    return fd_ >= 0 ? boundPort(fd_) : 0;
}

void FtpTestClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool FtpTestClient::sendLine(std::string_view text) {
    std::string line(text);
    line += "\r\n";
    return sendRaw(line);
}

bool FtpTestClient::sendRaw(std::string_view bytes) {
    if (fd_ < 0) {
        lastError_ = "not connected";
        return false;
    }
    return sendAll(fd_, bytes, Clock::now() + timeout_, lastError_);
}

// Takes a snapshot of the unread bytes at the moment of the close. buffer_ itself stays readable,
// so later readLine calls still return those lines.
void FtpTestClient::markClosed() {
    peerClosed_ = true;
    bytesBeforeClose_ = buffer_;
}

// Each Data result stands for exactly one recv, which may bring several lines or only part of one.
FtpTestClient::Fill FtpTestClient::fill(Clock::time_point deadline) {
    if (fd_ < 0) {
        return Fill::Closed;
    }
    // Once the close has been seen, no further recv is made, so only the lines already in buffer_
    // can still be read.
    if (peerClosed_) {
        return Fill::Closed;
    }
    for (;;) {
        if (!waitReady(fd_, POLLIN, deadline)) {
            return Fill::TimedOut;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return Fill::Data;
        }
        // EAGAIN can follow a poll wake-up without data; in that case the loop polls again under
        // the same deadline.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        // End of stream, or a reset: either way the server has closed the connection.
        markClosed();
        return Fill::Closed;
    }
}

// Only CR LF ends a line, so a lone LF or CR stays inside the line. Complete lines already in the
// buffer are returned without touching the socket, even after the server closed the connection.
std::optional<std::string> FtpTestClient::takeLine(Clock::time_point deadline) {
    for (;;) {
        const auto end = buffer_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            return line;
        }
        switch (fill(deadline)) {
        case Fill::Data:
            break;
        case Fill::TimedOut:
            // The message names timeout_, even when the deadline was set by readReply for a whole
            // multi-line reply.
            lastError_ = "no complete line within " + std::to_string(timeout_.count()) + " ms";
            if (!buffer_.empty()) {
                lastError_ += "; pending bytes \"" + printable(buffer_) + "\"";
            }
            return std::nullopt;
        case Fill::Closed:
            lastError_ = fd_ < 0 ? "not connected" : "connection closed by the server";
            if (!buffer_.empty()) {
                lastError_ += "; pending bytes \"" + printable(buffer_) + "\"";
            }
            return std::nullopt;
        }
    }
}

std::optional<std::string> FtpTestClient::readLine() {
    return takeLine(Clock::now() + timeout_);
}

// The single deadline bounds the whole reply, not each line. lastReply_ is updated even when the
// reply fails or is incomplete.
FtpReply FtpTestClient::readReply() {
    const auto deadline = Clock::now() + timeout_;
    FtpReply reply;
    if (auto first = takeLine(deadline)) {
        reply.code = replyCode(*first);
        reply.lines.push_back(std::move(*first));
        // A first line without a code is taken as a complete reply on its own, with code 0.
        reply.complete = reply.code == 0 || !isContinuationStart(reply.lines.front());
        while (!reply.complete) {
            auto line = takeLine(deadline);
            if (!line) {
                reply.error = lastError_;
                break;
            }
            // Example: "211-Features", " SIZE", "211 End" ends at the third line. Inner lines with
            // other codes, or "211-" again, are kept as part of the reply.
            reply.complete = closesReply(*line, reply.code);
            reply.lines.push_back(std::move(*line));
        }
    } else {
        reply.error = lastError_;
    }
    lastReply_ = reply;
    return reply;
}

// A failed send gives a reply with code 0, marked incomplete, carrying the send error, and no read
// is attempted.
FtpReply FtpTestClient::command(std::string_view text) {
    if (!sendLine(text)) {
        FtpReply failed;
        failed.error = lastError_;
        lastReply_ = failed;
        return failed;
    }
    return readReply();
}

// Any USER reply other than 331 (such as 230 without a password, or 530) is returned as it is, and
// PASS is not sent.
FtpReply FtpTestClient::login(const std::string& user, const std::string& password) {
    FtpReply reply = command("USER " + user);
    if (reply.code != 331) {
        return reply;
    }
    return command("PASS " + password);
}

// Unread bytes or an earlier close fail at once. A Data or Closed result from fill also fails; any
// byte that arrived stays in buffer_ for later reads.
bool FtpTestClient::expectNoDataWithin(std::chrono::milliseconds wait) {
    if (!buffer_.empty() || peerClosed_) {
        return false;
    }
    return fill(Clock::now() + wait) == Fill::TimedOut;
}

bool FtpTestClient::waitForClose() {
    return waitForClose(timeout_);
}

// Arriving bytes are appended to buffer_, not read as lines, so the loop runs until a recv returns
// end of stream or an error, or until the one deadline passes.
bool FtpTestClient::waitForClose(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (!peerClosed_) {
        if (fd_ < 0) {
            lastError_ = "not connected";
            return false;
        }
        if (fill(deadline) == Fill::TimedOut) {
            lastError_ =
                "the server kept the connection open for " + std::to_string(wait.count()) + " ms";
            return false;
        }
    }
    return true;
}

std::optional<DataConnection> FtpTestClient::openPassive() {
    const FtpReply reply = command("PASV");
    // reply.error is appended because a send or read failure leaves the text empty.
    if (reply.code != 227) {
        lastError_ = "PASV was not answered with 227: " + reply.text() + " " + reply.error;
        return std::nullopt;
    }
    // The address is parsed from the last line, because a 227 reply is expected to be single-line.
    const auto address = parsePassiveReply(reply.last());
    if (!address) {
        lastError_ = "cannot read the address of: " + reply.last();
        return std::nullopt;
    }
    // Always connects to IPv4 loopback on the announced port; the announced host is parsed but not
    // used for the connection.
    const int fd = connectLoopback(address->port, Clock::now() + timeout_, lastError_);
    if (fd < 0) {
        return std::nullopt;
    }
    return DataConnection(fd, false, address->port);
}

std::optional<DataConnection> FtpTestClient::openActive() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        lastError_ = systemError("socket", errno);
        return std::nullopt;
    }
    // The listener takes ownership of fd before bind, so every early return below closes the
    // socket through its destructor.
    DataConnection listener(fd, true, 0);
    const sockaddr_in address = loopback(0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        lastError_ = systemError("listen", errno);
        return std::nullopt;
    }
    listener.port_ = boundPort(fd);
    // Example: local port 50000 is announced as "PORT 127,0,0,1,195,80", since 50000 / 256 = 195
    // and 50000 % 256 = 80.
    const FtpReply reply = command("PORT 127,0,0,1," + std::to_string(listener.port_ / 256) + "," +
                                   std::to_string(listener.port_ % 256));
    if (reply.code != 200) {
        lastError_ = "PORT was not answered with 200: " + reply.text() + " " + reply.error;
        return std::nullopt;
    }
    return listener;
}

std::optional<DataConnection> FtpTestClient::openExtendedPassive(std::string_view command) {
    // The parameter named command hides the member function, so the call needs this->.
    const FtpReply reply = this->command(command);
    if (reply.code != 229) {
        lastError_ = std::string(command) + " was not answered with 229: " + reply.text() + " " +
                     reply.error;
        return std::nullopt;
    }
    const auto port = parseExtendedPassiveReply(reply.last());
    if (!port) {
        lastError_ = "cannot read the port of: " + reply.last();
        return std::nullopt;
    }
    // The data connection uses the same address family as the control connection, which matches
    // the address the server sees for the client.
    const int fd = connectLoopback(*port, Clock::now() + timeout_, lastError_, ipv6_);
    if (fd < 0) {
        return std::nullopt;
    }
    return DataConnection(fd, false, *port);
}

std::optional<DataConnection> FtpTestClient::openExtendedActive() {
    const int fd =
        ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        lastError_ = systemError("socket", errno);
        return std::nullopt;
    }
    DataConnection listener(fd, true, 0);
    socklen_t length = 0;
    const sockaddr_storage address = loopbackOf(ipv6_, 0, length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 1) != 0) {
        lastError_ = systemError("listen", errno);
        return std::nullopt;
    }
    listener.port_ = boundPort(fd);
    const std::string target = ipv6_ ? "|2|::1|" : "|1|127.0.0.1|";
    const FtpReply reply = command("EPRT " + target + std::to_string(listener.port_) + "|");
    if (reply.code != 200) {
        lastError_ = "EPRT was not answered with 200: " + reply.text() + " " + reply.error;
        return std::nullopt;
    }
    return listener;
}

// In active mode the server's connection is accepted first. Each wait then gets a fresh timeout,
// so timeout() bounds silence on the connection, not the whole transfer.
std::optional<std::string> FtpTestClient::readAllData(DataConnection& data, std::size_t maxBytes) {
    if (!data.accept(timeout_)) {
        lastError_ = "no data connection within " + std::to_string(timeout_.count()) + " ms";
        return std::nullopt;
    }
    std::string received;
    for (;;) {
        if (!waitReady(data.fd_, POLLIN, Clock::now() + timeout_)) {
            lastError_ = "data connection silent for " + std::to_string(timeout_.count()) +
                         " ms after " + std::to_string(received.size()) + " bytes";
            return std::nullopt;
        }
        char chunk[65536];
        const ssize_t n = ::recv(data.fd_, chunk, sizeof chunk, 0);
        // A recv of 0 is the server's end of the data stream, which marks a complete transfer; the
        // socket is closed and the bytes are returned.
        if (n == 0) {
            data.close();
            return received;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            lastError_ = systemError("data connection", errno) + " after " +
                         std::to_string(received.size()) + " bytes";
            data.close();
            return std::nullopt;
        }
        received.append(chunk, static_cast<std::size_t>(n));
        // The check comes after the append, so up to one chunk beyond maxBytes is read before
        // failing. With the default of 256u << 20, the limit is 256 MiB.
        if (received.size() > maxBytes) {
            lastError_ = "more than " + std::to_string(maxBytes) + " bytes of data";
            data.close();
            return std::nullopt;
        }
    }
}

bool FtpTestClient::sendAllData(DataConnection& data, std::string_view bytes) {
    if (!data.accept(timeout_)) {
        lastError_ = "no data connection within " + std::to_string(timeout_.count()) + " ms";
        return false;
    }
    // Each wait for the socket to take more data is bounded, not the whole upload.
    bool sent = true;
    while (sent && !bytes.empty()) {
        // 64 KiB parts, each with its own deadline, keep a slow but steady server from failing a
        // large upload as a whole.
        const std::string_view part = bytes.substr(0, 65536);
        sent = sendAll(data.fd_, part, Clock::now() + timeout_, lastError_);
        bytes.remove_prefix(part.size());
    }
    // The close tells the server the upload has ended; it also happens when a send failed.
    data.close();
    return sent;
}

std::optional<std::string> FtpTestClient::readData(DataConnection& data, std::size_t count) {
    if (!data.accept(timeout_)) {
        lastError_ = "no data connection within " + std::to_string(timeout_.count()) + " ms";
        return std::nullopt;
    }
    std::string received;
    while (received.size() < count) {
        if (!waitReady(data.fd_, POLLIN, Clock::now() + timeout_)) {
            lastError_ = "data connection silent for " + std::to_string(timeout_.count()) +
                         " ms after " + std::to_string(received.size()) + " bytes";
            return std::nullopt;
        }
        char chunk[65536];
        // recv never asks for more than is still wanted, so bytes past count stay in the socket
        // for the next readData call.
        const std::size_t wanted = std::min(sizeof chunk, count - received.size());
        const ssize_t n = ::recv(data.fd_, chunk, wanted, 0);
        // The server closed the connection early, so fewer than count bytes come back; the socket
        // is not closed here.
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            lastError_ = systemError("data connection", errno) + " after " +
                         std::to_string(received.size()) + " bytes";
            return std::nullopt;
        }
        received.append(chunk, static_cast<std::size_t>(n));
    }
    return received;
}

// Unlike sendAllData, a single deadline covers all the bytes, and the connection stays open for
// more parts.
bool FtpTestClient::sendData(DataConnection& data, std::string_view bytes) {
    if (!data.accept(timeout_)) {
        lastError_ = "no data connection within " + std::to_string(timeout_.count()) + " ms";
        return false;
    }
    return sendAll(data.fd_, bytes, Clock::now() + timeout_, lastError_);
}

} // namespace tarvik::test
