// End-to-end tests of TLS on control and data connections: an in-test OpenSSL client for the
// protocol details (SessionTls suites), curl and lftp for interoperability (ClientsTls suites).

#include "tests/engine/TransferSupport.h"
#include "tests/support/ChildProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

// Bounds every blocking socket read and write through setTimeouts, and the wait for an active-mode
// connection in DataSetup::take, so a server that goes quiet fails a test after ten seconds
// instead of hanging it.
constexpr auto kIoTimeout = 10s;

// One client context for every test connection: any protocol version the library offers, no
// certificate verification (the server's certificate is self-signed).
SSL_CTX* clientContext() {
    // The lambda runs once, on the first call; C++ makes that initialisation thread-safe. The
    // context is never freed, so every SSL object made in startTls can rely on it for the whole
    // process.
    static SSL_CTX* const context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        return made;
    }();
    return context;
}

// SO_RCVTIMEO and SO_SNDTIMEO make a blocked recv, send, SSL_read or SSL_write give up with an
// error after kIoTimeout; receive then reports that as a negative result.
void setTimeouts(int fd) {
    timeval limit{};
    // Only whole seconds are set; tv_usec stays 0 from the value initialisation.
    limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kIoTimeout).count();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A blocking connection (every read and write bounded by kIoTimeout) that starts plain and can
// switch to TLS as the client side; used for control and data connections alike.
class TlsTestStream {
public:
    // Takes ownership of fd; -1 yields a closed stream, and only a real descriptor gets the
    // time-outs.
    explicit TlsTestStream(int fd = -1) : fd_(fd) {
        if (fd_ >= 0) {
            setTimeouts(fd_);
        }
    }
    ~TlsTestStream() { close(); }
    // The source is left with -1 and null, so its destructor closes and frees nothing the new
    // object now owns.
    TlsTestStream(TlsTestStream&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), ssl_(std::exchange(other.ssl_, nullptr)),
          buffer_(std::move(other.buffer_)) {}
    // The self check keeps close() from releasing the very descriptor and SSL object about to be
    // taken over.
    TlsTestStream& operator=(TlsTestStream&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
            ssl_ = std::exchange(other.ssl_, nullptr);
            buffer_ = std::move(other.buffer_);
        }
        return *this;
    }

    // Both failures give a closed stream: a socket() failure passes -1 to the constructor, a
    // connect() failure closes the socket first. Callers tell the two apart from success only
    // through isOpen().
    static TlsTestStream connectTo(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopbackAddress(port);
        if (fd >= 0 &&
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return TlsTestStream();
        }
        return TlsTestStream(fd);
    }

    bool isOpen() const { return fd_ >= 0; }
    bool secured() const { return ssl_ != nullptr; }
    // SSL_session_reused returns 1 only when the last handshake resumed an offered session; a
    // plain stream counts as not resumed.
    bool resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }
    // The session to offer on another connection (null before the server sent one); the
    // caller owns it.
    SSL_SESSION* session() const { return ssl_ != nullptr ? SSL_get1_session(ssl_) : nullptr; }

    // The client side of the handshake, offering session for resumption when not null and
    // allowing no version above maxVersion when not 0.
    ::testing::AssertionResult startTls(SSL_SESSION* session = nullptr, int maxVersion = 0) {
        if (fd_ < 0) {
            return ::testing::AssertionFailure() << "not connected";
        }
        // The SSL object is bound to the existing descriptor, so the handshake runs on the same
        // connection that carried the plain commands, as AUTH requires.
        ssl_ = SSL_new(clientContext());
        SSL_set_fd(ssl_, fd_);
        // For example TLS1_2_VERSION keeps the handshake at TLS 1.2 even when both sides support
        // 1.3.
        if (maxVersion != 0) {
            SSL_set_max_proto_version(ssl_, maxVersion);
        }
        if (session != nullptr) {
            // Only an offer: the server decides whether to resume it, and resumed() reports the
            // outcome after SSL_connect.
            SSL_set_session(ssl_, session);
        }
        // When the error queue is empty (a time-out or the peer closing mid-handshake), errno
        // gives the message instead. Clearing the queue keeps the reason from being reported again
        // by a later handshake.
        if (SSL_connect(ssl_) != 1) {
            const unsigned long code = ERR_get_error();
            ERR_clear_error();
            return ::testing::AssertionFailure()
                   << "TLS handshake failed: "
                   << (code != 0 ? ERR_reason_error_string(code) : std::strerror(errno));
        }
        return ::testing::AssertionSuccess();
    }

    // Loops because ::send may accept only part of the bytes; MSG_NOSIGNAL turns a write to a
    // closed peer into a -1 return instead of SIGPIPE, which would end the test process.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const int n =
                ssl_ != nullptr
                    ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                    : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Some bytes: > 0, 0 at a clean end (close notification or end of stream), < 0 on error or
    // time-out.
    int receive(char* buffer, int size) {
        if (ssl_ == nullptr) {
            // Plain recv already follows the contract: 0 at end of stream, -1 on error or when
            // SO_RCVTIMEO expires.
            return static_cast<int>(::recv(fd_, buffer, static_cast<std::size_t>(size), 0));
        }
        const int n = SSL_read(ssl_, buffer, size);
        if (n > 0) {
            return n;
        }
        // The error queue is cleared on every non-positive read so that a later startTls reads its
        // own failure from ERR_get_error, not this one.
        const int error = SSL_get_error(ssl_, n);
        ERR_clear_error();
        if (error == SSL_ERROR_ZERO_RETURN) {
            // A clean end: without this the library takes the session for a broken one and
            // refuses to offer it again.
            SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
            return 0;
        }
        // Every other outcome, a time-out included, counts as an error.
        return -1;
    }

    // Lines already buffered are returned before reading more, and bytes after the CRLF stay in
    // buffer_; with "220 a\r\n331 b\r\n" buffered it returns "220 a" and keeps "331 b\r\n". A bare
    // LF never ends a line, and on end or error any partial line stays in buffer_.
    std::optional<std::string> readLine() {
        for (;;) {
            if (const auto end = buffer_.find("\r\n"); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            char chunk[4096];
            const int n = receive(chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    FtpReply readReply() {
        FtpReply reply;
        // Lines are collected until the reply ends; each line read is checked against the first.
        while (auto line = readLine()) {
            reply.lines.push_back(*line);
            const std::string& first = reply.lines.front();
            // A reply is one line unless its fourth character is '-'; then it ends at a later line
            // that starts with the same three digits and a space. For "211-Features", " UTF8",
            // "211 End" the third line ends it with code 211.
            if (first.size() < 4 || first[3] != '-' ||
                (reply.lines.size() > 1 && line->size() >= 4 &&
                 line->compare(0, 3, first, 0, 3) == 0 && (*line)[3] == ' ')) {
                reply.complete = true;
                // The code always comes from the first line; a line shorter than three digits or
                // not starting with digits yields 0 from atoi.
                reply.code = std::atoi(first.substr(0, 3).c_str());
                return reply;
            }
        }
        // The stream ended or failed first: the lines read so far stay in the reply for its text.
        reply.error = "no complete reply";
        return reply;
    }

    // Reads exactly one reply; a second reply the server sends unasked stays buffered for the next
    // read.
    FtpReply command(const std::string& text) {
        if (!send(text + "\r\n")) {
            FtpReply failed;
            failed.error = "cannot send " + text;
            return failed;
        }
        return readReply();
    }

    // Everything up to the peer's end of the stream.
    std::optional<std::string> readAll() {
        // Bytes that readLine read past its last line belong to the stream, so they start the
        // result; clear() follows because a moved-from string's content is unspecified.
        std::string received = std::move(buffer_);
        buffer_.clear();
        char chunk[16384];
        for (;;) {
            const int n = receive(chunk, sizeof chunk);
            // Only a clean end returns the bytes; an error or time-out discards everything read,
            // so a truncated transfer cannot pass as complete.
            if (n == 0) {
                return received;
            }
            if (n < 0) {
                return std::nullopt;
            }
            received.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Sends the bytes, ends the stream (close notification, then end of stream) and waits for
    // the peer's end, so that nothing unread makes the close a reset.
    bool sendAndFinish(std::string_view bytes) {
        if (!send(bytes)) {
            return false;
        }
        // SSL_shutdown sends the close notification; ::shutdown then sends the end of stream.
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
        }
        ::shutdown(fd_, SHUT_WR);
        char chunk[4096];
        // Drains until the peer ends or the read fails or times out; the result of this wait does
        // not change the return value.
        while (receive(chunk, sizeof chunk) > 0) {
        }
        close();
        return true;
    }

    // True when neither a byte nor the end of the stream arrives within the time.
    bool silentFor(std::chrono::milliseconds wait) const {
        // Polls the raw descriptor only, so bytes already in buffer_ or held by the TLS layer go
        // unseen; an error from poll returns false, as data would.
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
    }

    // The certificate the server presented (null before the handshake); the caller owns it.
    X509* peerCertificate() const {
        // SSL_get1_peer_certificate takes a new reference, which the caller drops with X509_free,
        // as CertificatePtr does.
        return ssl_ != nullptr ? SSL_get1_peer_certificate(ssl_) : nullptr;
    }

    void close() {
        // No close notification is sent, so the peer sees only the end of the TCP stream; the
        // stalled-handshake test relies on that to make the server give up.
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        // SSL_set_fd does not hand the descriptor to the SSL object, so it is closed here after
        // SSL_free.
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    // -1 means closed; every operation except the constructors checks it only indirectly through
    // the system calls.
    int fd_ = -1;
    // Non-null once startTls ran, even after a failed handshake; it switches send and receive from
    // the socket to TLS.
    SSL* ssl_ = nullptr;
    // Bytes received after the last complete line, consumed by readLine and readAll.
    std::string buffer_;
};

// The client's end of a data connection before the transfer command: connected (passive) or
// listening for the server (active).
struct DataSetup {
    // Passive mode: the connection already made to the server's PASV port.
    TlsTestStream stream;
    // Active mode: the listening socket named in PORT, closed by the destructor; -1 in passive
    // mode.
    int listener = -1;

    DataSetup() = default;
    DataSetup(DataSetup&& other) noexcept
        : stream(std::move(other.stream)), listener(std::exchange(other.listener, -1)) {}
    // Only move construction is needed, to place the object in std::optional; assignment could
    // leak a listener.
    DataSetup& operator=(DataSetup&&) = delete;
    ~DataSetup() {
        if (listener >= 0) {
            ::close(listener);
        }
    }

    // The data connection itself; active mode waits for the server's connection.
    TlsTestStream take() {
        if (listener < 0) {
            // A second call returns a closed stream, since the moved-from stream holds -1.
            return std::move(stream);
        }
        pollfd p{listener, POLLIN, 0};
        // poll returns 1 when a connection is waiting; a time-out (0) or an error (-1) gives a
        // closed stream, as does a failing accept4. The accepted socket gets its time-outs from
        // the constructor.
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kIoTimeout).count())) != 1) {
            return TlsTestStream();
        }
        return TlsTestStream(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
};

// Must run before the transfer command: passive mode connects right after PASV, active mode must
// be listening before the server tries to connect. ADD_FAILURE records a non-fatal failure, so the
// caller goes on with nullopt.
std::optional<DataSetup> prepareData(TlsTestStream& control, DataMode mode) {
    DataSetup setup;
    if (mode == DataMode::Passive) {
        const FtpReply reply = control.command("PASV");
        // Only the port of the reply is used; the connection always goes to loopback.
        const auto address = reply.complete ? parsePassiveReply(reply.last()) : std::nullopt;
        if (!address) {
            ADD_FAILURE() << "PASV: " << reply.text();
            return std::nullopt;
        }
        // A failed connect leaves a closed stream, caught later through isOpen in tlsTransfer.
        setup.stream = TlsTestStream::connectTo(address->port);
        return setup;
    }
    // A failing socket() leaves -1, which makes bind fail and reports as "cannot listen".
    setup.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    if (::bind(setup.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(setup.listener, 1) != 0 ||
        ::getsockname(setup.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
        return std::nullopt;
    }
    // PORT carries the port as two bytes, high then low: 50000 becomes 195,80, since 195 * 256 +
    // 80 = 50000.
    const int port = ntohs(address.sin_port);
    const FtpReply reply = control.command("PORT 127,0,0,1," + std::to_string(port / 256) + "," +
                                           std::to_string(port % 256));
    if (reply.code != 200) {
        ADD_FAILURE() << "PORT: " << reply.text();
        return std::nullopt;
    }
    return setup;
}

// One listing, download (no upload bytes) or upload through the test stream; the data
// connection's handshake, when asked for, starts only after the 150 reply.
// offer: the session the data connection's handshake offers (none when null); resumed: set to
// whether the server resumed it.
TransferResult tlsTransfer(TlsTestStream& control, DataMode mode, bool tlsData,
                           const std::string& command,
                           const std::optional<std::string>& uploadBytes = std::nullopt,
                           SSL_SESSION* offer = nullptr, bool* resumed = nullptr) {
    // Order of steps: data setup, the command, a 150 reply, the data stream, the optional
    // handshake, the bytes, then the closing reply on the control connection.
    TransferResult result;
    auto setup = prepareData(control, mode);
    if (!setup) {
        result.error = "no data connection";
        return result;
    }
    result.opening = control.command(command);
    // Any other opening reply ends here with no error text; callers judge it through
    // result.opening.
    if (result.opening.code != 150) {
        return result;
    }
    TlsTestStream data = setup->take();
    if (!data.isOpen()) {
        result.error = "the data connection did not open";
        return result;
    }
    if (tlsData) {
        // Like a real client, the data connection speaks the version of the offered session.
        const int version = offer != nullptr ? SSL_SESSION_get_protocol_version(offer) : 0;
        if (auto started = data.startTls(offer, version); !started) {
            result.error = started.message();
            return result;
        }
        // Left untouched when tlsData is false or the handshake failed, which is why callers
        // preset it to the wrong answer.
        if (resumed != nullptr) {
            *resumed = data.resumed();
        }
    }
    // An engaged optional means upload even when the string is empty.
    if (uploadBytes) {
        if (!data.sendAndFinish(*uploadBytes)) {
            result.error = "upload failed";
        }
    } else if (auto received = data.readAll()) {
        result.data = std::move(*received);
    } else {
        result.error = "download failed";
    }
    // The closing reply is read even after a failed data transfer, so an abort reply is still
    // visible to the test.
    result.closing = control.readReply();
    return result;
}

// A control connection: the greeting read, after the implicit handshake when implicitTls.
::testing::AssertionResult greetedStream(TlsTestStream& control, std::uint16_t port,
                                         bool implicitTls) {
    // Assigning the new stream closes whatever control held before.
    control = TlsTestStream::connectTo(port);
    if (!control.isOpen()) {
        return ::testing::AssertionFailure() << "cannot connect";
    }
    // With implicit TLS the handshake comes before any FTP byte, so the greeting itself arrives
    // encrypted.
    if (implicitTls) {
        if (auto started = control.startTls(); !started) {
            return started;
        }
    }
    const FtpReply greeting = control.readReply();
    if (greeting.code != 220) {
        // The error text shows whether the stream ended before a full greeting arrived.
        return ::testing::AssertionFailure() << "greeting: " << greeting.text() << greeting.error;
    }
    return ::testing::AssertionSuccess();
}

// Greeting, AUTH SSL and the handshake (no version above maxVersion when not 0), then login.
::testing::AssertionResult securedLogin(TlsTestStream& control, std::uint16_t port,
                                        int maxVersion = 0) {
    if (auto greeted = greetedStream(control, port, false); !greeted) {
        return greeted;
    }
    const FtpReply auth = control.command("AUTH SSL");
    // The exact reply line is required, not just code 234.
    if (auth.last() != "234 AUTH command OK. Initializing SSL connection.") {
        return ::testing::AssertionFailure() << "AUTH SSL: " << auth.text();
    }
    if (auto started = control.startTls(nullptr, maxVersion); !started) {
        return started;
    }
    // The USER reply is not checked; only the final line of the PASS reply decides the login.
    control.command("USER anna");
    const FtpReply pass = control.command("PASS pw");
    if (pass.last() != "230 Logged on") {
        return ::testing::AssertionFailure() << "login: " << pass.text() << pass.error;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult plainLogin(TlsTestStream& control, std::uint16_t port) {
    if (auto greeted = greetedStream(control, port, false); !greeted) {
        return greeted;
    }
    control.command("USER anna");
    const FtpReply pass = control.command("PASS pw");
    if (pass.last() != "230 Logged on") {
        return ::testing::AssertionFailure() << "login: " << pass.text() << pass.error;
    }
    return ::testing::AssertionSuccess();
}

TransferServer serverWithSecurity(int security) {
    // Tests expect mode 0 to refuse AUTH, mode 1 to accept AUTH SSL and mode 2 to start every
    // control connection with TLS.
    return TransferServer({{"Security", SettingItem::number(security)}});
}

// The DER form of a certificate's public key.
std::string publicKeyBytes(X509* certificate) {
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself and returns its length, negative on
    // failure; a failure yields an empty string.
    const int length = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
    std::string bytes(reinterpret_cast<const char*>(der), length > 0 ? length : 0);
    OPENSSL_free(der);
    return bytes;
}

using CertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;

CertificatePtr certificateOf(std::uint16_t port) {
    TlsTestStream control;
    // EXPECT rather than ASSERT, since gtest's fatal assertions only compile in functions
    // returning void; a failure still yields a null pointer, which callers assert on.
    EXPECT_TRUE(greetedStream(control, port, false));
    EXPECT_EQ(control.command("AUTH SSL").code, 234);
    EXPECT_TRUE(control.startTls());
    // The connection closes on return; the certificate stays valid through its own reference.
    return CertificatePtr(control.peerCertificate(), X509_free);
}

} // namespace

TEST(SessionTlsAuth, AnswersAuthByModeAndArgument) {
    struct Case {
        const char* argument;
        bool accepted; // in mode 1 only; every other mode refuses every argument
    };
    const std::vector<Case> cases = {{"SSL", true}, {"ssl", true}, {"TLS", false}, {"tls", false}};
    // Three modes times four arguments: twelve fresh connections, all to the same server per mode.
    for (const int security : {0, 1, 2}) {
        TransferServer server = serverWithSecurity(security);
        ASSERT_TRUE(server.start());
        for (const Case& c : cases) {
            SCOPED_TRACE("Security " + std::to_string(security) + ", AUTH " + c.argument);
            TlsTestStream control;
            // In mode 2 the control connection is already TLS, so the refusal and the USER reply
            // arrive encrypted.
            ASSERT_TRUE(greetedStream(control, server.port(), security == 2));
            const FtpReply auth = control.command(std::string("AUTH ") + c.argument);
            // Only mode 1 with the SSL argument, in either case, is accepted; TLS is refused in
            // every mode.
            if (!(c.accepted && security == 1)) {
                EXPECT_EQ(auth.last(), "502 Command not implemented.");
                EXPECT_EQ(control.command("USER anna").code, 331); // still plain text
                continue;
            }
            ASSERT_EQ(auth.last(), "234 AUTH command OK. Initializing SSL connection.");
            ASSERT_TRUE(control.startTls());
            EXPECT_EQ(control.command("USER anna").code, 331);
            EXPECT_EQ(control.command("PASS pw").last(), "230 Logged on");
            EXPECT_EQ(control.command("PWD").last(), "257 \"/\" is current directory.");
            // A second AUTH on a secured connection is refused, inside TLS.
            EXPECT_EQ(control.command("AUTH SSL").last(), "502 Command not implemented.");
        }
    }
}

TEST(SessionTlsAuth, PlainCommandsSentBehindAuthAreNotRun) {
    TransferServer server = serverWithSecurity(1);
    ASSERT_TRUE(server.start());
    TlsTestStream control;
    ASSERT_TRUE(greetedStream(control, server.port(), false));
    // Whatever follows AUTH in the same plain write must not count as protected input.
    ASSERT_TRUE(control.send("AUTH SSL\r\nUSER anna\r\nPASS pw\r\n"));
    ASSERT_EQ(control.readReply().code, 234);
    ASSERT_TRUE(control.startTls());
    EXPECT_EQ(control.command("PWD").last(), "530 Please log in with USER and PASS first.");
}

TEST(SessionTlsImplicit, PlainClientGetsNothingAndTlsClientIsServedEncrypted) {
    TransferServer server = serverWithSecurity(2);
    const std::string blob = patternBytes(100000, 3);
    writeFile(server.file("blob.bin"), blob);
    ASSERT_TRUE(server.start());

    {
        // The inner block closes this connection before the TLS client connects.
        TlsTestStream plain = TlsTestStream::connectTo(server.port());
        ASSERT_TRUE(plain.isOpen());
        // The server waits for a ClientHello, so no greeting comes in plain text.
        EXPECT_TRUE(plain.silentFor(1s)) << "a plain client must not see a greeting";
    }

    TlsTestStream control;
    ASSERT_TRUE(greetedStream(control, server.port(), true));
    EXPECT_EQ(control.command("USER anna").code, 331);
    ASSERT_EQ(control.command("PASS pw").last(), "230 Logged on");
    // No PROT: the data connections are protected from the start.
    const TransferResult listing = tlsTransfer(control, DataMode::Passive, true, "LIST");
    EXPECT_EQ(listing.error, "");
    EXPECT_NE(listing.data.find(" blob.bin\r\n"), std::string::npos) << listing.data;
    EXPECT_EQ(listing.closing.last(), kTransferOk);
    const TransferResult retr = tlsTransfer(control, DataMode::Passive, true, "RETR blob.bin");
    EXPECT_EQ(retr.error, "");
    EXPECT_TRUE(sameBytes(retr.data, blob));
    EXPECT_EQ(retr.closing.last(), kTransferOk);
}

TEST(SessionTlsData, TransfersFollowProtectionLevelByteExact) {
    TransferServer server = serverWithSecurity(1);
    const std::string blob = patternBytes(300000, 5);
    writeFile(server.file("blob.bin"), blob);
    ASSERT_TRUE(server.start());

    struct Case {
        const char* name;
        bool auth; // AUTH SSL before login
        const char* prot;
        bool tlsData; // what the data connection must carry
        DataMode mode;
    };
    const std::vector<Case> cases = {
        {"PROT P after AUTH, passive", true, "P", true, DataMode::Passive},
        {"PROT P after AUTH, active", true, "P", true, DataMode::Active},
        {"PROT C after AUTH", true, "C", false, DataMode::Passive},
        {"no PROT after AUTH", true, nullptr, false, DataMode::Passive},
        {"PROT P without AUTH", false, "P", true, DataMode::Passive},
    };
    // Gives each case its own upload file name and pattern seed, up1.bin to up5.bin.
    int uploads = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestStream control;
        // Each case logs in on a fresh control connection to the same server.
        ASSERT_TRUE(c.auth ? securedLogin(control, server.port())
                           : plainLogin(control, server.port()));
        if (c.prot != nullptr) {
            // PBSZ 0 is sent before PROT, as protection-level changes expect.
            EXPECT_EQ(control.command("PBSZ 0").code, 200);
            EXPECT_EQ(control.command(std::string("PROT ") + c.prot).code, 200);
        }
        const TransferResult listing = tlsTransfer(control, c.mode, c.tlsData, "LIST");
        EXPECT_EQ(listing.error, "");
        EXPECT_EQ(listing.opening.last(), listingOpening(c.mode));
        EXPECT_NE(listing.data.find(" blob.bin\r\n"), std::string::npos) << listing.data;
        EXPECT_EQ(listing.closing.last(), kTransferOk);

        const TransferResult retr = tlsTransfer(control, c.mode, c.tlsData, "RETR blob.bin");
        EXPECT_EQ(retr.error, "");
        EXPECT_EQ(retr.opening.last(), downloadOpening(c.mode, "blob.bin", blob.size()));
        EXPECT_TRUE(sameBytes(retr.data, blob));
        EXPECT_EQ(retr.closing.last(), kTransferOk);

        const std::string name = "up" + std::to_string(++uploads) + ".bin";
        const std::string sent = patternBytes(250000, static_cast<std::uint32_t>(uploads));
        // The same mode and protection as the listing; the stored file is then compared byte by
        // byte on the server side.
        const TransferResult stor = tlsTransfer(control, c.mode, c.tlsData, "STOR " + name, sent);
        EXPECT_EQ(stor.error, "");
        EXPECT_EQ(stor.closing.last(), kTransferOk);
        EXPECT_TRUE(sameBytes(readFile(server.file(name)), sent));

        // The control connection is still in order after the transfers.
        EXPECT_EQ(control.command("NOOP").last(), "200 OK");
    }
}

// A data connection that offers its control connection's session gets it resumed (no full
// handshake); one that offers none, or a session the server does not know, still gets a full
// handshake; either way the bytes arrive exactly.
TEST(SessionTlsData, DataConnectionsResumeTheControlSession) {
    TransferServer server = serverWithSecurity(1);
    const std::string blob = patternBytes(200000, 21);
    writeFile(server.file("blob.bin"), blob);
    ASSERT_TRUE(server.start());
    using SessionPtr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

    // A session of another server: known to the client, not to ours.
    SessionPtr foreign(nullptr, SSL_SESSION_free);
    {
        TransferServer other = serverWithSecurity(1);
        ASSERT_TRUE(other.start());
        TlsTestStream control;
        ASSERT_TRUE(securedLogin(control, other.port()));
        foreign.reset(control.session());
        ASSERT_NE(foreign, nullptr);
    }

    enum class Offer { ControlSession, Nothing, Foreign };
    struct Case {
        const char* name;
        int maxVersion; // 0: the newest both sides have
        Offer offer;
        bool resumed;
    };
    const std::vector<Case> cases = {
        {"TLS 1.3, control session", 0, Offer::ControlSession, true},
        {"TLS 1.2, control session", TLS1_2_VERSION, Offer::ControlSession, true},
        {"TLS 1.3, no session", 0, Offer::Nothing, false},
        {"TLS 1.3, unknown session", 0, Offer::Foreign, false},
    };
    int uploads = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestStream control;
        // The cap also bounds the control session's version, and tlsTransfer copies that version
        // to the data handshake.
        ASSERT_TRUE(securedLogin(control, server.port(), c.maxVersion));
        ASSERT_EQ(control.command("PROT P").code, 200);
        SessionPtr own(control.session(), SSL_SESSION_free); // a ticket came with the replies
        ASSERT_NE(own, nullptr);
        // own lives until the end of the case and foreign until the end of the test, so the
        // offered pointer stays valid through every transfer.
        SSL_SESSION* offer = c.offer == Offer::ControlSession ? own.get()
                             : c.offer == Offer::Foreign      ? foreign.get()
                                                              : nullptr;
        // Four data connections per case, all offering the same session: download and upload in
        // both modes.
        for (const DataMode mode : {DataMode::Passive, DataMode::Active}) {
            // Preset to the opposite of the expectation, so the check fails if tlsTransfer never
            // reached the handshake.
            bool resumed = !c.resumed;
            const TransferResult retr =
                tlsTransfer(control, mode, true, "RETR blob.bin", std::nullopt, offer, &resumed);
            EXPECT_EQ(retr.error, "");
            EXPECT_EQ(resumed, c.resumed) << "download";
            EXPECT_TRUE(sameBytes(retr.data, blob));
            EXPECT_EQ(retr.closing.last(), kTransferOk);

            const std::string name = "resume" + std::to_string(++uploads) + ".bin";
            const std::string sent = patternBytes(150000, static_cast<std::uint32_t>(uploads));
            resumed = !c.resumed;
            const TransferResult stor =
                tlsTransfer(control, mode, true, "STOR " + name, sent, offer, &resumed);
            EXPECT_EQ(stor.error, "");
            EXPECT_EQ(resumed, c.resumed) << "upload";
            EXPECT_EQ(stor.closing.last(), kTransferOk);
            EXPECT_TRUE(sameBytes(readFile(server.file(name)), sent));
        }
        EXPECT_EQ(control.command("NOOP").last(), "200 OK");
    }
}

TEST(SessionTlsData, StalledDataHandshakeLeavesOtherConnectionsWorking) {
    TransferServer server = serverWithSecurity(1);
    const std::string blob = patternBytes(50000, 9);
    writeFile(server.file("blob.bin"), blob);
    ASSERT_TRUE(server.start());

    TlsTestStream stalled;
    ASSERT_TRUE(securedLogin(stalled, server.port()));
    ASSERT_EQ(stalled.command("PROT P").code, 200);
    auto setup = prepareData(stalled, DataMode::Passive);
    ASSERT_TRUE(setup);
    // The 150 reply means the server has opened the transfer and now expects a data handshake.
    ASSERT_EQ(stalled.command("RETR blob.bin").code, 150);
    TlsTestStream stalledData = setup->take();
    // The connection is made but no ClientHello is sent.
    ASSERT_TRUE(stalledData.isOpen());
    // The server now waits for a handshake on stalledData that never comes.

    TlsTestStream other;
    // A second session must log in, set PROT and transfer while the first transfer is stuck.
    ASSERT_TRUE(securedLogin(other, server.port()));
    ASSERT_EQ(other.command("PROT P").code, 200);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(other.command("NOOP").last(), "200 OK");
    }
    const TransferResult retr = tlsTransfer(other, DataMode::Passive, true, "RETR blob.bin");
    EXPECT_TRUE(sameBytes(retr.data, blob));
    EXPECT_EQ(retr.closing.last(), kTransferOk);

    // Giving up the stalled data connection ends its transfer; the session goes on.
    stalledData.close();
    // Closing without a close notification ends the stalled handshake; the server answers on the
    // first control connection with its abort reply.
    EXPECT_EQ(stalled.readReply().last(), kAborted);
    EXPECT_EQ(stalled.command("NOOP").last(), "200 OK");
}

TEST(SessionTlsCertificate, DefaultSubjectSerialValidityAndFreshKeyPerStart) {
    TransferServer server = serverWithSecurity(1);
    ASSERT_TRUE(server.start());
    const std::time_t started = std::time(nullptr);
    const CertificatePtr first = certificateOf(server.port());
    ASSERT_NE(first, nullptr);

    // Eight bytes hold the two-letter country and its terminator.
    char country[8] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(first.get()), NID_countryName, country,
                              sizeof country);
    EXPECT_STREQ(country, "Un");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(first.get()), X509_get_issuer_name(first.get())),
              0);
    // ASN1_INTEGER_get reads the serial as a long; 0 is the expected value.
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(first.get())), 0);
    int days = -1;
    int seconds = -1;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(first.get()),
                             X509_get0_notAfter(first.get())),
              1);
    // Exactly 365 days with no extra seconds between notBefore and notAfter.
    EXPECT_EQ(days, 365);
    EXPECT_EQ(seconds, 0);
    // Made at this start, not earlier.
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(first.get()), nullptr), -1);
    // 60 seconds of slack allow for a notBefore set slightly before the test read the clock; 1
    // means notBefore is later than that.
    const std::time_t before = started - 60;
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(first.get()), const_cast<std::time_t*>(&before)),
              1);

    // Restarts the same daemon; the second certificate is fetched from the port the server reports
    // after the restart.
    ASSERT_EQ(server.daemon().stop(), 0);
    ASSERT_TRUE(server.daemon().start());
    const CertificatePtr second = certificateOf(server.port());
    ASSERT_NE(second, nullptr);
    // Different DER public keys show a new key pair is made at each start, not reused.
    EXPECT_NE(publicKeyBytes(first.get()), publicKeyBytes(second.get()));
}

namespace {

struct RunResult {
    // Empty when the child did not exit within the limit.
    std::optional<int> status;
    std::string output;
};

// Runs a program to its end, bounded in time (killed when it does not end).
RunResult run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds limit) {
    ChildProcess child(program, args);
    RunResult result;
    result.status = child.waitForExit(limit);
    result.output = child.output();
    return result;
}

std::string url(const char* scheme, std::uint16_t port, const std::string& path) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/" + path;
}

} // namespace

// Active mode with TLS is checked with lftp.
TEST(ClientsTls, CurlExplicitAndImplicitTransfersAreByteExact) {
    struct Case {
        int security;
        const char* scheme;
        std::vector<std::string> flags;
        bool upload;
    };
    const std::vector<Case> cases = {
        {1, "ftp", {"--ssl-reqd"}, true},
        {2, "ftps", {}, false},
    };
    const std::string blob = patternBytes(400000, 11);
    const std::string sent = patternBytes(180000, 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + ", Security " + std::to_string(c.security));
        TransferServer server = serverWithSecurity(c.security);
        writeFile(server.file("blob.bin"), blob);
        ASSERT_TRUE(server.start());
        TempDir local;
        writeFile(local.file("up.bin"), sent);
        // -k skips verification of the self-signed certificate, and --max-time 20 lets curl end
        // itself before the 30-second kill. EXPECT inside the lambda keeps later steps running
        // after a failure.
        const auto curl = [&](std::vector<std::string> args) {
            std::vector<std::string> all = {"-sS", "-k", "--max-time", "20", "-u", "anna:pw"};
            all.insert(all.end(), c.flags.begin(), c.flags.end());
            all.insert(all.end(), args.begin(), args.end());
            const RunResult result = run("/usr/bin/curl", all, 30s);
            EXPECT_EQ(result.status, 0) << result.output;
        };

        curl({url(c.scheme, server.port(), ""), "-o", local.file("list")});
        EXPECT_NE(readFile(local.file("list")).find(" blob.bin"), std::string::npos);
        curl({url(c.scheme, server.port(), "blob.bin"), "-o", local.file("blob.bin")});
        EXPECT_TRUE(sameBytes(readFile(local.file("blob.bin")), blob));
        if (c.upload) {
            curl({"-T", local.file("up.bin"), url(c.scheme, server.port(), "up.bin")});
            EXPECT_TRUE(sameBytes(readFile(server.file("up.bin")), sent));
        }
    }
}

TEST(ClientsTls, LftpActiveModeDownloadIsByteExact) {
    TransferServer server = serverWithSecurity(1);
    const std::string blob = patternBytes(500000, 13);
    writeFile(server.file("blob.bin"), blob);
    ASSERT_TRUE(server.start());
    TempDir local;
    // Forces TLS on control and data, skips certificate checks, uses active mode and one retry,
    // and cmd:fail-exit makes a failed get end lftp with a non-zero status.
    const std::string script =
        "set ftp:ssl-force true; set ftp:ssl-protect-data true; "
        "set ssl:verify-certificate no; set ftp:passive-mode off; set net:max-retries 1; "
        "set net:timeout 10; set cmd:fail-exit yes; get blob.bin -o " +
        local.file("blob.bin") + "; bye";
    const RunResult result =
        run("/usr/bin/lftp",
            {"-u", "anna,pw", "-p", std::to_string(server.port()), "-e", script, "127.0.0.1"}, 60s);
    // A null status means lftp was killed at the 60-second limit, which also fails here.
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(sameBytes(readFile(local.file("blob.bin")), blob));
}
