// End-to-end tests of the control channel and the session commands, against the daemon.

#include "accounts/UserDatabase.h"
#include "tests/engine/EndToEndSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

// A daemon with one account, anna / pw, started before each test.
class SessionDaemon : public ::testing::Test {
protected:
    // The settings are handed to the daemon fixture, but the tests that use this fixture get the
    // empty default; a test that needs other settings builds its own DaemonFixture in its body.
    explicit SessionDaemon(SettingItems settings = {})
        : daemon_(TARVIK_DAEMON_PATH, std::move(settings)) {}

    void SetUp() override {
        // The account is written into the daemon's data before the daemon starts, so the running
        // daemon can log it in. A failed start ends the test here, before its body runs.
        saveAccounts(daemon_, {makeAccount("anna", "pw")});
        ASSERT_TRUE(daemon_.start());
    }

    std::uint16_t port() const { return daemon_.port(); }

    // Tests reach the daemon through this member for its port, its output and waitForLine.
    DaemonFixture daemon_;
};

// One command and the full reply expected for it; a multi-line reply lists each of its lines.
struct ReplyCase {
    std::string command;
    std::vector<std::string> lines; // the whole reply, line by line
};

// Sends every command on the client and checks each reply line for line; the connection
// stays open throughout.
void expectReplies(FtpTestClient& client, const std::vector<ReplyCase>& cases) {
    // The cases run in order on one connection, so each reply must be read in full before the next
    // command goes out.
    for (const auto& c : cases) {
        const FtpReply reply = client.command(c.command);
        // The line check only records a mismatch, so the remaining cases still run.
        EXPECT_EQ(reply.lines, c.lines) << "command \"" << c.command << "\"";
        // An incomplete reply would leave the stream out of step with every later command, so the
        // helper stops here. The ASSERT returns from this helper only, and the calling test goes
        // on.
        ASSERT_TRUE(reply.complete) << "command \"" << c.command << "\": " << reply.error;
    }
}

} // namespace

// --- Cutting the received bytes into lines -----------------------------------------------

using SessionLineSplitting = SessionDaemon;

// Each case gets its own logged-in connection, so bytes left over from one case can never be read
// as part of the next.
TEST_F(SessionLineSplitting, LinesEndOnlyAtCrLfAndEmptyOrBlankLedLinesGetNoReply) {
    struct Case {
        const char* name;
        std::vector<std::string> packets; // sent apart; no reply may come between them
        std::vector<std::string> replies; // the replies after the last packet, in order
    };
    // The zero-byte packet is built with an explicit length of 11, because the const char*
    // constructor would stop at the zero and send only "NOOP". Neither the empty line nor the line
    // led by a space gets a reply; the NOOP at the end of the loop shows that.
    const std::vector<Case> cases = {
        {"two commands in one packet", {"NOOP\r\nSYST\r\n"}, {"200 OK", "215 UNIX Type: L8"}},
        {"one command in two packets", {"NO", "OP\r\n"}, {"200 OK"}},
        {"CR and LF in two packets", {"SYST\r", "\n"}, {"215 UNIX Type: L8"}},
        // The bare LF stays part of the line, so the verb is not known.
        {"bare LF", {"SYST\n", "\r\n"}, {"500 Unknown command ."}},
        {"bare CR", {"SYST\r", "X\r\n"}, {"500 Unknown command ."}},
        {"empty line", {"\r\n"}, {}},
        {"line starting with a space", {" NOOP\r\n"}, {}},
        // The text of one read ends at a zero byte: the rest of that read, line end included,
        // is lost.
        {"zero byte", {std::string("NOOP\0SYST\r\n", 11), "\r\n"}, {"200 OK"}},
        {"verb in lower case", {"noop\r\n"}, {"200 OK"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FtpTestClient client;
        ASSERT_TRUE(loggedIn(client, port(), "anna", "pw"));
        // Only the last packet of a case completes a CRLF. The gap checks show that the daemon
        // answers nothing while a line is still open.
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            ASSERT_TRUE(client.sendRaw(c.packets[i])) << client.lastError();
            if (i + 1 < c.packets.size()) {
                // If nothing arrives within 150 ms, the daemon is taken to be waiting for more of
                // the line.
                EXPECT_TRUE(client.expectNoDataWithin(150ms));
            }
        }
        // The replies are read one by one. A case with no expected reply reads nothing here.
        for (const std::string& expected : c.replies) {
            EXPECT_EQ(client.readReply().last(), expected);
        }
        // Nothing else was answered: the next reply is the one to this NOOP.
        EXPECT_EQ(client.command("NOOP").last(), "200 OK");
    }
}

// --- The interpreter's checks, in their order ----------------------------------------------

using SessionCommandFrame = SessionDaemon;

// Checks are run in this order: a verb that does not exist gets 500 before the login check; a
// known verb, whatever its case or argument, gets 530 before login; and CWD, USER and PASS without
// an argument get 501 even before login, so the argument check comes first of all. "PASS " with
// only a trailing space counts as having no argument.
TEST_F(SessionCommandFrame, ArgumentCheckComesBeforeTheVerbAndLoginChecks) {
    const std::string logIn = "530 Please log in with USER and PASS first.";
    FtpTestClient client;
    ASSERT_TRUE(greeted(client, port()));
    expectReplies(client, {
                              {"HELP", {"500 Unknown command ."}},
                              {"FOO bar", {"500 Unknown command ."}},
                              {"SYST", {logIn}},
                              {"NOOP", {logIn}},
                              {"noop now", {logIn}},
                              {"QUIT", {logIn}},
                              {"SITE MSG hello", {logIn}},
                              {"CWD", {"501 Syntax error"}},
                              {"USER", {"501 Syntax error"}},
                              {"PASS", {"501 Syntax error"}},
                              {"PASS ", {"501 Syntax error"}},
                          });
    // The login happens between the two lists, so the second list shows what changes after it.
    // SITE still needs an argument, SITE HELP is not implemented, and HELP stays unknown.
    ASSERT_EQ(client.login("anna", "pw").last(), "230 Logged on");
    expectReplies(client, {
                              {"SITE", {"501 Syntax error"}},
                              {"SITE ", {"501 Syntax error"}},
                              {"SITE HELP", {"502 Command not implemented."}},
                              {"HELP", {"500 Unknown command ."}},
                              {"NOOP", {"200 OK"}},
                          });
}

// --- Session commands ---------------------------------------------------------------------

using SessionCommands = SessionDaemon;

// These commands answer without a login. PBSZ ignores its argument and always reports 0. PROT
// takes P and E as encrypting and C as not, in either case. Any other argument gets 500 with the
// argument echoed.
TEST_F(SessionCommands, NegotiationCommandsAnswerBeforeLogin) {
    FtpTestClient client;
    ASSERT_TRUE(greeted(client, port()));
    expectReplies(client, {
                              {"AUTH TLS", {"502 Command not implemented."}},
                              {"AUTH SSL", {"502 Command not implemented."}}, // "Security" is 0
                              {"PBSZ 0", {"200 Command ok.  PBSZ=0."}},
                              {"PBSZ whatever", {"200 Command ok.  PBSZ=0."}},
                              {"PROT p", {"200 Encrypting Data Channel."}},
                              {"PROT E", {"200 Encrypting Data Channel."}},
                              {"PROT c", {"200 Not Encrypting Data Channel."}},
                              {"PROT Q", {"500 PROT Q: command not understood"}},
                              {"PROT private", {"500 PROT private: command not understood"}},
                              {"FEAT",
                               {"211-Extension supported", "AUTH SSL", "PBSZ", "PROT", "SIZE",
                                "SITE PSWD;MSG", "211 End"}},
                          });
}

// TYPE echoes its argument without checking it. REST skips leading spaces and takes the leading
// digits, with an optional plus sign. Text without digits, or a minus sign, gives 0. A value too
// big for 64 bits is clamped to 9223372036854775807, the largest signed 64-bit value.
TEST_F(SessionCommands, TypeRestSystAndNoopAfterLogin) {
    // Every REST reply is this prefix followed by the parsed offset and a full stop.
    const std::string rest = "350 REST supported. Ready to resume at byte offset ";
    FtpTestClient client;
    ASSERT_TRUE(loggedIn(client, port(), "anna", "pw"));
    expectReplies(client, {
                              {"TYPE I", {"200 Type set to I"}},
                              {"TYPE a N", {"200 Type set to a N"}},
                              {"type X", {"200 Type set to X"}},
                              {"REST abc", {rest + "0."}},
                              {"REST -5", {rest + "0."}},
                              {"REST   100xyz", {rest + "100."}},
                              {"REST +7", {rest + "7."}},
                              {"REST 5000000000", {rest + "5000000000."}},
                              {"REST 99999999999999999999", {rest + "9223372036854775807."}},
                              {"SYST", {"215 UNIX Type: L8"}},
                              {"NOOP with an argument", {"200 OK"}},
                          });
}

// --- The end of a session -----------------------------------------------------------------

TEST(SessionQuit, ByeTextBecomesContinuationAndFinalLinesThenTheConnectionCloses) {
    struct Case {
        const char* byeMessage;
        const char* verb;
        // Regular expressions let the version and the time stamp be matched without fixing their
        // exact text.
        std::vector<std::string> linePatterns; // regular expressions, one per line
        // When this is false, every line is a "220-" continuation line, so the reply is never
        // complete.
        bool finalLine;                        // the reply ends with a "220 " line
    };
    // The dots are escaped so that they match only a literal dot.
    const std::string version = "Tarvik Server Version 1\\.6\\.8";
    // The time stamp has two spaces between date and time. Month and day have one or two digits;
    // the time fields always have two.
    const std::string timestamp = "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}  [0-9]{2}:[0-9]{2}:[0-9]{2}";
    // The bye text is split at CRLF. Every line but the last becomes a "220-" line and the last
    // becomes "220 ", with %v and %t filled in. In the third case the text ends with CRLF, so both
    // of its lines are continuation lines and no final line follows. BYE and lower-case quit end
    // the session like QUIT.
    const std::vector<Case> cases = {
        {"Bye %v at %t\r\nSee you %v",
         "QUIT",
         {"220-Bye " + version + " at " + timestamp, "220 See you " + version},
         true},
        {"Bye.%v", "BYE", {"220 Bye\\." + version}, true},
        {"So long\r\nand thanks\r\n", "quit", {"220-So long", "220-and thanks"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byeMessage);
        // The bye text is a daemon setting, so each case starts its own daemon with that text.
        DaemonFixture daemon(TARVIK_DAEMON_PATH,
                             {{"Bye Message", SettingItem::text(c.byeMessage)}});
        saveAccounts(daemon, {makeAccount("anna", "pw")});
        ASSERT_TRUE(daemon.start());
        FtpTestClient client;
        ASSERT_TRUE(loggedIn(client, daemon.port(), "anna", "pw"));
        const FtpReply reply = client.command(c.verb);
        ASSERT_EQ(reply.lines.size(), c.linePatterns.size()) << ::testing::PrintToString(reply);
        for (std::size_t i = 0; i < reply.lines.size(); ++i) {
            EXPECT_TRUE(std::regex_match(reply.lines[i], std::regex(c.linePatterns[i])))
                << reply.lines[i];
        }
        EXPECT_EQ(reply.complete, c.finalLine);
        // After the bye reply the daemon closes the connection by itself.
        EXPECT_TRUE(client.waitForClose());
        // Nothing follows the bye reply before the close.
        EXPECT_EQ(client.bytesBeforeClose(), "");
    }
}

// --- SITE ---------------------------------------------------------------------------------

TEST(SessionSite, MessageToTheAdministratorFollowsTheAccountPermission) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    // The two accounts differ only in the message permission, so the reply depends on that flag
    // alone.
    CUser talker = makeAccount("talker", "pw");
    talker.canSendMessage = 1;
    CUser mute = makeAccount("mute", "pw");
    mute.canSendMessage = 0;
    saveAccounts(daemon, {talker, mute});
    ASSERT_TRUE(daemon.start());

    // A structured binding over an initializer list of pairs gives each account name together with
    // its expected reply.
    for (const auto& [user, expected] : {std::pair{"talker", "200 Message sent to Administrator."},
                                         std::pair{"mute", "530 Cannot send message."}}) {
        SCOPED_TRACE(user);
        FtpTestClient client;
        ASSERT_TRUE(loggedIn(client, daemon.port(), user, "pw"));
        EXPECT_EQ(client.command("SITE MSG please call me").last(), expected);
        // The lower-case form with no message text gets the same answer as the full form.
        EXPECT_EQ(client.command("site msg").last(), expected);
        // Both a granted and a refused SITE MSG leave the session usable.
        EXPECT_EQ(client.command("NOOP").last(), "200 OK");
    }
}

TEST(SessionSite, PasswordChangeAnswersByResultAndLastsBeyondTheRun) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    CUser fixed = makeAccount("fixed", "pw");
    // This account may not change its password, so a well-formed request is refused anyway.
    fixed.canChangePassword = 0;
    CUser anna = makeAccount("anna", "Secret1");
    anna.canChangePassword = 1;
    // The new password needs at least six characters; the three-character "abc" below fails this
    // rule with 432.
    anna.minPasswordLength = 6;
    saveAccounts(daemon, {fixed, anna});
    ASSERT_TRUE(daemon.start());

    {
        FtpTestClient client;
        ASSERT_TRUE(loggedIn(client, daemon.port(), "fixed", "pw"));
        EXPECT_EQ(client.command("SITE PSWD pw longenough").last(), "530 Cannot change password.");
    }
    {
        FtpTestClient client;
        ASSERT_TRUE(loggedIn(client, daemon.port(), "anna", "Secret1"));
        // The first words of the argument are the old password and the rest is the new one. In the
        // third case the lower-case "secret1" passes the old-password check, so the 432 comes from
        // the length check alone.
        expectReplies(client,
                      {
                          {"SITE PSWD wrong newpass1",
                           {"431 Password not changed, no match for old password."}},
                          {"SITE PSWD newpass1", // no space: the old password is empty
                           {"431 Password not changed, no match for old password."}},
                          {"SITE PSWD secret1 abc",
                           {"432 Password not changed, insufficient characters in new password."}},
                          // The old password is compared ignoring case; quotes are stripped.
                          {"site pswd \"SECRET1\" \"newpass1\"", {"230 Password changed okay."}},
                      });
    }
    {
        // A new connection logs in with the changed password, so the change took effect at once.
        FtpTestClient client;
        ASSERT_TRUE(loggedIn(client, daemon.port(), "anna", "newpass1"));
    }
    {
        FtpTestClient client;
        ASSERT_TRUE(greeted(client, daemon.port()));
        // The old password no longer works.
        EXPECT_EQ(client.login("anna", "Secret1").last(), "530 Login or password incorrect.");
    }
    // A stop with status 0 comes before reading the data directory, so the account data the daemon
    // saved at exit is what gets checked.
    ASSERT_EQ(daemon.stop(), 0) << daemon.output();
    UserDatabase saved(daemon.dataDir());
    ASSERT_TRUE(saved.loadUsers());
    CUser account;
    ASSERT_TRUE(saved.getAccount("anna", account));
    // The new password was written to the account data, so it lasts beyond this run of the daemon.
    EXPECT_EQ(account.password, "newpass1");
}

TEST(SessionSite, PasswordsOfSitePswdAreMaskedInTheLog) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    CUser anna = makeAccount("anna", "Secret1");
    anna.canChangePassword = 1;
    saveAccounts(daemon, {anna});
    ASSERT_TRUE(daemon.start());
    FtpTestClient client;
    ASSERT_TRUE(loggedIn(client, daemon.port(), "anna", "Secret1"));
    EXPECT_EQ(client.command("SITE PSWD Secret1 n3wSecret").last(), "230 Password changed okay.");
    EXPECT_EQ(client.command("site pswd \"n3wSecret\" \"other-1\"").last(),
              "230 Password changed okay.");
    // Each command line is logged before its reply is sent.
    const std::string masked[] = {"SITE PSWD " + std::string(17, '*'),
                                  "site pswd " + std::string(21, '*')};
    for (const std::string& text : masked) {
        // The line is found by its first ten characters, the verb and its space, in the case the
        // client sent. The end of the line is then compared with the fully masked text.
        const auto line = daemon.waitForLine("- anna (127.0.0.1) > " + text.substr(0, 10));
        ASSERT_TRUE(line) << text;
        EXPECT_TRUE(line->ends_with("> " + text)) << *line;
    }
    const std::string log = daemon.output();
    // No password, old or new, appears anywhere in the daemon's output.
    for (const char* secret : {"Secret1", "n3wSecret", "other-1"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// --- The log of a connection ----------------------------------------------------------------

using SessionLog = SessionDaemon;

TEST_F(SessionLog, LineBreaksInsideACommandLineNeverStartALogLine) {
    // A bare CR or LF does not end a command line; logged as it is, the text after it would
    // look like a log line of its own.
    const std::string forged = "2004-1-1  00:00:00- admin (10.0.0.1) > forged";
    FtpTestClient client;
    ASSERT_TRUE(loggedIn(client, port(), "anna", "pw"));
    for (const char* lineBreak : {"\n", "\r"}) {
        // A bare LF or CR does not end the line, so the whole text is one unknown verb.
        EXPECT_EQ(client.command("NOOP" + std::string(lineBreak) + forged).last(),
                  "500 Unknown command .");
    }
    // Each command line is logged before its reply is sent.
    for (const char* escaped : {"\\n", "\\r"}) {
        // The line break is logged as a backslash and a letter, which keeps the forged text on the
        // same log line.
        const auto line = daemon_.waitForLine("- anna (127.0.0.1) > NOOP" + std::string(escaped));
        ASSERT_TRUE(line) << escaped;
        EXPECT_TRUE(line->ends_with("> NOOP" + std::string(escaped) + forged)) << *line;
    }
    const std::string log = daemon_.output();
    // Both the daemon's output and its log file are checked. Neither may hold the forged text at
    // the start of a line, nor any CR at all.
    for (const std::string& text : {log, daemon_.logFileText()}) {
        EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
        EXPECT_EQ(text.find("\r"), std::string::npos) << text;
    }
}

TEST(SessionImplicitTls, FailedHandshakeIsLoggedLikeAnyConnectionWithItsAddress) {
    // With this Security value the daemon expects a TLS handshake as soon as a client connects.
    DaemonFixture daemon(TARVIK_DAEMON_PATH, {{"Security", SettingItem::number(2)}});
    ASSERT_TRUE(daemon.start());
    FtpTestClient plain;
    ASSERT_TRUE(plain.connect(daemon.port()));
    // The client's own port shows up in the daemon's "connected" log line, and the check below
    // matches on it.
    const std::string peerPort = std::to_string(plain.localPort());
    ASSERT_TRUE(plain.sendLine("USER anna")); // plain text where a TLS hello belongs
    EXPECT_TRUE(plain.waitForClose());
    // Waiting for the disconnect line means all three lines are written before the output is read.
    ASSERT_TRUE(daemon.waitForLine("-  User disconnected from "));
    const std::string log = daemon.output();
    const std::size_t connected = log.find("-  User connected from 127.0.0.1 " + peerPort + "\n");
    const std::size_t failed = log.find("> TLS handshake failed");
    // The disconnect line ends with the address and a space, with no port.
    const std::size_t disconnected = log.find("-  User disconnected from 127.0.0.1 \n");
    ASSERT_NE(connected, std::string::npos) << log;
    ASSERT_NE(failed, std::string::npos) << log;
    ASSERT_NE(disconnected, std::string::npos) << log;
    EXPECT_LT(connected, failed) << log;
    EXPECT_LT(failed, disconnected) << log;
}

// --- Idle time-out ------------------------------------------------------------------------

TEST(SessionIdle, SilentConnectionTimesOutAndCloses) {
    // With this Timeout setting, a client that sends nothing gets the time-out reply within the 4
    // s checked below.
    DaemonFixture daemon(TARVIK_DAEMON_PATH, {{"Timeout", SettingItem::number(0)}});
    ASSERT_TRUE(daemon.start());
    // The client's own read limit of 6 s is longer than the 4 s bound, so a slow daemon fails the
    // check on elapsed time, not the read.
    FtpTestClient client(6s);
    ASSERT_TRUE(greeted(client, daemon.port()));
    const auto start = std::chrono::steady_clock::now();
    const FtpReply reply = client.readReply();
    EXPECT_EQ(reply.last(), "426 Connection timed out, aborting transfer");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(client.waitForClose());
    EXPECT_EQ(client.bytesBeforeClose(), "");
}

// --- Clients that misbehave ---------------------------------------------------------------

namespace {

// Connects a plain socket, reads the greeting, sends the bytes and resets the connection.
void sendThenReset(std::uint16_t port, std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The 5 s receive time-out keeps the greeting read below from blocking without end.
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    char greeting[512];
    // The greeting is read first, so the daemon has taken the connection before the partial line
    // arrives.
    EXPECT_GT(::recv(fd, greeting, sizeof greeting, 0), 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    // Lingering on with a zero time makes close send a reset instead of an orderly end of stream.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

} // namespace

using SessionRobustness = SessionDaemon;

TEST_F(SessionRobustness, ClientsThatVanishMidLineHarmNoOther) {
    FtpTestClient steady;
    ASSERT_TRUE(loggedIn(steady, port(), "anna", "pw"));

    // This client is reset while the line "NOO" is still unfinished.
    sendThenReset(port(), "NOO");
    for (int i = 0; i < 10; ++i) { // gone before the greeting could be read
        FtpTestClient gone;
        // Each client is destroyed as soon as it is connected, before it reads the greeting.
        ASSERT_TRUE(gone.connect(port()));
    }
    {
        FtpTestClient closing;
        ASSERT_TRUE(greeted(closing, port()));
        // These clients close normally with half a line sent, one before login and one after.
        ASSERT_TRUE(closing.sendRaw("NOO"));
    }
    {
        FtpTestClient loggedInThenGone;
        ASSERT_TRUE(loggedIn(loggedInThenGone, port(), "anna", "pw"));
        ASSERT_TRUE(loggedInThenGone.sendRaw("SYS"));
    }
    // The connection opened first is still answered after all the others went away.
    EXPECT_EQ(steady.command("NOOP").last(), "200 OK");
    FtpTestClient later;
    EXPECT_TRUE(loggedIn(later, port(), "anna", "pw"));
    EXPECT_EQ(steady.command("SYST").last(), "215 UNIX Type: L8");
}

TEST_F(SessionRobustness, OverlongLineEndsOnlyItsOwnConnection) {
    FtpTestClient steady;
    ASSERT_TRUE(loggedIn(steady, port(), "anna", "pw"));

    FtpTestClient flooding;
    ASSERT_TRUE(greeted(flooding, port()));
    // Long, but within the bound: an ordinary unknown verb.
    EXPECT_EQ(flooding.command(std::string(8000, 'A')).last(), "500 Unknown command .");
    // 9000 bytes with no CRLF go past the bound. The daemon then closes this connection without a
    // reply and logs why.
    ASSERT_TRUE(flooding.sendRaw(std::string(9000, 'B')));
    EXPECT_TRUE(flooding.waitForClose());
    EXPECT_EQ(flooding.bytesBeforeClose(), "");
    EXPECT_TRUE(daemon_.waitForLine("longer than 8192 bytes"));

    // The other connection and new logins are not affected.
    EXPECT_EQ(steady.command("NOOP").last(), "200 OK");
    FtpTestClient later;
    EXPECT_TRUE(loggedIn(later, port(), "anna", "pw"));
}
