// The daemon under hostile load: silent connections, lines that never end, password guessing
// and message floods, with the administrator's view of bans through `ctl`.

#include "accounts/UserDatabase.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonFixture.h"
#include "tests/support/FtpTestClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The loopback address the hostile peers come from; good clients use 127.0.0.1.
const char* const kHostileAddress = "127.0.0.2";

// Holds the exit status, which is empty if ctl did not exit within 20 s, and everything it
// printed.
struct CtlRun {
    std::optional<int> status;
    std::string output;
};

CtlRun ctl(const std::string& home, std::vector<std::string> args) {
    // args is taken by value, so "--home <home> ctl" is put in front of the caller's words on a
    // copy.
    args.insert(args.begin(), {"--home", home, "ctl"});
    ChildProcess client(TARVIK_DAEMON_PATH, args);
    const std::optional<int> status = client.waitForExit(20s);
    return {status, client.output()};
}

void saveAccount(const DaemonFixture& daemon, const std::string& name, const std::string& pw) {
    UserDatabase db(daemon.dataDir());
    CUser user;
    user.name = name;
    user.password = pw;
    db.addOrReplaceAccount(user);
    ASSERT_TRUE(db.saveUsers());
}

// A control connection from a chosen loopback address, read line by line with bounded waits.
class RawPeer {
public:
    RawPeer(const char* source, std::uint16_t port) {
        // The socket is bound to the chosen source address before connecting, so the server sees
        // the connection come from it. The local port stays 0, so the kernel picks one. Any
        // failure closes the socket, and connected() then reports false.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            close();
        }
    }
    ~RawPeer() { close(); }
    // The move constructor lets peers live in a vector. It leaves -1 behind, so only one object
    // ever closes the descriptor.
    RawPeer(RawPeer&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
        other.fd_ = -1;
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    bool send(const std::string& bytes) {
        return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(bytes.size());
    }
    // The next line without CR LF; empty at the end of the stream or after wait.
    std::string readLine(std::chrono::milliseconds wait = 10s) {
        // A complete line already in the buffer is returned first, and the bytes after it stay for
        // the next call. Otherwise the socket is polled for whatever time is left, and the empty
        // result covers time-out, end of stream and error alike.
        const auto deadline = Clock::now() + wait;
        for (;;) {
            if (const auto end = buffer_.find("\r\n"); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (fd_ < 0 || left.count() <= 0 ||
                ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            char chunk[1024];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return {};
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // True when the server closes within wait (pending lines are dropped).
    bool closedWithin(std::chrono::milliseconds wait) {
        // Polls in 50 ms slices and throws away any data that arrives. Only recv returning 0 or an
        // error counts as closed.
        const auto deadline = Clock::now() + wait;
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char chunk[1024];
                if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) {
                    return true;
                }
            }
        }
        return false;
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

void raiseDescriptorLimit() {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit is raised to the hard limit so that the 300 silent sockets plus the daemon's
    // own fit in. The result of setrlimit is not checked.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

} // namespace

TEST(HostileLoad, SilentConnectionsFromOneAddressDoNotShutOthersOut) {
    raiseDescriptorLimit();
    constexpr std::size_t kSilent = 300;
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    saveAccount(daemon, "anna", "pw");
    ASSERT_TRUE(daemon.start());

    std::vector<RawPeer> silent;
    for (std::size_t i = 0; i < kSilent; ++i) {
        silent.emplace_back(kHostileAddress, daemon.port());
        ASSERT_TRUE(silent.back().connected()) << i;
    }
    std::size_t welcomed = 0;
    std::size_t refused = 0;
    for (RawPeer& peer : silent) {
        const std::string first = peer.readLine();
        welcomed += first.rfind("220 ", 0) == 0 ? 1 : 0;
        refused += first == "421 Too many users - please try again later." ? 1 : 0;
        daemon.drainOutput();
    }
    // Of 300 connections from one address, exactly 64 may be greeted and the remaining 236 get
    // 421. 64 is the per-address cap on connections not yet logged in that this test expects.
    EXPECT_EQ(welcomed, 64u);
    EXPECT_EQ(refused, kSilent - 64);
    EXPECT_TRUE(daemon.waitForLine("Refused a connection from 127.0.0.2: 64 connections from "
                                   "this address have not logged in yet"));

    // A client that logs in is served at once, while the silent ones stay connected.
    FtpTestClient client(5s);
    // The clock starts before connecting, so the 2 s limit covers connecting, the greeting and the
    // login.
    const auto start = Clock::now();
    ASSERT_TRUE(client.connect(daemon.port()));
    EXPECT_EQ(client.readReply().code, 220);
    EXPECT_EQ(client.login("anna", "pw").last(), "230 Logged on");
    EXPECT_LT(since(start), 2s);

    // Their places come back when they go.
    silent.clear();
    bool greetedAgain = false;
    // The server may notice the closed sockets only later, so batches of 64 are tried for up to 10
    // s until a whole batch is greeted. Each batch closes when its vector is destroyed at the end
    // of its round.
    for (const auto deadline = Clock::now() + 10s; !greetedAgain && Clock::now() < deadline;) {
        std::vector<RawPeer> batch;
        for (int i = 0; i < 64; ++i) {
            batch.emplace_back(kHostileAddress, daemon.port());
        }
        greetedAgain = true;
        for (RawPeer& peer : batch) {
            greetedAgain = greetedAgain && peer.readLine().rfind("220 ", 0) == 0;
        }
        daemon.drainOutput();
    }
    EXPECT_TRUE(greetedAgain);
}

TEST(HostileLoad, LoggedInConnectionsDoNotCountAgainstTheCap) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH,
                         {{"Max Pending Logins Per Ip", SettingItem::number(2)}});
    saveAccount(daemon, "anna", "pw");
    ASSERT_TRUE(daemon.start());
    std::vector<FtpTestClient> loggedIn(3);
    for (FtpTestClient& client : loggedIn) {
        ASSERT_TRUE(client.connect(daemon.port()));
        ASSERT_EQ(client.readReply().code, 220);
        ASSERT_EQ(client.login("anna", "pw").last(), "230 Logged on");
    }
    // Two may wait for their login from the address; the third is refused.
    std::vector<FtpTestClient> waiting(3);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        ASSERT_TRUE(waiting[i].connect(daemon.port()));
        EXPECT_EQ(waiting[i].readReply().code, i < 2 ? 220 : 421) << i;
    }
}

namespace {

// Sends piece every 300 ms for 3.5 s; true when the server's time-out reply came meanwhile.
bool timesOutWhileSending(RawPeer& peer, const std::string& piece) {
    // Each round sends once, then waits up to 300 ms for a reply and 100 ms for a whole line, so
    // about a dozen sends fit in 3.5 s. A failed send returns false, because by then the
    // connection is gone.
    for (const auto deadline = Clock::now() + 3500ms; Clock::now() < deadline;) {
        if (!peer.send(piece)) {
            return false;
        }
        pollfd p{peer.fd(), POLLIN, 0};
        if (::poll(&p, 1, 300) > 0 &&
            peer.readLine(100ms) == "426 Connection timed out, aborting transfer") {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(HostileLoad, OnlyCompleteLinesKeepAConnectionFromTimingOut) {
    // "Timeout" 0: the idle time-out strikes once a full second passes without activity.
    struct Case {
        const char* name;
        std::string piece; // sent every 300 ms
        bool timedOut;
    };
    // "N" keeps bytes arriving but never ends a line, so with Timeout 0 the connection must time
    // out. NOOP lines must keep it open for the whole 3.5 s.
    for (const Case& c : std::vector<Case>{{"a line that never ends", "N", true},
                                           {"complete lines", "NOOP\r\n", false}}) {
        SCOPED_TRACE(c.name);
        DaemonFixture daemon(TARVIK_DAEMON_PATH, {{"Timeout", SettingItem::number(0)}});
        ASSERT_TRUE(daemon.start());
        RawPeer peer("127.0.0.1", daemon.port());
        ASSERT_EQ(peer.readLine().rfind("220 ", 0), 0u);
        const bool sawTimeOut = timesOutWhileSending(peer, c.piece);
        EXPECT_EQ(sawTimeOut, c.timedOut);
        if (c.timedOut) {
            // After the 426 reply the server must also close the connection within 2 s.
            EXPECT_TRUE(peer.closedWithin(2s));
        }
    }
}

TEST(HostileLoad, AConnectionThatDoesNotLogInIsClosedAtTheLoginTimeoutWhateverItSends) {
    // Idle time-out 5 minutes, login time-out 1 s: complete lines keep only a logged-in
    // connection.
    for (const bool logIn : {false, true}) {
        SCOPED_TRACE(logIn ? "logged in" : "not logged in");
        DaemonFixture daemon(TARVIK_DAEMON_PATH, {{"Timeout", SettingItem::number(5)},
                                                  {"Login Timeout", SettingItem::number(1)}});
        saveAccount(daemon, "anna", "pw");
        ASSERT_TRUE(daemon.start());
        RawPeer peer("127.0.0.1", daemon.port());
        ASSERT_EQ(peer.readLine().rfind("220 ", 0), 0u);
        if (logIn) {
            // Both commands go out in one write, and the two replies are read in order.
            peer.send("USER anna\r\nPASS pw\r\n");
            EXPECT_EQ(peer.readLine(), "331 Password required for anna");
            EXPECT_EQ(peer.readLine().rfind("230 ", 0), 0u);
        }
        const bool sawTimeOut = timesOutWhileSending(peer, "NOOP\r\n");
        // Only the connection that has not logged in may time out; the logged-in one is kept by
        // its NOOP lines.
        EXPECT_EQ(sawTimeOut, !logIn);
        if (!logIn) {
            EXPECT_TRUE(peer.closedWithin(2s));
        }
    }
}

TEST(HostileLoad, WrongPasswordsAreSlowedPerAddressWithoutHoldingOthersUp) {
    constexpr int kTries = 20;
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    saveAccount(daemon, "anna", "pw");
    ASSERT_TRUE(daemon.start());

    // All peers connect before any greeting is read, so the wrong-password attempts overlap
    // instead of running one after another.
    const auto tryAll = [&](const std::string& password) {
        std::vector<RawPeer> peers;
        for (int i = 0; i < kTries; ++i) {
            peers.emplace_back(kHostileAddress, daemon.port());
        }
        for (RawPeer& peer : peers) {
            EXPECT_EQ(peer.readLine().rfind("220 ", 0), 0u);
            peer.send("USER anna\r\nPASS " + password + "\r\n");
        }
        return peers;
    };
    const auto answers = [&](std::vector<RawPeer>& peers, const std::string& expected) {
        for (RawPeer& peer : peers) {
            EXPECT_EQ(peer.readLine(), "331 Password required for anna");
            EXPECT_EQ(peer.readLine(), expected);
        }
    };

    // The clock starts before the peers connect, so wrongTook covers connecting, sending and every
    // delayed answer.
    const auto wrongStart = Clock::now();
    std::vector<RawPeer> wrong = tryAll("guess");
    // Meanwhile another address logs in at once.
    FtpTestClient other(5s);
    const auto otherStart = Clock::now();
    ASSERT_TRUE(other.connect(daemon.port()));
    EXPECT_EQ(other.readReply().code, 220);
    EXPECT_EQ(other.login("anna", "pw").last(), "230 Logged on");
    const auto otherTook = since(otherStart);
    answers(wrong, "530 Login or password incorrect.");
    const auto wrongTook = since(wrongStart);

    // The right password from the same address is not delayed.
    const auto rightStart = Clock::now();
    std::vector<RawPeer> right = tryAll("pw");
    answers(right, "230 Logged on");
    const auto rightTook = since(rightStart);

    // The other address must log in under 1 s while the failures wait. The right password from the
    // banned-free hostile address must not be delayed, although it follows 20 failures. The
    // failures must take more than three times as long as the successes.
    EXPECT_LT(otherTook, 1s);
    EXPECT_GE(wrongTook, 3500ms); // the later failures wait up to 4 s each
    EXPECT_LT(rightTook, 1500ms);
    EXPECT_GT(wrongTook, rightTook * 3);
}

TEST(HostileLoad, RepeatedFailuresBanTheAddressUntilLifted) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH, {{"Auto Ban Failures", SettingItem::number(3)},
                                              {"Auto Ban Window", SettingItem::number(60)},
                                              {"Auto Ban Seconds", SettingItem::number(600)}});
    saveAccount(daemon, "anna", "pw");
    ASSERT_TRUE(daemon.start());
    std::vector<RawPeer> guesses;
    for (int i = 0; i < 3; ++i) {
        guesses.emplace_back(kHostileAddress, daemon.port());
        ASSERT_EQ(guesses.back().readLine().rfind("220 ", 0), 0u);
        guesses.back().send("USER anna\r\nPASS guess\r\n");
    }
    for (RawPeer& peer : guesses) {
        // The first line is the 331 reply to USER; only the answer to PASS is checked.
        peer.readLine();
        EXPECT_EQ(peer.readLine(), "530 Login or password incorrect.");
    }
    EXPECT_TRUE(daemon.waitForLine(
        "127.0.0.2 is banned for 600 seconds after 3 failed logins within 60 seconds."));

    const auto greeting = [&](const char* source) {
        RawPeer peer(source, daemon.port());
        return peer.readLine();
    };
    EXPECT_EQ(greeting(kHostileAddress),
              "421 Access denied, IP address was rejected by the server.");
    EXPECT_EQ(greeting("127.0.0.1").rfind("220 ", 0), 0u);

    const CtlRun bans = ctl(daemon.home(), {"bans"});
    EXPECT_EQ(bans.status, 0);
    // One line: the address and the seconds left of its 600 (the ban began at the third
    // failure, before its delayed answer).
    ASSERT_EQ(bans.output.rfind("127.0.0.2\t", 0), 0u) << bans.output;
    const int left = std::stoi(bans.output.substr(10));
    EXPECT_GT(left, 580);
    EXPECT_LE(left, 600);
    EXPECT_EQ(std::count(bans.output.begin(), bans.output.end(), '\n'), 1) << bans.output;

    EXPECT_EQ(ctl(daemon.home(), {"unban", kHostileAddress}).status, 0);
    // A second unban must fail with 1. After the ban is lifted the address is greeted again, and
    // bans prints nothing.
    const CtlRun again = ctl(daemon.home(), {"unban", kHostileAddress});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("127.0.0.2 is not banned"), std::string::npos) << again.output;
    EXPECT_EQ(greeting(kHostileAddress).rfind("220 ", 0), 0u);
    EXPECT_EQ(ctl(daemon.home(), {"bans"}).output, "");
}

TEST(HostileLoad, AFloodOfSiteMessagesIsCutToAFewPerSecondAndLoggedOnce) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    saveAccount(daemon, "anna", "pw");
    ASSERT_TRUE(daemon.start());
    RawPeer peer("127.0.0.1", daemon.port());
    ASSERT_EQ(peer.readLine().rfind("220 ", 0), 0u);
    // The login and 30 SITE MSG lines go out in one write. Exactly 5 must be sent within the
    // second and 25 refused, and the refusal must be logged only once.
    std::string flood = "USER anna\r\nPASS pw\r\n";
    for (int i = 0; i < 30; ++i) {
        flood += "SITE MSG flood " + std::to_string(i) + "\r\n";
    }
    ASSERT_TRUE(peer.send(flood));
    EXPECT_EQ(peer.readLine(), "331 Password required for anna");
    EXPECT_EQ(peer.readLine(), "230 Logged on");
    int sent = 0;
    int refused = 0;
    for (int i = 0; i < 30; ++i) {
        const std::string reply = peer.readLine();
        sent += reply == "200 Message sent to Administrator." ? 1 : 0;
        refused += reply == "530 Cannot send message." ? 1 : 0;
    }
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(refused, 25);
    EXPECT_TRUE(daemon.waitForLine("SITE MSG refused: more than 5 messages in one second."));

    // Waiting 1.1 s moves past the one-second window, so the next message is accepted again.
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(peer.send("SITE MSG later\r\n"));
    EXPECT_EQ(peer.readLine(), "200 Message sent to Administrator.");
    ASSERT_TRUE(peer.send("QUIT\r\n"));
    EXPECT_TRUE(peer.closedWithin(5s));

    const CtlRun messages = ctl(daemon.home(), {"messages"});
    // ctl lists the 5 flood messages plus the later one, one line each.
    EXPECT_EQ(std::count(messages.output.begin(), messages.output.end(), '\n'), 6)
        << messages.output;
    EXPECT_EQ(daemon.stop(), 0);
    std::string log = daemon.output();
    std::size_t lines = 0;
    // Each search resumes one character after the last match, so every occurrence in the output is
    // counted.
    for (std::size_t at = log.find("SITE MSG refused"); at != std::string::npos;
         at = log.find("SITE MSG refused", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u);
}

TEST(HostileLoad, TemporaryFilesOfInterruptedSavesAreRemovedAtStart) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    // The name that ends each path and its folder decide its fate. A data or settings file name
    // plus .tmp and six characters, in that file's own folder, must go. A bare .tmp name and a
    // name with a further suffix in another folder must stay.
    const std::vector<std::pair<std::string, bool>> files{
        {daemon.dataDir() + "user.wfd.tmpAb12Cd", true},
        {daemon.home() + "TarvikServer.xml.tmpQ1w2E3", true},
        {daemon.dataDir() + "notes.tmp", false},
        {daemon.home() + "user.wfd.tmpAb12Cd.keep", false},
    };
    for (const auto& [path, leftover] : files) {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
        // Every file gets the same access and modification time, 60 s ago, so age cannot tell the
        // files that go from the ones that stay.
        const std::time_t when = std::time(nullptr) - 60;
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    ASSERT_TRUE(daemon.start());
    for (const auto& [path, leftover] : files) {
        // leftover is true exactly for the paths that must be gone after start.
        EXPECT_EQ(::access(path.c_str(), F_OK) != 0, leftover) << path;
    }
}
