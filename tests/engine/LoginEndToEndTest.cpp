// End-to-end tests of USER and PASS against the daemon: replies, log lines, account limits and
// logging in again on the same connection.

#include "tests/engine/EndToEndSupport.h"

#include <gtest/gtest.h>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

// The whole last line of every refused PASS in these tests, whether the password is wrong, the
// account is disabled or unknown, or PASS came before any USER.
const char* const kIncorrect = "530 Login or password incorrect.";

// Accounts: Anna (stored with a capital letter), one with an empty password, one disabled.
class LoginSequence : public ::testing::Test {
protected:
    void SetUp() override {
        // The disabled account keeps a valid password, so its refusal can only come from the
        // disabled flag.
        CUser disabled = makeAccount("off", "pw");
        disabled.disabled = 1;
        // The accounts are saved before start() so the daemon finds them when it starts.
        saveAccounts(daemon_, {makeAccount("Anna", "s3cret!x"), makeAccount("open", ""), disabled});
        ASSERT_TRUE(daemon_.start());
    }

    DaemonFixture daemon_{TARVIK_DAEMON_PATH};
};

} // namespace

TEST_F(LoginSequence, NameIsLowerCasedAndThePasswordMaskedInTheLog) {
    FtpTestClient client;
    ASSERT_TRUE(greeted(client, daemon_.port()));
    // The lower-case verb is accepted, and the reply already names the account in lower case
    // though it is stored as "Anna".
    EXPECT_EQ(client.command("user Anna").last(), "331 Password required for anna");
    EXPECT_EQ(client.command("pass s3cret!x").last(), "230 Logged on");
    // A second PASS after a successful login is out of sequence but does not end the session, as
    // the NOOP after it shows.
    EXPECT_EQ(client.command("PASS s3cret!x").last(), "503 Bad sequence of commands.");
    EXPECT_EQ(client.command("NOOP").last(), "200 OK");

    // Waiting for the NOOP's log line makes sure every earlier line is in the output before it is
    // read. The label switches from "(not logged in)" to "anna" at USER, before the password is
    // checked.
    ASSERT_TRUE(daemon_.waitForLine("- anna (127.0.0.1) > 200 OK"));
    const std::string log = daemon_.output();
    EXPECT_NE(log.find("- (not logged in) (127.0.0.1) > 220 "), std::string::npos) << log;
    EXPECT_NE(log.find("- (not logged in) (127.0.0.1) > user Anna"), std::string::npos) << log;
    EXPECT_NE(log.find("- anna (127.0.0.1) > 331 Password required for anna"), std::string::npos)
        << log;
    // The trailing newline checks that the asterisks end the line, so nothing of the password
    // follows them in either spelling of PASS.
    EXPECT_NE(log.find("- anna (127.0.0.1) > pass ********\n"), std::string::npos) << log;
    EXPECT_NE(log.find("- anna (127.0.0.1) > PASS ********\n"), std::string::npos) << log;
    EXPECT_NE(log.find("- anna (127.0.0.1) > 230 Logged on"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST_F(LoginSequence, RefusedLoginsEndTheConnection) {
    struct Case {
        const char* name;
        std::vector<std::string> commands; // all but the last answered, the last refused
        std::string refusal;
        std::string logLabel; // the user name in the log line of the refusal
    };
    const std::vector<Case> cases = {
        {"PASS before USER", {"PASS s3cret!x"}, kIncorrect, "(not logged in)"},
        {"wrong password", {"USER ANNA", "PASS nope"}, kIncorrect, "anna"},
        {"password in another case", {"USER anna", "PASS S3CRET!X"}, kIncorrect, "anna"},
        {"disabled account", {"USER Off", "PASS pw"}, kIncorrect, "off"},
        {"unknown account", {"USER nobody", "PASS pw"}, kIncorrect, "nobody"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FtpTestClient client;
        ASSERT_TRUE(greeted(client, daemon_.port()));
        // Every command but the last is expected to get 331; "i + 1 < size" gives no iterations
        // for the one-command case. With two commands only i = 0 runs.
        for (std::size_t i = 0; i + 1 < c.commands.size(); ++i) {
            EXPECT_EQ(client.command(c.commands[i]).code, 331);
        }
        EXPECT_EQ(client.command(c.commands.back()).last(), c.refusal);
        EXPECT_TRUE(client.waitForClose());
        // After the refusal the server closes without sending anything more.
        EXPECT_EQ(client.bytesBeforeClose(), "");
        // The label is the lower-cased name given to USER, e.g. "USER Off" logs as "off"; with no
        // USER it stays "(not logged in)".
        EXPECT_TRUE(daemon_.waitForLine("- " + c.logLabel + " (127.0.0.1) > " + c.refusal));
    }
}

TEST_F(LoginSequence, EmptyStoredPasswordAcceptsAnyPassword) {
    for (const char* password : {"whatever", " ", "x y z"}) {
        SCOPED_TRACE(password);
        FtpTestClient client;
        // "OPEN" matches the stored "open", and even a single space counts as a password here.
        EXPECT_TRUE(loggedIn(client, daemon_.port(), "OPEN", password));
    }
}

// --- Limits per account -------------------------------------------------------------------

TEST(LoginAccountLimits, LoginBeyondTheLimitIsRefusedAtUserUntilASessionEnds) {
    struct Case {
        const char* name;
        int maxConnections;
        int maxConnectionsPerIp;
        // How many anna sessions fit before the next is refused. The per-address case expects a
        // maxConnections of 0 to leave the per-account limit off.
        int limit;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"per account", 2, 0, 2,
         "421 Refusing connection. No more connections allowed  for this user."},
        {"per address", 0, 1, 1,
         "421 Refusing connection. No more connections allowed from your IP for this user."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonFixture daemon(TARVIK_DAEMON_PATH);
        CUser anna = makeAccount("anna", "pw");
        anna.maxConnections = c.maxConnections;
        anna.maxConnectionsPerIp = c.maxConnectionsPerIp;
        saveAccounts(daemon, {anna, makeAccount("bob", "pw")});
        ASSERT_TRUE(daemon.start());

        std::vector<FtpTestClient> sessions(static_cast<std::size_t>(c.limit));
        for (auto& session : sessions) {
            ASSERT_TRUE(loggedIn(session, daemon.port(), "anna", "pw"));
        }
        {
            FtpTestClient refused;
            ASSERT_TRUE(greeted(refused, daemon.port()));
            // The refusal comes at USER, before any password, and "Anna" counts against the
            // sessions of "anna".
            EXPECT_EQ(refused.command("USER Anna").last(), c.refusal);
            EXPECT_TRUE(refused.waitForClose());
        }
        {
            FtpTestClient other; // the limit belongs to the account
            // Bob still logs in, so the full count belongs to anna alone.
            EXPECT_TRUE(loggedIn(other, daemon.port(), "bob", "pw"));
        }
        // Once one session has quit and its close is seen, the freed slot admits the next anna
        // login.
        ASSERT_TRUE(quitAndClosed(sessions.front()));
        FtpTestClient next;
        EXPECT_TRUE(loggedIn(next, daemon.port(), "anna", "pw"));
    }
}

// --- USER again on a logged-in connection -------------------------------------------------

// With one user allowed on the server, one session per account and one per address, any count
// that a repeated login leaks or gives back twice shows at the next connection.
class LoginAgain : public ::testing::Test {
protected:
    void SetUp() override {
        CUser anna = makeAccount("anna", "pw");
        anna.maxConnections = 1;
        anna.maxConnectionsPerIp = 1;
        saveAccounts(daemon_, {anna, makeAccount("bob", "pw")});
        ASSERT_TRUE(daemon_.start());
    }

    void expectServerFull() {
        FtpTestClient refused;
        // With "Max Users" at 1 and one session logged in, a new connection is refused with 421
        // right at the greeting.
        EXPECT_TRUE(connectExpecting(refused, daemon_.port(), 421));
    }

    DaemonFixture daemon_{TARVIK_DAEMON_PATH, {{"Max Users", SettingItem::number(1)}}};
};

TEST_F(LoginAgain, SecondLoginOnTheSameConnectionKeepsOneCount) {
    FtpTestClient client;
    ASSERT_TRUE(loggedIn(client, daemon_.port(), "anna", "pw"));
    // Two rounds show that repeating USER and PASS neither adds a count, which would keep the last
    // login out, nor releases one, which would let expectServerFull's connection in.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(client.command("USER anna").last(), "331 Password required for anna");
        // Between USER and PASS the connection counts as logged out.
        EXPECT_EQ(client.command("NOOP").last(), "530 Please log in with USER and PASS first.");
        EXPECT_EQ(client.command("PASS pw").last(), "230 Logged on");
        EXPECT_EQ(client.command("NOOP").last(), "200 OK");
        expectServerFull();
    }
    ASSERT_TRUE(quitAndClosed(client));
    FtpTestClient next;
    EXPECT_TRUE(loggedIn(next, daemon_.port(), "anna", "pw"));
}

TEST_F(LoginAgain, RefusedSecondLoginReleasesTheFirst) {
    FtpTestClient client;
    ASSERT_TRUE(loggedIn(client, daemon_.port(), "anna", "pw"));
    EXPECT_EQ(client.command("USER bob").last(), "331 Password required for bob");
    // Bob's wrong password ends the whole connection; the next anna login succeeding shows anna's
    // earlier session was released as well.
    EXPECT_EQ(client.command("PASS wrong").last(), kIncorrect);
    EXPECT_TRUE(client.waitForClose());
    FtpTestClient next;
    EXPECT_TRUE(loggedIn(next, daemon_.port(), "anna", "pw"));
}

// --- The server's user limit at PASS ------------------------------------------------------

TEST(LoginUserLimit, GreetedConnectionsLogInOnlyUpToMaxUsers) {
    const std::string full = "421 Full house - come back later.";
    for (const int maxUsers : {1, 2}) {
        SCOPED_TRACE("Max Users " + std::to_string(maxUsers));
        DaemonFixture daemon(TARVIK_DAEMON_PATH,
                             {{"Max Users", SettingItem::number(maxUsers)},
                              {"User limit Message", SettingItem::text(full.substr(4))}});
        saveAccounts(daemon, {makeAccount("anna", "pw"), makeAccount("bob", "pw")});
        ASSERT_TRUE(daemon.start());

        // Everybody is greeted while nobody is logged in, then all passwords go out before
        // any reply is read.
        std::vector<FtpTestClient> clients(static_cast<std::size_t>(maxUsers) + 3);
        // Clients alternate between anna and bob by index; with maxUsers 2 there are five: anna,
        // bob, anna, bob, anna. All are greeted because nobody is logged in yet.
        for (std::size_t i = 0; i < clients.size(); ++i) {
            ASSERT_TRUE(greeted(clients[i], daemon.port()));
            EXPECT_EQ(clients[i].command(i % 2 == 0 ? "USER anna" : "USER bob").code, 331);
        }
        // Every PASS is sent before any reply is read, so the logins compete; exactly maxUsers
        // win, but which ones is not fixed.
        for (auto& client : clients) {
            ASSERT_TRUE(client.sendLine("PASS pw"));
        }
        std::vector<FtpTestClient*> admitted;
        for (auto& client : clients) {
            const FtpReply reply = client.readReply();
            // An admitted client gets exactly this one line; everyone else must get exactly the
            // full-house line and a silent close.
            if (reply.lines == std::vector<std::string>{"230 Logged on"}) {
                admitted.push_back(&client);
                continue;
            }
            EXPECT_EQ(reply.lines, std::vector<std::string>{full});
            EXPECT_TRUE(client.waitForClose());
            EXPECT_EQ(client.bytesBeforeClose(), "");
        }
        ASSERT_EQ(admitted.size(), static_cast<std::size_t>(maxUsers));
        // The log line is matched without a user name because the refused clients may be anna or
        // bob.
        EXPECT_TRUE(daemon.waitForLine(" (127.0.0.1) > " + full));

        // A refused login counted nothing: once a user leaves, the next one gets in.
        for (FtpTestClient* client : admitted) {
            EXPECT_EQ(client->command("NOOP").last(), "200 OK");
        }
        // Quitting one admitted session must free exactly one slot, which bob then takes.
        ASSERT_TRUE(quitAndClosed(*admitted.front()));
        FtpTestClient next;
        EXPECT_TRUE(loggedIn(next, daemon.port(), "bob", "pw"));
    }
}
