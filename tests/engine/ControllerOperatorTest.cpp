// The administrator's operations on live connections, with the controller in-process on a
// free loopback port and its event loop on a thread of its own (as in the console): messages
// to users and broadcasts, kick, block, monitors, the connection list, messages from users and
// the once-per-run login announcement, and moving the listener to another port.

#include "accounts/CDirectory.h"
#include "engine/ControllerHost.h"
#include "engine/ServerController.h"
#include "engine/SessionState.h"
#include "tests/engine/EndToEndSupport.h"
#include "tests/support/TempDir.h"

#include <arpa/inet.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

using ThreadId = ControllerSink::ThreadId;

// Records what the controller reports; called on the controller thread and, for log lines,
// on connection threads.
class RecordingSink : public ControllerSink {
public:
    // One entry per announceLogin call, kept in call order. announcements() hands out copies of
    // these, so a test can check the peer's address and port as well as the name.
    struct Announcement {
        std::string userName;
        std::string peerAddress;
        int peerPort = 0;
    };

    // The lifecycle, rate and display callbacks are ignored. These tests look only at logins, log
    // lines, announcements and administrator messages.
    void onServerOnline(const std::string&, int) override {}
    void onPortChanged(const std::string&, int) override {}
    void onServerOffline() override {}
    void onServerOpened() override {}
    void onServerClosed() override {}
    void showLastCommand(ThreadId, const std::string&, int) override {}
    void showDirectory(ThreadId, const std::string&) override {}
    // Records every login, repeats included, so loginCount() counts all of them. The announcement
    // test compares this count with announceLogin's entries, which it expects once per name for
    // each on-line period.
    void onUserLoggedIn(ThreadId, const std::string& userName, const std::string&, int) override {
        std::lock_guard lock(mutex_);
        logins_.push_back(userName);
    }
    void onConnectionClosed(ThreadId, const std::string&) override {}
    // Log lines also come from connection threads, hence the lock. The kind is kept with the text
    // so that linesContaining can filter on both.
    void logMessage(MessageKind kind, const std::string& text) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(kind, text);
    }
    void showServerReceiveRate(std::uint64_t, std::uint64_t, std::uint64_t) override {}
    void showServerSendRate(std::uint64_t, std::uint64_t, std::uint64_t) override {}
    void showConnectionReceiveRate(std::uint64_t, std::uint64_t, ThreadId, std::uint64_t) override {
    }
    void showConnectionSendRate(std::uint64_t, std::uint64_t, ThreadId, std::uint64_t) override {}
    void announceLogin(ThreadId, const std::string& userName, const std::string& peerAddress,
                       int peerPort) override {
        std::lock_guard lock(mutex_);
        announcements_.push_back({userName, peerAddress, peerPort});
    }
    void onAdministratorMessage(const OperatorMessage& message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }

    std::vector<std::string> linesContaining(const std::string& text, MessageKind kind) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (const auto& [lineKind, line] : lines_) {
            if (lineKind == kind && line.find(text) != std::string::npos) {
                result.push_back(line);
            }
        }
        return result;
    }
    std::vector<std::string> sessionLines(const std::string& marker) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (const auto& entry : lines_) {
            if (entry.second.find(marker) != std::string::npos) {
                result.push_back(entry.second);
            }
        }
        return result;
    }
    // Names only, in call order, so a test can compare them with a literal vector such as {"anna",
    // "bob"}.
    std::vector<std::string> announcedNames() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto& a : announcements_) {
            names.push_back(a.userName);
        }
        return names;
    }
    std::vector<Announcement> announcements() const {
        std::lock_guard lock(mutex_);
        return announcements_;
    }
    std::size_t loginCount() const {
        std::lock_guard lock(mutex_);
        return logins_.size();
    }
    std::vector<OperatorMessage> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    // Mutable so that the const accessors can lock it while other threads append.
    mutable std::mutex mutex_;
    std::vector<std::pair<MessageKind, std::string>> lines_;
    std::vector<std::string> logins_;
    std::vector<Announcement> announcements_;
    std::vector<OperatorMessage> messages_;
};

// Collects the lines the controller hands to a monitor attached to one connection. They arrive on
// that connection's thread while the test thread reads them, hence the lock.
class RecordingMonitor : public SessionMonitor {
public:
    void onLogLine(const std::string& line) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A controller on a free loopback port with accounts anna, bob and carl (password "pw"), on
// the thread of its host; on-line from construction on.
class ControllerHarness {
public:
    // dir_ is declared before host_, so it is constructed first and withAccounts has saved the
    // accounts before the host starts. Port, sink and startServer are then applied on the
    // controller thread; online_ keeps startServer's result.
    ControllerHarness() : host_(withAccounts(dir_)) {
        port_ = freeLoopbackPort();
        online_ = run([this] {
            controller().settings().setNumber(SettingKey::Serverport, port_);
            controller().attachSink(&sink_);
            return controller().startServer();
        });
    }

    // Runs f on the controller thread and returns its result.
    template <typename F> std::invoke_result_t<F> run(F f) {
        // Capturing f by reference holds only because get() blocks until the controller thread has
        // run it. invoke_result_t also lets a void f pass through as void.
        return host_.call([&f](ServerController&) { return f(); }).get();
    }

    // Waits (bounded) until the connection list holds count entries with their user names
    // set, and returns it.
    std::vector<ConnectionRecord> waitForConnections(std::size_t count) {
        // Polls about 5 s (500 tries, 10 ms apart) and compares the size only. On timeout it
        // records a failure but still returns the last snapshot, so the caller's own checks report
        // the details.
        std::vector<ConnectionRecord> records;
        for (int i = 0; i < 500; ++i) {
            records = run([this] { return controller().connectionSnapshot(); });
            if (records.size() == count) {
                return records;
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "expected " << count << " connections, have " << records.size();
        return records;
    }
    // Takes a fresh snapshot and returns the first record with this exact user name. If none
    // matches, it records a failure and returns 0, an id the message test shows addresses no
    // connection.
    ThreadId idOf(const std::string& userName) {
        for (const ConnectionRecord& record :
             run([this] { return controller().connectionSnapshot(); })) {
            if (record.userName == userName) {
                return record.threadId;
            }
        }
        ADD_FAILURE() << "no connection of " << userName;
        return 0;
    }

    bool online() const { return online_; }
    std::uint16_t port() const { return port_; }
    ServerController& controller() { return host_.controller(); }
    ControllerHost& host() { return host_; }
    RecordingSink& sink() { return sink_; }

private:
    // Static, because it runs in host_'s initializer before the object is complete. It writes
    // anna, bob and carl into a Data folder under the temporary directory and returns that
    // directory as the host's base. EXPECT rather than ASSERT, since a constructor cannot return
    // early through ASSERT.
    static const std::string& withAccounts(const TempDir& dir) {
        std::filesystem::create_directories(dir.path() + "Data");
        UserDatabase accounts(dir.path() + "Data/");
        for (const char* name : {"anna", "bob", "carl"}) {
            accounts.addOrReplaceAccount(makeAccount(name, "pw"));
        }
        EXPECT_TRUE(accounts.saveUsers());
        return dir.path();
    }

    TempDir dir_;
    RecordingSink sink_; // outlives the host, which ends the controller
    ControllerHost host_;
    // Assigned in the constructor body, while host_ is already constructed; the controller thread
    // only sees it through the run call that follows.
    std::uint16_t port_ = 0;
    bool online_ = false;
};

// A four-digit year, one- or two-digit month and day, two spaces, then a two-digit hour, minute
// and second. regex_match requires that the whole string has this shape.
const std::regex kTimestamp(R"(\d{4}-\d{1,2}-\d{1,2}  \d\d:\d\d:\d\d)");

} // namespace

// Ids captured before carl joins define the broadcast. With both options set, each line carries a
// timestamp and a reply hint.
TEST(ControllerOperatorMessages, BroadcastReachesTheConnectionsOfItsSnapshotOnly) {
    ControllerHarness server;
    ASSERT_TRUE(server.online());
    FtpTestClient anna, bob, carl;
    ASSERT_TRUE(loggedIn(anna, server.port(), "anna", "pw"));
    ASSERT_TRUE(loggedIn(bob, server.port(), "bob", "pw"));

    // The list as the administrator sees it.
    const std::vector<ConnectionRecord> listed = server.waitForConnections(2);
    // Both logins have already exchanged greeting, USER/PASS and replies, so each record has sent
    // and received bytes and sits in the root.
    ASSERT_EQ(listed.size(), 2u);
    for (const ConnectionRecord& record : listed) {
        SCOPED_TRACE(record.userName);
        EXPECT_NE(record.threadId, 0u);
        EXPECT_TRUE(record.userName == "anna" || record.userName == "bob");
        EXPECT_EQ(record.peerAddress, "127.0.0.1");
        EXPECT_EQ(record.displayDirectory, "/");
        EXPECT_GT(record.bytesSent, 0u);
        EXPECT_GT(record.bytesReceived, 0u);
    }
    EXPECT_NE(listed[0].threadId, listed[1].threadId);
    // Frozen here; later snapshots are taken to wait but are never used to address anyone.
    const std::vector<ThreadId> snapshot = {listed[0].threadId, listed[1].threadId};

    // A user who connects after the snapshot was taken is not addressed by it.
    ASSERT_TRUE(loggedIn(carl, server.port(), "carl", "pw"));
    // Waiting until carl is listed ensures the broadcast runs while his connection is known to the
    // controller, so leaving him out is down to the snapshot.
    server.waitForConnections(3);
    EXPECT_EQ(server.run([&] {
        return server.controller().sendMessageToConnections(snapshot, "Hi", true, true);
    }),
              2u);
    // The timestamp directly precedes "Hi" with no space, and the hint follows after one space.
    // This is the format with both options true.
    const std::regex both("214 " + std::string(R"(\d{4}-\d{1,2}-\d{1,2}  \d\d:\d\d:\d\d)") +
                          "Hi You can reply using : SITE MSG <your message>");
    for (FtpTestClient* client : {&anna, &bob}) {
        const auto line = client->readLine();
        ASSERT_TRUE(line);
        EXPECT_TRUE(std::regex_match(*line, both)) << *line;
    }
    // carl hears nothing for 300 ms, so he was not addressed late either.
    EXPECT_TRUE(carl.expectNoDataWithin(300ms));

    // One connection, without the options; the session goes on normally.
    const ThreadId carlId = server.idOf("carl");
    // With both options false, the reply is the bare text after "214 ".
    EXPECT_TRUE(server.run([&] {
        return server.controller().sendMessageToConnection(carlId, "Only you", false, false);
    }));
    EXPECT_EQ(carl.readLine(), "214 Only you");
    // A NOOP answered normally shows the unsolicited 214 did not upset the command/reply order.
    EXPECT_EQ(carl.command("NOOP").last(), "200 OK");
    EXPECT_TRUE(anna.expectNoDataWithin(100ms));

    // A connection that has ended meanwhile is skipped without a message.
    ASSERT_TRUE(quitAndClosed(anna));
    // Waiting until only two remain ensures anna's connection is gone before the old snapshot is
    // used. Its id is then skipped, and the count drops from 2 to 1.
    server.waitForConnections(2);
    EXPECT_EQ(server.run([&] {
        return server.controller().sendMessageToConnections(snapshot, "Still there?", false, false);
    }),
              1u);
    EXPECT_EQ(bob.readLine(), "214 Still there?");
    // Id 0 matches no connection, so nothing is sent and the call returns false.
    EXPECT_FALSE(server.run(
        [&] { return server.controller().sendMessageToConnection(0, "nobody", false, false); }));
}

// Counts only logged-in connections: one is merely greeted, another has sent USER but no PASS.
TEST(ControllerOperatorMessages, BroadcastSkipsConnectionsThatHaveNotLoggedIn) {
    ControllerHarness server;
    ASSERT_TRUE(server.online());
    FtpTestClient anna, greetedOnly, named;
    ASSERT_TRUE(loggedIn(anna, server.port(), "anna", "pw"));
    ASSERT_TRUE(greeted(greetedOnly, server.port()));
    ASSERT_TRUE(greeted(named, server.port()));
    // 331 means the name is known and a password is awaited, so this connection has a user name
    // but no login.
    EXPECT_EQ(named.command("USER bob").code, 331);

    std::vector<ThreadId> everyone;
    // All three ids are passed, including the ones not logged in; any filtering is left to the
    // controller.
    for (const ConnectionRecord& record : server.waitForConnections(3)) {
        everyone.push_back(record.threadId);
    }
    const auto broadcast = [&](const std::string& text) {
        return server.run([&] {
            return server.controller().sendMessageToConnections(everyone, text, false, false);
        });
    };
    // 1: only anna is logged in, so only she receives the message.
    EXPECT_EQ(broadcast("To all users"), 1u);
    EXPECT_EQ(anna.readLine(), "214 To all users");
    EXPECT_TRUE(greetedOnly.expectNoDataWithin(300ms));
    EXPECT_TRUE(named.expectNoDataWithin(100ms));

    // Once logged in, a connection is one of the users a broadcast reaches; after USER again
    // it is not.
    EXPECT_EQ(named.command("PASS pw").last(), "230 Logged on");
    // After PASS, named counts too, giving 2.
    EXPECT_EQ(broadcast("Again"), 2u);
    EXPECT_EQ(anna.readLine(), "214 Again");
    EXPECT_EQ(named.readLine(), "214 Again");
    // A fresh USER drops anna's login (331), so the next broadcast reaches named alone.
    EXPECT_EQ(anna.command("USER anna").code, 331);
    EXPECT_EQ(broadcast("Third"), 1u);
    EXPECT_EQ(named.readLine(), "214 Third");
    EXPECT_TRUE(anna.expectNoDataWithin(100ms));
    EXPECT_TRUE(greetedOnly.expectNoDataWithin(100ms));
}

// Passwords are masked in the connection list's last command and in the session log.
TEST(ControllerOperatorList, LastCommandAndLogShowNoPassword) {
    ControllerHarness server;
    ASSERT_TRUE(server.online());
    FtpTestClient anna;
    ASSERT_TRUE(greeted(anna, server.port()));
    // Reads the first (only) record's last command after waiting for the list.
    const auto lastCommand = [&] { return server.waitForConnections(1).at(0).lastCommand; };
    EXPECT_EQ(anna.login("anna", "pw").last(), "230 Logged on");
    // Verb and argument are shown with two spaces between them. "PASS pw" becomes two stars: one
    // per character of the argument.
    EXPECT_EQ(lastCommand(), "PASS  **");
    // Only checks that a reply came back; whether the password change itself succeeded is not
    // checked here.
    EXPECT_NE(anna.command("SITE PSWD pw s3cret-pw").code, 0);
    // The whole argument "pw s3cret-pw" is 12 characters, giving 12 stars; the old password is
    // hidden along with the new one.
    EXPECT_EQ(lastCommand(), "SITE  PSWD ************");
    EXPECT_NE(anna.command("SITE MSG hello").code, 0);
    EXPECT_EQ(lastCommand(), "SITE  MSG hello");

    // Every line logged for anna's session is scanned for the secret. At least one must show the
    // masked SITE PSWD with single spacing.
    const std::vector<std::string> lines = server.sink().sessionLines("- anna (127.0.0.1) > ");
    bool maskedLine = false;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        maskedLine = maskedLine || line.ends_with("> SITE PSWD ************");
    }
    EXPECT_TRUE(maskedLine);
}

// Tracks the session's identity through greeting, USER, PASS, CWD and a second USER.
TEST(ControllerOperatorList, RecordShowsTheSessionIdentityAsEachReplyArrives) {
    ControllerHarness server;
    ASSERT_TRUE(server.online());
    TempDir home;
    std::filesystem::create_directories(home.path() + "sub");
    // The account is added on the controller thread. Its home is the temporary folder, which holds
    // a "sub" directory for CWD.
    server.run([&] {
        CUser dora = makeAccount("dora", "pw");
        CDirectory folder;
        folder.diskPath = home.path();
        folder.isHome = 1;
        folder.canList = 1;
        dora.directories.push_back(folder);
        server.controller().users().addOrReplaceAccount(dora);
    });
    FtpTestClient client;
    ASSERT_TRUE(greeted(client, server.port()));
    const auto record = [&] { return server.waitForConnections(1).at(0); };

    ConnectionRecord greetedRecord = record();
    // Before USER, the list shows a placeholder name and an empty login name.
    EXPECT_EQ(greetedRecord.userName, "(not logged in)");
    EXPECT_EQ(greetedRecord.loginName, "");
    EXPECT_FALSE(greetedRecord.loggedIn);
    EXPECT_EQ(greetedRecord.peerAddress, "127.0.0.1");
    // The peer port is the client's own local port, as the server sees it.
    EXPECT_EQ(greetedRecord.peerPort, client.localPort());
    EXPECT_EQ(greetedRecord.displayDirectory, "/");

    // The command used "Dora", but the record shows "dora" as soon as USER has been answered.
    EXPECT_EQ(client.command("USER Dora").code, 331);
    EXPECT_EQ(record().userName, "dora");
    EXPECT_FALSE(record().loggedIn);
    EXPECT_EQ(client.command("PASS pw").code, 230);
    ConnectionRecord loggedInRecord = record();
    EXPECT_TRUE(loggedInRecord.loggedIn);
    EXPECT_EQ(loggedInRecord.loginName, "dora");
    // The record's last command is masked here as in the list test.
    EXPECT_EQ(loggedInRecord.lastCommand, "PASS  **");
    EXPECT_EQ(client.command("CWD sub").code, 250);
    // The shown directory is relative to the home, so "sub" appears as "/sub".
    EXPECT_EQ(record().displayDirectory, "/sub");
    EXPECT_EQ(client.command("CWD nowhere").code, 550);
    // A failed CWD (550) leaves the directory as it was, but still becomes the last command.
    EXPECT_EQ(record().displayDirectory, "/sub");
    EXPECT_EQ(record().lastCommand, "CWD  nowhere");

    // A second USER ends the login; the name of the last login stays shown.
    EXPECT_EQ(client.command("USER anna").code, 331);
    // userName follows the new USER while loginName keeps the last account that logged in; the
    // port is unchanged.
    ConnectionRecord renamed = record();
    EXPECT_EQ(renamed.userName, "anna");
    EXPECT_FALSE(renamed.loggedIn);
    EXPECT_EQ(renamed.loginName, "dora");
    EXPECT_EQ(renamed.peerPort, client.localPort());
}

// SITE MSG texts go to the controller's message list with user, address and time.
TEST(ControllerOperatorMessages, SiteMsgIsListedWithUserTimeAddressAndText) {
    ControllerHarness server;
    ASSERT_TRUE(server.online());
    FtpTestClient anna;
    ASSERT_TRUE(loggedIn(anna, server.port(), "anna", "pw"));
    // The comma and percent sign are kept verbatim in the stored text.
    EXPECT_EQ(anna.command("SITE MSG hello admin, 100% sure").last(),
              "200 Message sent to Administrator.");
    EXPECT_EQ(anna.command("SITE MSG second").last(), "200 Message sent to Administrator.");

    std::vector<OperatorMessage> listed;
    // Polls about 5 s, reading the list from the test thread until both messages are there.
    for (int i = 0; i < 500 && listed.size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        listed = server.controller().operatorMessages().snapshot();
    }
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].user, "anna");
    EXPECT_EQ(listed[0].peerAddress, "127.0.0.1");
    EXPECT_EQ(listed[0].message, "hello admin, 100% sure");
    // The time is stored as text in kTimestamp's shape.
    EXPECT_TRUE(std::regex_match(listed[0].time, kTimestamp)) << listed[0].time;
    EXPECT_EQ(listed[1].message, "second");
    // The front-end hears of each message as it is listed.
    EXPECT_EQ(server.run([&] { return server.sink().messages(); }), listed);
}

// Kicking closes the connection without a reply.
TEST(ControllerOperatorKick, KickedConnectionClosesWithoutAReply) {
    ControllerHarness server;
    ASSERT_TRUE(server.online());
    FtpTestClient anna, bob;
    ASSERT_TRUE(loggedIn(anna, server.port(), "anna", "pw"));
    ASSERT_TRUE(loggedIn(bob, server.port(), "bob", "pw"));
    server.waitForConnections(2);
    const ThreadId annaId = server.idOf("anna");

    // true because annaId names a live connection.
    EXPECT_TRUE(server.run([&] { return server.controller().kickConnection(annaId); }));
    EXPECT_TRUE(anna.waitForClose(10s));
    // The client saw no bytes at all before the close, so no 421 or other farewell was sent.
    EXPECT_EQ(anna.bytesBeforeClose(), "");
    // Waiting until the list shrinks ensures the second kick addresses a connection that is
    // already gone, and so returns false.
    server.waitForConnections(1);
    EXPECT_FALSE(server.run([&] { return server.controller().kickConnection(annaId); }));
    // The other session keeps working.
    EXPECT_EQ(bob.command("NOOP").last(), "200 OK");
}

// Blocking an address refuses new connections from it.
TEST(ControllerOperatorBlock, BlockedAddressIsRefusedAndADuplicateIsReported) {
    ControllerHarness server;
    ASSERT_TRUE(server.online());
    // An empty result means the address was added; no Error line is logged for it.
    EXPECT_EQ(server.run([&] { return server.controller().blockAddress("127.0.0.1"); }), "");
    EXPECT_TRUE(server.controller().ipAccess().isAddressRefused("127.0.0.1"));
    EXPECT_TRUE(server.sink().linesContaining("blocked list", MessageKind::Error).empty());

    // A second block of the same address returns the complaint and logs it once as an Error.
    // Whatever precedes the text in the log line is not checked.
    EXPECT_EQ(server.run([&] { return server.controller().blockAddress("127.0.0.1"); }),
              "127.0.0.1 is already in blocked list");
    const auto errors = server.sink().linesContaining("blocked list", MessageKind::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].ends_with(" 127.0.0.1 is already in blocked list")) << errors[0];

    FtpTestClient refused;
    // The TCP connect itself succeeds; the refusal comes as a 421 reply carrying the configured
    // IpBannedMessage text.
    ASSERT_TRUE(refused.connect(server.port()));
    EXPECT_EQ(refused.readReply().last(),
              "421 " + server.controller().settings().getText(SettingKey::IpBannedMessage));
}

// The listener moves to a free port; connections made before stay. A port another socket
// listens on is refused with an Error line, and the listener stays where it was.
TEST(ControllerPortChange, ListenerMovesOrStaysWhereItWas) {
    // Moves the listener while a session is open, then tries a port already taken.
    ControllerHarness server;
    ASSERT_TRUE(server.online());
    FtpTestClient anna;
    ASSERT_TRUE(loggedIn(anna, server.port(), "anna", "pw"));

    // A second free port; the first is still the one in use.
    const std::uint16_t moved = freeLoopbackPort();
    EXPECT_TRUE(server.run([&] { return server.controller().changePort(moved); }));
    EXPECT_EQ(server.run([&] { return server.controller().port(); }), moved);
    FtpTestClient onNew, onOld;
    // New connections are accepted on the new port and refused on the old one, which no longer
    // listens.
    EXPECT_TRUE(greeted(onNew, moved));
    EXPECT_FALSE(onOld.connect(server.port()));
    // anna's connection, made on the old port, still gets replies.
    EXPECT_EQ(anna.command("NOOP").last(), "200 OK");
    // Exactly one System line names the new port, followed by a full stop.
    EXPECT_EQ(server.sink()
                  .linesContaining(" on port " + std::to_string(moved) + ".", MessageKind::System)
                  .size(),
              1u);
    // The same port again: nothing to move.
    EXPECT_TRUE(server.run([&] { return server.controller().changePort(moved); }));
    // Asking for the current port again returns true and leaves the listener serving on it.
    FtpTestClient again;
    EXPECT_TRUE(greeted(again, moved));

    // Binding to port 0 on any address lets the kernel pick a free port. listen() then makes that
    // port a listening one, so the controller cannot take it.
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    // getsockname gave the chosen port in network byte order; ntohs turns it into a number.
    const int taken = ntohs(address.sin_port);
    // The move fails and leaves a non-empty error text behind.
    EXPECT_FALSE(server.run([&] { return server.controller().changePort(taken); }));
    EXPECT_FALSE(server.run([&] { return server.controller().listenErrorText(); }).empty());
    ::close(blocker);
    // Checked after the blocker has closed: the controller has stayed on the moved port.
    EXPECT_EQ(server.run([&] { return server.controller().port(); }), moved);
    // The single Error line names the refused port, then an opening parenthesis, and ends with the
    // port it stays on.
    const auto errors = server.sink().linesContaining(
        " Unable to move the server to port " + std::to_string(taken) + " (", MessageKind::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].ends_with("; it stays on port " + std::to_string(moved) + "."))
        << errors[0];
    FtpTestClient stillServed;
    EXPECT_TRUE(greeted(stillServed, moved));
}

// A monitor attached to one connection gets exactly that connection's lines until it is detached.
TEST(ControllerOperatorMonitor, MonitorGetsEveryLogLineOfItsConnectionUntilDetached) {
    ControllerHarness server;
    ASSERT_TRUE(server.online());
    FtpTestClient anna, bob;
    ASSERT_TRUE(loggedIn(anna, server.port(), "anna", "pw"));
    ASSERT_TRUE(loggedIn(bob, server.port(), "bob", "pw"));
    server.waitForConnections(2);
    const ThreadId annaId = server.idOf("anna");
    // The prefix of anna's session lines in the sink.
    const std::string marker = "- anna (127.0.0.1) > ";
    // The login's last line (the NOOP reply) is logged just after it was sent.
    std::vector<std::string> earlier;
    // Waits about 5 s until anna's lines end with the NOOP reply of the login. Then before counts
    // all lines that came ahead of the attach.
    for (int i = 0; i < 500 && (earlier.empty() || !earlier.back().ends_with("> 200 OK")); ++i) {
        std::this_thread::sleep_for(10ms);
        earlier = server.sink().sessionLines(marker);
    }
    const std::size_t before = earlier.size();

    // Shared ownership: the controller holds it while attached, and the test keeps it to read the
    // lines after detach.
    auto monitor = std::make_shared<RecordingMonitor>();
    ASSERT_TRUE(server.run([&] { return server.controller().attachMonitor(annaId, monitor); }));
    // bob's NOOP is interleaved so the monitor can be shown to hold nothing from another session.
    EXPECT_EQ(anna.command("NOOP").last(), "200 OK");
    EXPECT_EQ(bob.command("NOOP").last(), "200 OK");
    EXPECT_EQ(anna.command("PWD").code, 257);
    EXPECT_EQ(anna.command("CWD /nowhere").code, 550);
    // The NOOP after detach still logs to the sink but must not reach the monitor.
    ASSERT_TRUE(server.run([&] { return server.controller().detachMonitor(annaId); }));
    EXPECT_EQ(anna.command("NOOP").last(), "200 OK");

    // Exactly the connection's lines between attach and detach, in order: the three commands
    // and their replies, nothing of bob's session and nothing after the detach. (A reply's
    // line is logged just after it is sent: wait for the last one.)
    std::vector<std::string> all;
    // 3 commands plus 3 replies while attached, and 1 command plus 1 reply after detach, make 8
    // new lines.
    for (int i = 0; i < 500 && all.size() < before + 8; ++i) {
        all = server.sink().sessionLines(marker);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(all.size(), before + 8);
    // The slice drops the last two (post-detach) lines, leaving the six the monitor should have
    // got, in order.
    const std::vector<std::string> expected(all.begin() + static_cast<std::ptrdiff_t>(before),
                                            all.end() - 2);
    EXPECT_EQ(monitor->lines(), expected);
}

// Each name is announced once per on-line period, though every login is reported.
TEST(ControllerLoginAnnouncement, EachUserNameAnnouncedOncePerOnlinePeriod) {
    ControllerHarness server;
    ASSERT_TRUE(server.online());
    // Quitting and waiting for the close before the next login keeps the logins strictly in order.
    const auto login = [&](const std::string& name) {
        FtpTestClient client;
        ASSERT_TRUE(loggedIn(client, server.port(), name, "pw"));
        ASSERT_TRUE(quitAndClosed(client));
    };
    login("anna");
    // "ANNA" logs into anna's account, and it is not announced a second time.
    login("ANNA"); // the same account, told apart from nobody by case
    login("bob");
    login("anna");
    // 4 logins reported, yet only two names are announced.
    EXPECT_EQ(server.sink().loginCount(), 4u);
    const auto announced = server.sink().announcements();
    ASSERT_EQ(server.sink().announcedNames(), (std::vector<std::string>{"anna", "bob"}));
    EXPECT_EQ(announced[0].peerAddress, "127.0.0.1");
    EXPECT_GT(announced[0].peerPort, 0);

    // After an off-line period every name is announced again at its next login.
    server.run([&] { server.controller().stopServer(); });
    ASSERT_TRUE(server.run([&] { return server.controller().startServer(); }));
    login("bob");
    login("bob");
    EXPECT_EQ(server.sink().announcedNames(), (std::vector<std::string>{"anna", "bob", "bob"}));
}

// A speed-limited download is listed with its position while it runs and disappears when it ends.
TEST(ControllerOperatorList, RunningTransferIsShownWithItsPositionUntilItEnds) {
    ControllerHarness server;
    ASSERT_TRUE(server.online());
    TempDir files;
    // Five seconds' worth at 10 KB/s (16 KiB per second). The speed limit's sleeps hold the
    // connection's thread, so the transfer is watched while it runs and then read to its end.
    const std::string paced(5 * 16384, 'p');
    writeFile(files.path() + "paced.bin", paced);
    server.run([&] {
        CUser dora = makeAccount("dora", "pw");
        CDirectory home;
        // Drops the last character of the temporary path (the trailing separator) for the
        // directory's disk path.
        home.diskPath = files.path().substr(0, files.path().size() - 1);
        // canRead allows RETR; canList and isHome make this the account's listed home.
        home.canRead = home.canList = 1;
        home.isHome = 1;
        dora.directories.push_back(home);
        dora.downloadSpeedLimit = 10;
        server.controller().users().addOrReplaceAccount(dora);
    });
    FtpTestClient client;
    ASSERT_TRUE(loggedIn(client, server.port(), "dora", "pw"));
    const auto transfer = [&] { return server.waitForConnections(1).at(0).transfer; };
    // Waits (bounded) until the shown transfer satisfies done.
    const auto waitForTransfer = [&](const auto& done) {
        TransferProgress shown;
        for (int i = 0; i < 500; ++i) {
            shown = transfer();
            if (done(shown)) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return shown;
    };
    // Before any RETR, the record shows no transfer.
    EXPECT_EQ(transfer().direction, TransferProgress::Direction::None);

    // The passive data connection is open before RETR, which answers 150.
    auto data = client.openPassive();
    ASSERT_TRUE(data);
    ASSERT_EQ(client.command("RETR paced.bin").code, 150);
    // The position moves on as the speed limit's windows pass, and stays within the file.
    std::uint64_t received = 0;
    // Each pass reads 4 KiB past a window boundary. First pass: 16384 + 4096 − 0 = 20480 bytes,
    // total 20480. Second: 32768 + 4096 − 20480 = 16384, total 36864.
    for (const std::uint64_t atLeast : {16384u, 32768u}) {
        // A chunk past a window's 16 KiB is sent only after that window turned.
        const std::uint64_t more = atLeast + 4096 - received;
        ASSERT_TRUE(client.readData(*data, more));
        received += more;
        const TransferProgress shown =
            waitForTransfer([&](const TransferProgress& p) { return p.position >= atLeast; });
        EXPECT_EQ(shown.direction, TransferProgress::Direction::Download);
        EXPECT_EQ(shown.fileName, "/paced.bin");
        EXPECT_EQ(shown.size, paced.size());
        EXPECT_GE(shown.position, atLeast);
        // Still below the file size, since the sleeps hold the rest of the transfer back.
        EXPECT_LT(shown.position, paced.size());
    }
    // Once it has completed, the list shows no transfer any more.
    const auto rest = client.readAllData(*data);
    ASSERT_TRUE(rest);
    EXPECT_EQ(received + rest->size(), paced.size());
    // The 226 reply follows the data.
    EXPECT_EQ(client.readReply().last(), "226 Transfer ok");
    const TransferProgress after = waitForTransfer(
        [](const TransferProgress& p) { return p.direction == TransferProgress::Direction::None; });
    EXPECT_EQ(after.direction, TransferProgress::Direction::None);
    EXPECT_EQ(after.fileName, "");
}
