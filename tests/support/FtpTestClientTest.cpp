// The test client and the daemon fixture against scripted peers on the loopback interface.

#include "tests/support/FtpTestClient.h"

#include "tests/support/DaemonFixture.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

// Every wait of the scripted peers is bounded by this.
constexpr auto peerTimeout = 5s;

bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Port 0 lets bind pick a free ephemeral port; both the port and the address are converted to
// network byte order here.
sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds to port 0 and reads the chosen port back with getsockname into the out-parameter. On any
// failure it records a nonfatal test failure and returns -1, leaving port unchanged.
int listenLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    sockaddr_in bound{};
    // The checks short-circuit in order, so getsockname runs only once the socket is bound and
    // listening.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        ADD_FAILURE() << "cannot listen on the loopback interface";
        return -1;
    }
    port = ntohs(bound.sin_port);
    return fd;
}

// Bounded by the timeout, so a script whose client never connects ends instead of blocking in
// accept. Returns -1 when nothing arrives in time.
int acceptWithin(int listener, std::chrono::milliseconds timeout) {
    return readable(listener, timeout) ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
}

int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(port);
    // A refused connect closes the socket and returns -1.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return instead of SIGPIPE, and the loop then stops without
        // reporting it.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Ends on an orderly close (recv returns 0), on an error, or after peerTimeout of silence. The
// silence case returns what came so far, so a caller cannot tell it from a close.
std::string readToEnd(int fd) {
    std::string bytes;
    char chunk[65536];
    while (readable(fd, peerTimeout)) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

// The server side of one control connection, driven by a test's script.
class FakePeer {
public:
    explicit FakePeer(int fd) : fd_(fd) {}
    // Closing in the destructor means that when a script returns, the client sees the connection
    // end.
    ~FakePeer() { close(); }

    void send(std::string_view bytes) { writeAll(fd_, bytes); }
    // The next line without its CR LF; "" when the client closed or stayed silent.
    std::string readLine() {
        for (;;) {
            // Only CR LF ends a line, and the bytes after it stay in pending_ for the next call.
            // For example, with pending_ holding "200 a\nb\r\nc", this returns "200 a\nb" and
            // keeps "c".
            const auto end = pending_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 2);
                return line;
            }
            char chunk[4096];
            // Silence for peerTimeout is treated like a close: it returns "" while any partial
            // line stays in pending_.
            const ssize_t n = readable(fd_, peerTimeout) ? ::recv(fd_, chunk, sizeof chunk, 0) : 0;
            if (n <= 0) {
                return {};
            }
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Everything until the client closes.
    std::string readToEnd() { return pending_ + ::readToEnd(fd_); }
    // Setting fd_ to -1 makes a later close or the destructor do nothing.
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Closes with a reset instead of an orderly end of stream.
    void reset() {
        // SO_LINGER on with a zero timeout makes close drop any unsent data and send an RST to the
        // client.
        const linger abortive{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        close();
    }

private:
    int fd_;
    // Bytes received but not yet returned as a line; readToEnd puts them in front of what it
    // reads.
    std::string pending_;
};

// A loopback listener that takes one connection and runs the script on it in a thread.
class FakeServer {
public:
    // The listener is bound and port_ is set before the constructor returns, so a client can
    // connect right after construction. The script runs in its own thread.
    explicit FakeServer(std::function<void(FakePeer&)> script) {
        listener_ = listenLoopback(port_);
        // The thread reads listener_ through this, so the object must outlive it; the destructor
        // joins before anything is torn down.
        thread_ = std::thread([this, script = std::move(script)] {
            // If no client connects within peerTimeout, the script never runs.
            const int fd = acceptWithin(listener_, peerTimeout);
            if (fd >= 0) {
                FakePeer peer(fd);
                script(peer);
            }
        });
    }
    // Joins before closing the listener so the thread never polls a closed descriptor.
    ~FakeServer() {
        join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // Tests call this before reading values the script wrote, such as received bytes, so those
    // reads happen after the thread has finished. The destructor's second call then does nothing.
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Sets the variable that makes the executable act as a stand-in daemon, for one scope.
class FakeDaemonMode {
public:
    // Overwrites any earlier value, and the destructor removes the variable rather than restoring
    // a previous one. Copying is deleted so the variable is unset only once.
    explicit FakeDaemonMode(const char* mode) { ::setenv("TARVIK_FAKE_DAEMON", mode, 1); }
    ~FakeDaemonMode() { ::unsetenv("TARVIK_FAKE_DAEMON"); }
    FakeDaemonMode(const FakeDaemonMode&) = delete;
    FakeDaemonMode& operator=(const FakeDaemonMode&) = delete;
};

// One reply the client should return. The code is 0 when the first line has no code, and complete
// is false when the connection closed before the closing line.
struct ExpectedReply {
    int code;
    std::vector<std::string> lines;
    bool complete;
};

} // namespace

TEST(FtpTestClient, ReadsRepliesAsTheServerFramesThem) {
    struct Case {
        const char* name;
        std::vector<std::string> writes; // separate TCP writes, a short pause between them
        bool closeAfterWrites;
        std::vector<ExpectedReply> replies;
    };
    // In a multi-line reply only a line with the opening code followed by a space ends it. So "200
    // inner" and "226-Quota" stay body lines of the 226 reply.
    const Case cases[] = {
        {"single line", {"220 Welcome\r\n"}, false, {{220, {"220 Welcome"}, true}}},
        {"multi-line with uncoded lines",
         {"211-Extension supported\r\nAUTH SSL\r\nPBSZ\r\n211 End\r\n"},
         false,
         {{211, {"211-Extension supported", "AUTH SSL", "PBSZ", "211 End"}, true}}},
        {"multi-line ends only with its own code",
         {"226-Ratio 1:1\r\n200 inner\r\n226-Quota\r\n226 Transfer ok\r\n"},
         false,
         {{226, {"226-Ratio 1:1", "200 inner", "226-Quota", "226 Transfer ok"}, true}}},
        {"split across writes, also between CR and LF",
         {"22", "0 Hel", "lo\r", "\n"},
         false,
         {{220, {"220 Hello"}, true}}},
        {"multi-line split across writes",
         {"220-Bye\r\n22", "0 Tarvik\r\n"},
         false,
         {{220, {"220-Bye", "220 Tarvik"}, true}}},
        {"two replies in one write",
         {"200 OK\r\n257 \"/\" is current directory.\r\n"},
         false,
         {{200, {"200 OK"}, true}, {257, {"257 \"/\" is current directory."}, true}}},
        {"a lone LF does not end a line", {"200 a\nb\r\n"}, false, {{200, {"200 a\nb"}, true}}},
        {"a line without a code", {"hello\r\n"}, false, {{0, {"hello"}, true}}},
        {"close inside a multi-line reply",
         {"220-Bye.\r\n220-See you\r\n"},
         true,
         {{220, {"220-Bye.", "220-See you"}, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script captures c by reference, which holds because the server is joined at the end
        // of each iteration.
        FakeServer server([&](FakePeer& peer) {
            for (std::size_t i = 0; i < c.writes.size(); ++i) {
                if (i > 0) {
                    // The pause makes each write likely to arrive on its own, so the client must
                    // join partial reads, even a CR and its LF.
                    std::this_thread::sleep_for(30ms);
                }
                peer.send(c.writes[i]);
            }
            if (!c.closeAfterWrites) {
                // Holds the connection open until the client sends DONE. That way the leftover
                // check below sees silence rather than a close.
                peer.readLine(); // until the client has read everything
            }
        });
        FtpTestClient client(2s);
        ASSERT_TRUE(client.connect(server.port())) << client.lastError();
        for (const ExpectedReply& expected : c.replies) {
            const FtpReply reply = client.readReply();
            EXPECT_EQ(reply.code, expected.code) << ::testing::PrintToString(reply);
            EXPECT_EQ(reply.lines, expected.lines);
            EXPECT_EQ(reply.complete, expected.complete) << reply.error;
            // lastReply must mirror the reply just returned.
            EXPECT_EQ(client.lastReply().lines, expected.lines);
        }
        if (c.closeAfterWrites) {
            EXPECT_TRUE(client.waitForClose());
        } else {
            // No bytes may remain after the expected replies. For example, nothing of the 226
            // reply may be left unconsumed.
            EXPECT_TRUE(client.expectNoDataWithin(20ms)) << "bytes left over";
            client.sendLine("DONE");
        }
    }
}

TEST(FtpTestClient, EveryReadIsBoundedByTheTimeout) {
    // A partial line and then silence: the reply never completes.
    FakeServer server([](FakePeer& peer) {
        // Without CR LF the client can never finish this line.
        peer.send("220 no line end");
        // Keeps the connection open, so the client's timeout, not a close, ends the read.
        peer.readLine();
    });
    FtpTestClient client(150ms);
    ASSERT_TRUE(client.connect(server.port()));
    const auto started = std::chrono::steady_clock::now();
    const FtpReply reply = client.readReply();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(reply.code, 0);
    EXPECT_TRUE(reply.lines.empty());
    EXPECT_FALSE(reply.complete);
    // The error must quote the partial bytes received.
    EXPECT_NE(reply.error.find("220 no line end"), std::string::npos) << reply.error;
    // The read must wait at least the configured 150ms and give up well before peerTimeout.
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 2s);

    // The unterminated bytes stay buffered: a second read times out too, and expectNoDataWithin
    // counts them as data.
    EXPECT_FALSE(client.readLine());
    EXPECT_FALSE(client.expectNoDataWithin(10ms)) << "unread bytes count as data";
    // The peer is still open, so no close is reported.
    EXPECT_FALSE(client.waitForClose(50ms));
    // Releases the script's readLine so the server thread can end.
    client.sendLine("DONE");
}

TEST(FtpTestClient, ExpectNoDataSeesLateBytesAndCloses) {
    // The peer stays silent first, then answers, then closes.
    FakeServer server([](FakePeer& peer) {
        // The server stays silent until the client sends a line.
        peer.readLine();
        peer.send("200 late\r\n");
        peer.readLine();
        peer.close();
    });
    FtpTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_TRUE(client.expectNoDataWithin(100ms));
    client.sendLine("GO");
    // The late reply arrives within the window, so the check fails.
    EXPECT_FALSE(client.expectNoDataWithin(2s));
    EXPECT_EQ(client.readReply().last(), "200 late");
    client.sendLine("CLOSE");
    // After CLOSE the script closes the connection, and expectNoDataWithin must report that as an
    // event, not as silence.
    EXPECT_FALSE(client.expectNoDataWithin(2s)) << "a close is not silence";
    EXPECT_TRUE(client.peerClosed());
}

TEST(FtpTestClient, WaitForCloseReportsTheCloseAndKeepsWhatCameBefore) {
    for (const bool withReset : {false, true}) {
        SCOPED_TRACE(withReset ? "reset" : "end of stream");
        FakeServer server([&](FakePeer& peer) {
            if (withReset) {
                // The reset comes before anything is sent.
                peer.reset();
                return;
            }
            peer.send("421 Too many users\r\n");
            peer.close();
        });
        FtpTestClient client;
        if (!client.connect(server.port())) {
            // A reset can beat the client's own check of its connect; that is a close too.
            ASSERT_TRUE(withReset) << client.lastError();
            continue;
        }
        // Both an orderly end and a reset must count as a close.
        EXPECT_TRUE(client.waitForClose(2s));
        if (withReset) {
            EXPECT_EQ(client.bytesBeforeClose(), "");
            EXPECT_EQ(client.readReply().code, 0);
        } else {
            // The bytes that came before the close are kept exactly, CR LF included, and can still
            // be read as a reply.
            EXPECT_EQ(client.bytesBeforeClose(), "421 Too many users\r\n");
            EXPECT_EQ(client.readReply().last(), "421 Too many users");
        }
        // Once the buffered bytes are used up, a further read fails with an error mentioning the
        // close.
        const FtpReply afterClose = client.readReply();
        EXPECT_EQ(afterClose.code, 0);
        EXPECT_NE(afterClose.error.find("closed"), std::string::npos) << afterClose.error;
    }
}

TEST(FtpTestClient, SendsLinesAndRawBytesUnchanged) {
    std::string received;
    // Collects everything until the client closes.
    FakeServer server([&](FakePeer& peer) { received = peer.readToEnd(); });
    FtpTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_TRUE(client.sendLine("NOOP"));
    EXPECT_TRUE(client.sendRaw("NO"));
    EXPECT_TRUE(client.sendRaw("OP\n"));
    // The explicit length keeps the embedded NUL, which a plain literal would cut off.
    EXPECT_TRUE(client.sendRaw(std::string("\r\n\0\xff", 4)));
    // Closing ends the script's readToEnd; join makes received complete before it is compared.
    client.close();
    server.join();
    // 15 bytes: "NOOP\r\n" (6), then the two raw parts joined as "NOOP\n" (5), then CR LF NUL 0xFF
    // (4). sendLine adds CR LF, while sendRaw adds nothing.
    EXPECT_EQ(received, std::string("NOOP\r\nNOOP\n\r\n\0\xff", 15));
}

TEST(FtpTestClient, LoginSendsThePasswordOnlyAfter331) {
    struct Case {
        const char* userReply;
        const char* passReply;
        std::vector<std::string> expectedLines; // what the server receives
        std::string finalReply;
    };
    // The space in the password must reach the server unchanged. In the third case a reply other
    // than 331 to USER means PASS must never be sent.
    const Case cases[] = {
        {"331 Password required for anna",
         "230 Logged on",
         {"USER Anna", "PASS se cret"},
         "230 Logged on"},
        {"331 Password required for anna",
         "530 Login or password incorrect.",
         {"USER Anna", "PASS se cret"},
         "530 Login or password incorrect."},
        {"421 Refusing connection.", nullptr, {"USER Anna"}, "421 Refusing connection."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userReply);
        std::vector<std::string> lines;
        FakeServer server([&](FakePeer& peer) {
            lines.push_back(peer.readLine());
            peer.send(std::string(c.userReply) + "\r\n");
            // With a null passReply the script reads no second line.
            if (c.passReply) {
                lines.push_back(peer.readLine());
                peer.send(std::string(c.passReply) + "\r\n");
            }
            // Anything more the client sends before closing becomes an extra entry and fails the
            // comparison.
            const std::string rest = peer.readToEnd();
            if (!rest.empty()) {
                lines.push_back(rest);
            }
        });
        FtpTestClient client;
        ASSERT_TRUE(client.connect(server.port()));
        EXPECT_EQ(client.login("Anna", "se cret").last(), c.finalReply);
        client.close();
        server.join();
        EXPECT_EQ(lines, c.expectedLines);
    }
}

TEST(FtpTestClient, MovesDataInPassiveAndActiveMode) {
    std::string payload;
    // The payload exceeds 300000 bytes, more than one 65536-byte chunk, so a transfer spans many
    // reads. A CR LF follows every seventh number (after 0, 7, 14, ...), so line ends must pass
    // through unchanged.
    for (int i = 0; payload.size() < 300000; ++i) {
        payload += std::to_string(i) + (i % 7 == 0 ? "\r\n" : " ");
    }
    for (const bool passive : {true, false}) {
        for (const bool download : {true, false}) {
            SCOPED_TRACE(std::string(passive ? "passive " : "active ") +
                         (download ? "download" : "upload"));
            std::string uploaded;
            std::string modeLine;
            FakeServer server([&](FakePeer& peer) {
                modeLine = peer.readLine();
                int data = -1;
                int dataListener = -1;
                if (passive) {
                    std::uint16_t port = 0;
                    dataListener = listenLoopback(port);
                    // The port travels as two bytes: port 40000 is sent as 156,64, since
                    // 156*256+64 = 40000.
                    peer.send("227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) +
                              "," + std::to_string(port % 256) + ")\r\n");
                } else {
                    peer.send("200 Port command successful\r\n");
                }
                // The data connection is made only after the transfer command arrives.
                peer.readLine(); // the transfer command
                if (passive) {
                    data = acceptWithin(dataListener, peerTimeout);
                    ::close(dataListener);
                } else if (const auto address = parsePassiveReply("(" + modeLine.substr(5) + ")")) {
                    data = connectLoopback(address->port);
                }
                // 150 goes out before the data moves, and 226 only after the data socket is
                // closed.
                peer.send("150 Data connection accepted; transfer starting.\r\n");
                if (download) {
                    writeAll(data, payload);
                } else {
                    uploaded = readToEnd(data);
                }
                ::close(data);
                peer.send("226 Transfer ok\r\n");
                // Waits until the client closes or stays silent.
                peer.readLine();
            });
            FtpTestClient client;
            ASSERT_TRUE(client.connect(server.port()));
            auto data = passive ? client.openPassive() : client.openActive();
            ASSERT_TRUE(data) << client.lastError();
            EXPECT_EQ(client.command(download ? "RETR a.txt" : "STOR a.txt").code, 150);
            if (download) {
                const auto bytes = client.readAllData(*data);
                ASSERT_TRUE(bytes) << client.lastError();
                EXPECT_EQ(bytes->size(), payload.size());
                EXPECT_TRUE(*bytes == payload);
            } else {
                EXPECT_TRUE(client.sendAllData(*data, payload)) << client.lastError();
            }
            // After a full transfer, both helpers must leave the data connection closed.
            EXPECT_FALSE(data->isOpen());
            EXPECT_EQ(client.readReply().last(), "226 Transfer ok");
            client.close();
            server.join();
            if (passive) {
                EXPECT_EQ(modeLine, "PASV");
            } else {
                // The PORT line must carry the client's listening port, split into high and low
                // byte the same way.
                EXPECT_EQ(modeLine, "PORT 127,0,0,1," + std::to_string(data->port() / 256) + "," +
                                        std::to_string(data->port() % 256));
            }
            if (!download) {
                EXPECT_EQ(uploaded.size(), payload.size());
                EXPECT_TRUE(uploaded == payload);
            }
        }
    }
}

TEST(FtpTestClient, DataHelpersGiveUpOnRefusalsAndSilence) {
    FakeServer server([](FakePeer& peer) {
        peer.readLine();
        peer.send("421 Failed to create socket.\r\n");
        peer.readLine();
        peer.send("530 Please log in with USER and PASS first.\r\n");
        peer.readLine();
        // The 200 reply accepts the PORT command, but the script never connects, leaving the
        // client's listener waiting.
        peer.send("200 Port command successful\r\n"); // but never connects
        peer.readLine();
    });
    FtpTestClient client(200ms);
    ASSERT_TRUE(client.connect(server.port()));
    // A refusal makes openPassive fail while still recording the refusing reply.
    EXPECT_FALSE(client.openPassive());
    EXPECT_EQ(client.lastReply().code, 421);
    EXPECT_FALSE(client.openActive());
    EXPECT_EQ(client.lastReply().code, 530);
    auto data = client.openActive();
    ASSERT_TRUE(data);
    // The listener is still waiting, so both transfer helpers must give up after the 200ms timeout
    // and report failure.
    EXPECT_TRUE(data->isListening());
    EXPECT_FALSE(client.readAllData(*data));
    EXPECT_FALSE(client.sendAllData(*data, "x"));
    client.sendLine("DONE");
}

TEST(FtpTestClient, ParsesPassiveReplies) {
    struct Case {
        const char* line;
        std::optional<std::string> host;
        std::uint16_t port;
    };
    // Host fields are joined with dots without checking that they are numbers, and an empty one is
    // kept as "". Parentheses are required, and a port byte of 256, a negative or empty field,
    // trailing letters, or a missing host field each make parsing fail. For example,
    // (127,0,0,1,4,1) gives 4*256+1 = 1025.
    const Case cases[] = {
        {"227 Entering Passive Mode (127,0,0,1,4,1)", "127.0.0.1", 1025},
        {"227 Entering Passive Mode (10,1,2,3,255,255)", "10.1.2.3", 65535},
        {"227 Entering Passive Mode (ftp,example,org,0,21)", "ftp.example.org", 21},
        {"227 Entering Passive Mode (,0,21)", "", 21},
        {"227 Entering Passive Mode 127,0,0,1,4,1", std::nullopt, 0},
        {"227 Entering Passive Mode (127,0,0,1,256,1)", std::nullopt, 0},
        {"227 Entering Passive Mode (127,0,0,1,4,-1)", std::nullopt, 0},
        {"227 Entering Passive Mode (127,0,0,1,,1)", std::nullopt, 0},
        {"227 Entering Passive Mode (127,0,0,1,4,1x)", std::nullopt, 0},
        {"227 Entering Passive Mode (4,1)", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        const auto address = parsePassiveReply(c.line);
        ASSERT_EQ(address.has_value(), c.host.has_value()) << c.line;
        if (address) {
            EXPECT_EQ(address->host, *c.host) << c.line;
            EXPECT_EQ(address->port, c.port) << c.line;
        }
    }
}

TEST(FtpTestClient, FreeLoopbackPortCanBeBound) {
    const std::uint16_t port = freeLoopbackPort();
    ASSERT_NE(port, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(port);
    // The port must still be free to bind right after it is returned.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// The daemon fixture runs this test executable as a stand-in daemon: it reads the port from
// the settings file, listens, writes a log file and waits for SIGTERM. Skipped in a normal run.
TEST(FakeDaemon, ListensUntilStopped) {
    const char* mode = std::getenv("TARVIK_FAKE_DAEMON");
    // /proc/self/cmdline separates arguments with NUL bytes, so searching for the 7 bytes
    // "--home\0" matches the flag only as a whole argument.
    const std::string arguments = readFile("/proc/self/cmdline");
    const auto homeFlag = arguments.find(std::string("--home\0", 7));
    if (mode == nullptr || homeFlag == std::string::npos) {
        GTEST_SKIP() << "runs only when started by the daemon fixture tests";
    }
    // The value is the next argument, read up to its NUL. It is joined directly with file names
    // below, so it must end with a separator.
    const std::string home = arguments.c_str() + homeFlag + 7;
    if (std::string(mode) == "exit") {
        std::printf("fake daemon cannot bind\n");
        std::fflush(stdout);
        // _Exit skips gtest's teardown and result output, so the process ends with status 1 and
        // only the line above on stdout.
        std::_Exit(1);
    }
    const std::string settings = readFile(home + "TarvikServer.xml");
    const std::string portItem = "<Item name=\"Serverport\" type=\"numeric\">";
    const auto portAt = settings.find(portItem);
    ASSERT_NE(portAt, std::string::npos);
    // atoi reads the digits up to "</Item>".
    const int port = std::atoi(settings.c_str() + portAt + portItem.size());

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    // SIGTERM is blocked before the socket starts listening. A stop that arrives once the fixture
    // sees the daemon ready then stays pending for sigwait instead of killing the process.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 5), 0);
    ::mkdir((home + "log").c_str(), 0755);
    writeFile(home + "log/TarvikServer.log", "fake daemon started\n");
    // The fixture waits for this line; the flush pushes it out immediately rather than leaving it
    // in the stdout buffer.
    std::printf("fake daemon listening on %d\n", port);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    // Ends with status 0, which stop is expected to return.
    std::_Exit(0);
}

TEST(DaemonFixture, WritesSettingsStartsUntilListeningAndStops) {
    const FakeDaemonMode mode("listen");
    {
        // The text item contains characters that XML must escape.
        DaemonFixture daemon("/proc/self/exe", {{"Timeout", SettingItem::number(5)},
                                                {"Fixed Ip", SettingItem::text("a<b&c>\"d'")}});
        EXPECT_TRUE(fileExists(daemon.dataDir()));
        // The second round checks that the same fixture can start again after a stop.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first start" : "restart");
            ASSERT_TRUE(daemon.start({"--gtest_filter=FakeDaemon.*"}));
            EXPECT_TRUE(daemon.running());
            // Serverport comes first, then the given items sorted by name rather than in the order
            // passed. Lines end in CR LF, and <, & and > are escaped while quotes stay as they
            // are.
            EXPECT_EQ(readFile(daemon.home() + "TarvikServer.xml"),
                      "<TarvikServer>\r\n<Settings>\r\n"
                      "<Item name=\"Serverport\" type=\"numeric\">" +
                          std::to_string(daemon.port()) +
                          "</Item>\r\n"
                          "<Item name=\"Fixed Ip\" type=\"string\">a&lt;b&amp;c&gt;\"d'</Item>\r\n"
                          "<Item name=\"Timeout\" type=\"numeric\">5</Item>\r\n"
                          "</Settings>\r\n</TarvikServer>\r\n");
            FtpTestClient client;
            EXPECT_TRUE(client.connect(daemon.port())) << client.lastError();
            EXPECT_TRUE(daemon.waitForLine("fake daemon listening on"));
            EXPECT_EQ(daemon.logFileText(), "fake daemon started\n");
            EXPECT_EQ(daemon.stop(), 0);
            EXPECT_FALSE(daemon.running());
        }
    }
}

TEST(DaemonFixture, StartFailsAtOnceWhenTheDaemonEnds) {
    const FakeDaemonMode mode("exit");
    DaemonFixture daemon("/proc/self/exe");
    const auto started = std::chrono::steady_clock::now();
    // start must record a nonfatal failure whose message contains the daemon's output.
    EXPECT_NONFATAL_FAILURE(daemon.start({"--gtest_filter=FakeDaemon.*"}),
                            "fake daemon cannot bind");
    // The early exit must be noticed well before a normal start timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(daemon.exitStatus(), 1);
    EXPECT_FALSE(daemon.running());
}
