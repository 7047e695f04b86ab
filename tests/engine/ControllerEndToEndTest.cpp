// End-to-end tests of the server controller against the daemon: the user limit, going
// off-line with live connections, many clients at once (one after another and in a burst)
// and the kept statistics.

#include "accounts/UserDatabase.h"
#include "config/ServerStatistics.h"
#include "tests/engine/EndToEndSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

TEST(ControllerUserLimit, ConnectionsBeyondTheLoggedInLimitAreRefusedAtTheGreeting) {
    const std::string limitText = "Full house - come back later.";
    // Three limits are tried. With 0, no client logs in and even the first connection is refused
    // at its greeting, which is why the idle connection below is only made when the limit is above
    // zero.
    for (const int maxUsers : {0, 1, 2}) {
        SCOPED_TRACE("Max Users " + std::to_string(maxUsers));
        DaemonFixture daemon(TARVIK_DAEMON_PATH,
                             {{"Max Users", SettingItem::number(maxUsers)},
                              {"User limit Message", SettingItem::text(limitText)}});
        saveAccounts(daemon, {makeAccount("anna", "pw")});
        ASSERT_TRUE(daemon.start());

        // Connections that have not logged in do not count: this one stays open throughout.
        std::optional<FtpTestClient> idle;
        if (maxUsers > 0) {
            idle.emplace();
            ASSERT_TRUE(greeted(*idle, daemon.port()));
        }
        // One logged-in session per allowed user fills the limit exactly. For example, with Max
        // Users 2, two sessions log in as anna and the next connection is refused.
        std::vector<FtpTestClient> sessions(static_cast<std::size_t>(maxUsers));
        for (auto& session : sessions) {
            ASSERT_TRUE(loggedIn(session, daemon.port(), "anna", "pw"));
        }
        // Two refusals in a row show that a refused connection takes up no slot: the second
        // attempt gets the same single reply as the first.
        for (int attempt = 0; attempt < 2; ++attempt) {
            FtpTestClient refused;
            ASSERT_TRUE(refused.connect(daemon.port()));
            const FtpReply reply = refused.readReply();
            EXPECT_EQ(reply.lines, std::vector<std::string>{"421 " + limitText});
            EXPECT_TRUE(refused.waitForClose());
            EXPECT_EQ(refused.bytesBeforeClose(), "");
        }
        // Even a refused connection writes both a connect and a disconnect line to the daemon log.
        EXPECT_TRUE(daemon.waitForLine("-  User connected from 127.0.0.1 "));
        EXPECT_TRUE(daemon.waitForLine("-  User disconnected from 127.0.0.1 "));
        if (maxUsers > 0) {
            // The idle connection outlived the refusals and is still not logged in, so it gets the
            // log-in-first reply rather than a close.
            EXPECT_EQ(idle->command("NOOP").last(), "530 Please log in with USER and PASS first.");
            // When one session quits, its slot frees, and a new login must then succeed.
            ASSERT_TRUE(quitAndClosed(sessions.back()));
            FtpTestClient next;
            EXPECT_TRUE(loggedIn(next, daemon.port(), "anna", "pw"));
        }
    }
}

TEST(ControllerOffline, StoppingTheDaemonClosesEveryConnectionWithoutAReply) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    saveAccounts(daemon, {makeAccount("anna", "pw")});
    ASSERT_TRUE(daemon.start());

    // The six clients are left in different states: logged in (0 and 1), only greeted (2 and 3),
    // after USER (4), and partway through a command (5).
    std::vector<FtpTestClient> clients(6);
    ASSERT_TRUE(loggedIn(clients[0], daemon.port(), "anna", "pw"));
    ASSERT_TRUE(loggedIn(clients[1], daemon.port(), "anna", "pw"));
    ASSERT_TRUE(greeted(clients[2], daemon.port()));
    ASSERT_TRUE(greeted(clients[3], daemon.port()));
    ASSERT_TRUE(greeted(clients[4], daemon.port()));
    EXPECT_EQ(clients[4].command("USER anna").code, 331);
    ASSERT_TRUE(greeted(clients[5], daemon.port()));
    // No line end is sent, so the daemon holds an incomplete command when it stops.
    ASSERT_TRUE(clients[5].sendRaw("NOO")); // half a line waiting

    ASSERT_EQ(daemon.stop(), 0) << daemon.output();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(clients[i].waitForClose(2s));
        EXPECT_EQ(clients[i].bytesBeforeClose(), "");
    }
    const std::string log = daemon.output();
    EXPECT_NE(log.find("FTP Server  Off-line ..."), std::string::npos) << log;

    ServerStatistics statistics(daemon.dataDir());
    statistics.load();
    // Only the two completed logins count as connections; the four clients that never logged in
    // add nothing.
    EXPECT_EQ(statistics.allRuns().connections, 2u);
    UserDatabase users(daemon.dataDir());
    ASSERT_TRUE(users.loadUsers());
    // The account's kept count matches the two logins made by clients 0 and 1.
    EXPECT_EQ(users.userEventCount("anna", 6), 2);
    EXPECT_EQ(users.lastLoginIp("anna"), "127.0.0.1");
}

TEST(ControllerStatistics, EachLoginAddsOneConnectionToTheKeptCounters) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    {
        // Three logins are saved before the daemon starts, so the daemon must load these counters
        // and add to them rather than start from zero.
        ServerStatistics earlier(daemon.dataDir());
        for (int i = 0; i < 3; ++i) {
            earlier.loginCounted();
        }
        ASSERT_TRUE(earlier.save());
    }
    saveAccounts(daemon, {makeAccount("anna", "pw")});
    ASSERT_TRUE(daemon.start());
    {
        FtpTestClient client;
        ASSERT_TRUE(loggedIn(client, daemon.port(), "anna", "pw"));
        ASSERT_TRUE(quitAndClosed(client));
    }
    {
        FtpTestClient notLoggedIn;
        ASSERT_TRUE(greeted(notLoggedIn, daemon.port()));
        // USER without PASS is not a login, so this client adds no connection.
        EXPECT_EQ(notLoggedIn.command("USER anna").code, 331);
    }
    ASSERT_EQ(daemon.stop(), 0) << daemon.output();
    ServerStatistics statistics(daemon.dataDir());
    statistics.load();
    const StatisticsValues all = statistics.allRuns();
    // The three earlier logins plus the one made by client gives 3 + 1 = 4.
    EXPECT_EQ(all.connections, 4u);
    // Control-channel commands and replies alone are enough to make both byte counters nonzero.
    EXPECT_GT(all.received, 0u);
    EXPECT_GT(all.sent, 0u);
}

TEST(ControllerLoad, TwoHundredLoggedInClientsAreAllServed) {
    constexpr std::size_t kClients = 200;
    // All connect from one address before any logs in: the cap of such connections must let
    // them in.
    DaemonFixture daemon(TARVIK_DAEMON_PATH,
                         {{"Max Users", SettingItem::number(1000)},
                          {"Max Pending Logins Per Ip", SettingItem::number(1000)}});
    saveAccounts(daemon, {makeAccount("anna", "pw")});
    ASSERT_TRUE(daemon.start());

    std::vector<FtpTestClient> clients(kClients);
    for (auto& client : clients) {
        ASSERT_TRUE(greeted(client, daemon.port()));
    }
    // The daemon's output collected so far is read away between phases, while all 200 connections
    // wait.
    daemon.drainOutput();
    // All requests go out before any reply is read, so the server has them all at once.
    for (auto& client : clients) {
        ASSERT_TRUE(client.sendLine("USER anna"));
    }
    // Each client's USER reply is read before its PASS is sent, so the later PASS lines reach the
    // server while other clients' replies are still unread.
    for (auto& client : clients) {
        ASSERT_EQ(client.readReply().last(), "331 Password required for anna");
        ASSERT_TRUE(client.sendLine("PASS pw"));
    }
    daemon.drainOutput();
    for (auto& client : clients) {
        ASSERT_EQ(client.readReply().last(), "230 Logged on");
        ASSERT_TRUE(client.sendLine("NOOP"));
    }
    daemon.drainOutput();
    for (auto& client : clients) {
        ASSERT_EQ(client.readReply().last(), "200 OK");
    }
    daemon.drainOutput();
    ASSERT_EQ(daemon.stop(), 0) << daemon.output();
    ServerStatistics statistics(daemon.dataDir());
    statistics.load();
    // Each of the 200 logins adds one connection.
    EXPECT_EQ(statistics.allRuns().connections, kClients);
}

TEST(ControllerLoad, BurstOfConnectsIsAllGreeted) {
    // Every connect goes out before the server accepts any: the listen queue must hold them.
    constexpr std::size_t kClients = 200;
    // All connect from one address before any logs in: the cap of such connections must let
    // them in.
    DaemonFixture daemon(TARVIK_DAEMON_PATH,
                         {{"Max Users", SettingItem::number(1000)},
                          {"Max Pending Logins Per Ip", SettingItem::number(1000)}});
    ASSERT_TRUE(daemon.start());

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(daemon.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> sockets;
    for (std::size_t i = 0; i < kClients; ++i) {
        // A nonblocking socket makes connect return at once, usually with EINPROGRESS, so all 200
        // connects are outstanding before the server accepts any.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
        const int result =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // errno is only looked at when connect did not return 0.
        ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }

    // Each client reads until its first line end; the whole burst gets a bounded wait.
    std::vector<std::string> received(kClients);
    std::vector<bool> greeted(kClients, false);
    std::size_t greetedCount = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (greetedCount < kClients && std::chrono::steady_clock::now() < deadline) {
        // The poll set is rebuilt each round from the clients that are still open and not yet
        // greeted. index maps poll slot k back to client i.
        std::vector<pollfd> waiting;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < kClients; ++i) {
            if (!greeted[i] && sockets[i] >= 0) {
                waiting.push_back({sockets[i], POLLIN, 0});
                index.push_back(i);
            }
        }
        // An empty set, a 200 ms timeout or a poll error all just drain the log and try again.
        // Only the deadline ends the wait.
        if (waiting.empty() || ::poll(waiting.data(), waiting.size(), 200) <= 0) {
            daemon.drainOutput();
            continue;
        }
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            // This socket had nothing ready in this round.
            if (waiting[k].revents == 0) {
                continue;
            }
            const std::size_t i = index[k];
            char buffer[512];
            // A greeting may come in several pieces, so each piece is appended until a line end
            // appears.
            const ssize_t n = ::recv(sockets[i], buffer, sizeof buffer, 0);
            if (n > 0) {
                received[i].append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ::close(sockets[i]); // ended without a greeting
                // Setting the entry to -1 takes the socket out of later poll sets and out of the
                // final close loop.
                sockets[i] = -1;
                continue;
            }
            // A client counts as greeted only once its first CRLF has arrived. For example, "220
            // Wel" followed later by "come\r\n" counts once, on the second read.
            if (received[i].find("\r\n") != std::string::npos) {
                greeted[i] = true;
                ++greetedCount;
            }
        }
        daemon.drainOutput();
    }
    for (const int fd : sockets) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Any socket that closed without a greeting, or that was still waiting at the deadline, makes
    // this count fall short.
    EXPECT_EQ(greetedCount, kClients);
    for (std::size_t i = 0; i < kClients; ++i) {
        if (greeted[i]) {
            // Only greeted clients have a complete first line, so only those are checked for the
            // 220 code.
            EXPECT_TRUE(received[i].starts_with("220 ")) << received[i];
        }
    }
    daemon.drainOutput();
    EXPECT_EQ(daemon.stop(), 0);
}
