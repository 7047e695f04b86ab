#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::test {

// One reply as read from the control connection: a single line "ddd text", or a run of lines
// that starts with "ddd-" and ends with a line "ddd " of the same code. Lines are kept without
// their CR LF, exactly as received.
struct FtpReply {
    int code = 0; // 0 when no line arrived or the first line does not start with three digits
    std::vector<std::string> lines;
    bool complete = false; // the closing line arrived
    std::string error;     // why the reply is not complete (time-out, connection closed)

    std::string last() const { return lines.empty() ? std::string() : lines.back(); }
    // All lines joined with "\n".
    std::string text() const;
};

// Lets GoogleTest print a reply in failure messages.
void PrintTo(const FtpReply& reply, std::ostream* out);

// The address of a "227 ... (h1,h2,h3,h4,p1,p2)" reply: every field but the last two joined
// with ".", and the port p1 * 256 + p2.
struct PassiveAddress {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<PassiveAddress> parsePassiveReply(std::string_view line);

// The port of a "229 ... (|||port|)" reply.
std::optional<std::uint16_t> parseExtendedPassiveReply(std::string_view line);

// Whether this machine has the IPv6 loopback address ::1 (a socket can be bound to it).
bool ipv6LoopbackAvailable();

// A port of 127.0.0.1 that was free a moment ago (bound to port 0, read back, closed).
std::uint16_t freeLoopbackPort();

// One data connection of the test client: either connected (passive mode) or a listener on
// 127.0.0.1 that takes the server's connection on accept() (active mode). Move-only; closes
// its socket when it goes away.
class DataConnection {
public:
    DataConnection() = default;
    ~DataConnection();
    DataConnection(DataConnection&& other) noexcept;
    DataConnection& operator=(DataConnection&& other) noexcept;
    DataConnection(const DataConnection&) = delete;
    DataConnection& operator=(const DataConnection&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    bool isListening() const { return fd_ >= 0 && listening_; }
    // Passive: the server's data port; active: the local listening port.
    std::uint16_t port() const { return port_; }
    // Active mode: waits for the server's connection. True at once when already connected.
    bool accept(std::chrono::milliseconds timeout);
    void close();

private:
    friend class FtpTestClient;
    DataConnection(int fd, bool listening, std::uint16_t port)
        : fd_(fd), listening_(listening), port_(port) {}

    int fd_ = -1;
    bool listening_ = false;
    std::uint16_t port_ = 0;
};

// A small blocking FTP client for end-to-end tests. It talks to 127.0.0.1 (or ::1), and every
// operation waits at most timeout() (10 s unless changed). Nothing throws: failures come back
// as false, nothing or an incomplete reply, with the reason in lastError().
class FtpTestClient {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{10000};

    explicit FtpTestClient(std::chrono::milliseconds timeout = defaultTimeout);
    ~FtpTestClient();
    FtpTestClient(FtpTestClient&& other) noexcept;
    FtpTestClient& operator=(FtpTestClient&& other) noexcept;
    FtpTestClient(const FtpTestClient&) = delete;
    FtpTestClient& operator=(const FtpTestClient&) = delete;

    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    // Connects to 127.0.0.1:port; the greeting is left for readReply().
    bool connect(std::uint16_t port);
    // Connects to [::1]:port; the data connections of openExtendedPassive and
    // openExtendedActive then use ::1 as well.
    bool connectIpv6(std::uint16_t port);
    bool isConnected() const { return fd_ >= 0; }
    // The client's own port of the control connection (0 when not connected).
    std::uint16_t localPort() const;
    void close();

    // Sends text followed by CR LF.
    bool sendLine(std::string_view text);
    // Sends exactly these bytes.
    bool sendRaw(std::string_view bytes);

    // One line up to CR LF (a lone LF or CR does not end a line), without the CR LF.
    std::optional<std::string> readLine();
    // One reply, single or multi-line; the whole reply is bounded by timeout(). When the
    // connection ends inside a multi-line reply, the lines read so far come back incomplete.
    FtpReply readReply();
    // sendLine(text), then readReply().
    FtpReply command(std::string_view text);
    // USER, then PASS when USER was answered with 331; the last reply.
    FtpReply login(const std::string& user, const std::string& password);
    // The last reply that readReply() returned.
    const FtpReply& lastReply() const { return lastReply_; }

    // True when no byte arrives and the connection is not closed within the given time. Bytes
    // already received but not yet read count as data.
    bool expectNoDataWithin(std::chrono::milliseconds wait);
    // True when the server closes the connection (end of stream or reset) within the time.
    // Does not consume: the bytes that arrived before the close stay readable and are also
    // available through bytesBeforeClose().
    bool waitForClose();
    bool waitForClose(std::chrono::milliseconds wait);
    bool peerClosed() const { return peerClosed_; }
    // The received bytes not yet consumed by a read, as they were when the close was seen.
    const std::string& bytesBeforeClose() const { return bytesBeforeClose_; }

    // Sends PASV, expects 227, and connects to the announced port on 127.0.0.1 (whatever the
    // announced host; the reply stays in lastReply()).
    std::optional<DataConnection> openPassive();
    // Listens on an ephemeral port of 127.0.0.1 and sends PORT 127,0,0,1,p1,p2; expects 200.
    // The server's connection is accepted by accept() or the first data read or send.
    std::optional<DataConnection> openActive();
    // Sends the command (EPSV, or for example "EPSV 2"), expects 229, and connects to the
    // announced port on the control connection's loopback address.
    std::optional<DataConnection> openExtendedPassive(std::string_view command = "EPSV");
    // Listens on an ephemeral port of the control connection's loopback address and sends
    // EPRT |1|127.0.0.1|port| (or |2|::1|port| over IPv6); expects 200.
    std::optional<DataConnection> openExtendedActive();
    // Reads until the server closes the data connection; nothing on time-out (no byte for
    // timeout()), on error or beyond maxBytes.
    std::optional<std::string> readAllData(DataConnection& data, std::size_t maxBytes = 256u << 20);
    // Sends the bytes, then closes the data connection (the end of an upload).
    bool sendAllData(DataConnection& data, std::string_view bytes);
    // Reads until count bytes arrived or the server closed the data connection (fewer bytes
    // then); nothing on time-out or error. The connection stays open for more.
    std::optional<std::string> readData(DataConnection& data, std::size_t count);
    // Sends the bytes and leaves the data connection open (part of an upload).
    bool sendData(DataConnection& data, std::string_view bytes);

    const std::string& lastError() const { return lastError_; }

private:
    enum class Fill { Data, TimedOut, Closed };
    Fill fill(std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> takeLine(std::chrono::steady_clock::time_point deadline);
    void markClosed();
    bool connectTo(std::uint16_t port, bool ipv6);

    int fd_ = -1;
    bool ipv6_ = false; // the control connection goes to ::1
    std::chrono::milliseconds timeout_;
    std::string buffer_;
    bool peerClosed_ = false;
    std::string bytesBeforeClose_;
    FtpReply lastReply_;
    std::string lastError_;
};

} // namespace tarvik::test
