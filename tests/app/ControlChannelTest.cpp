// The control channel of the running daemon, driven through `tarvik-serverd ctl ...` and, for
// the malformed and foreign requests, through the socket itself.

#include "app/ControlChannel.h"
#include "app/ControlClient.h"
#include "app/ControlProtocol.h"

#include "accounts/UserDatabase.h"
#include "tests/app/AdminTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonFixture.h"
#include "tests/support/FtpTestClient.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

// The ctl client prints this when no server answers on the socket; the stale-socket test expects
// it together with exit status 4.
const char* const kNoServer = "No server is running on this program folder.";

struct CtlRun {
    std::optional<int> status;
    std::string output; // standard output and error together
};

// Puts "--home HOME ctl" in front, so args are the words after ctl, and waits up to 20 s; an empty
// status compares unequal to every number the tests expect.
CtlRun ctl(const std::string& home, std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", home, "ctl"});
    ChildProcess client(TARVIK_DAEMON_PATH, args);
    const std::optional<int> status = client.waitForExit(20s);
    return {status, client.output()};
}

// The socket file sits beside the data files; the tests join dataDir() to file names without
// adding a separator.
std::string socketPath(const DaemonFixture& daemon) {
    return daemon.dataDir() + ".control.sock";
}

// Returns a connected descriptor or -1, closing the socket when connect fails; the path and its
// terminating NUL must fit in sun_path.
int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// Sends the bytes and reads until the server closes the connection (at most 5 s); what came
// back, or an "(error ...)" text.
std::string rawRequest(const std::string& path, const std::string& bytes) {
    const int fd = connectTo(path);
    if (fd < 0) {
        return std::string("(connect: ") + std::strerror(errno) + ")";
    }
    // MSG_NOSIGNAL turns a write to an already closed peer into an error return instead of a
    // SIGPIPE that would end the test process.
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
        // The server may have answered and closed before taking all: read its reply anyway.
    }
    std::string received;
    // A single deadline covers the whole read, and each poll waits only for the time left, so a
    // server that trickles bytes cannot stretch the wait past 5 s; on timeout "(timeout)" is
    // appended to what arrived, and the ERR and end-mark checks then fail.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            received += "(timeout)";
            break;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the server closed, which is the normal end; an error also ends the loop and
        // keeps what came before.
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return received;
}

// The thread id of the connection of user in a status listing.
std::string threadIdOf(const std::string& status, const std::string& user) {
    const std::string marker = "\t" + user + "\t127.0.0.1\t";
    const std::size_t at = status.find(marker);
    const std::size_t start = status.rfind("connection\t", at);
    if (at == std::string::npos || start == std::string::npos) {
        return {};
    }
    return status.substr(start + 11, at - start - 11);
}

// Always returns at least one part: "" gives {""}, and a trailing separator gives an empty last
// part, as "a\nb\n" gives {"a", "b", ""}; tabSeparatedStatus relies on that empty part to see the
// final line break.
std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos;
         start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Every line of a status listing is its name and its fields, separated by tabs: the three
// switches with one field each, a connection with twelve.
::testing::AssertionResult tabSeparatedStatus(const std::string& output) {
    std::vector<std::string> lines = splitAt(output, '\n');
    if (lines.empty() || !lines.back().empty()) {
        return ::testing::AssertionFailure() << "no final line break: " << output;
    }
    // Drops the empty part after the last LF, so each remaining entry is one whole line.
    lines.pop_back();
    for (const std::string& line : lines) {
        const std::vector<std::string> fields = splitAt(line, '\t');
        // The counts include the name itself: 13 is "connection" plus twelve fields, and 2 is a
        // switch plus its value. Any other name expects 0, which splitAt never returns, so a line
        // with an unknown name fails.
        const std::size_t expected =
            fields[0] == "connection"                                             ? 13
            : fields[0] == "online" || fields[0] == "open" || fields[0] == "port" ? 2
                                                                                  : 0;
        if (fields.size() != expected) {
            return ::testing::AssertionFailure()
                   << "line \"" << line << "\" has " << fields.size() << " tab-separated fields";
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(ControlChannel, StatusMessagesAndKickReachTheConnections) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    saveAccounts(daemon, {"anna"});
    ASSERT_TRUE(daemon.start());
    FtpTestClient anna;
    ASSERT_TRUE(loggedIn(anna, daemon.port(), "anna"));
    // Gives the connection a last command, which the listing below shows as "NOOP  " followed by
    // the current folder.
    ASSERT_EQ(anna.command("NOOP").code, 200);

    const CtlRun status = ctl(daemon.home(), {"status"});
    ASSERT_EQ(status.status, 0) << status.output;
    // rfind from position 0 returns 0 only if the output starts with this text: the three switches
    // in this order, then the first connection line.
    EXPECT_EQ(status.output.rfind("online\tyes\nopen\tyes\nport\t" + std::to_string(daemon.port()) +
                                      "\nconnection\t",
                                  0),
              0u)
        << status.output;
    EXPECT_TRUE(tabSeparatedStatus(status.output));
    EXPECT_NE(status.output.find("\tanna\t127.0.0.1\tNOOP  \t/\t"), std::string::npos)
        << status.output;
    const std::string id = threadIdOf(status.output, "anna");
    ASSERT_FALSE(id.empty()) << status.output;
    // After the byte counts: the peer port, and no transfer running.
    EXPECT_NE(status.output.find("\t" + std::to_string(anna.localPort()) + "\tnone\t\t0\t0\n"),
              std::string::npos)
        << status.output;

    // The words after the id reach the client as one unsolicited 214 line, joined with single
    // spaces, which is read without sending a command.
    EXPECT_EQ(ctl(daemon.home(), {"message", id, "one", "to", "anna"}).status, 0);
    EXPECT_EQ(anna.readLine(), "214 one to anna");
    // With anna the only connection, the broadcast reports reaching one.
    const CtlRun broadcast = ctl(daemon.home(), {"broadcast", "hi"});
    EXPECT_EQ(broadcast.status, 0) << broadcast.output;
    EXPECT_NE(broadcast.output.find("reached 1"), std::string::npos) << broadcast.output;
    EXPECT_EQ(anna.readLine(), "214 hi");

    // SITE MSG goes the other way, from the user to the administrator, and "messages" lists it
    // with the sender's name and address.
    EXPECT_EQ(anna.command("SITE MSG please restart at noon").last(),
              "200 Message sent to Administrator.");
    const CtlRun messages = ctl(daemon.home(), {"messages"});
    EXPECT_EQ(messages.status, 0) << messages.output;
    EXPECT_NE(messages.output.find("\tanna\t127.0.0.1\tplease restart at noon\n"),
              std::string::npos)
        << messages.output;

    // The kick ends anna's connection with no reply bytes, and the same id then finds nothing, so
    // message and a second kick both exit 1.
    const CtlRun kick = ctl(daemon.home(), {"kick", id});
    EXPECT_EQ(kick.status, 0) << kick.output;
    EXPECT_TRUE(anna.waitForClose(5s));
    EXPECT_EQ(anna.bytesBeforeClose(), "");
    // The connection is gone: neither a second kick nor a message finds it.
    EXPECT_EQ(ctl(daemon.home(), {"kick", id}).status, 1);
    EXPECT_EQ(ctl(daemon.home(), {"message", id, "late"}).status, 1);
}

TEST(ControlChannel, SwitchesDecideAboutNewConnections) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH,
                         {{"Server Closed Message", SettingItem::text("closed for the night")}});
    ASSERT_TRUE(daemon.start());

    // While closed the port still accepts, but the greeting is 421 with the configured closed
    // message; after "open" new clients get 220 again.
    ASSERT_EQ(ctl(daemon.home(), {"close"}).status, 0);
    EXPECT_NE(ctl(daemon.home(), {"status"}).output.find("open\tno\n"), std::string::npos);
    FtpTestClient refused;
    ASSERT_TRUE(refused.connect(daemon.port()));
    EXPECT_EQ(refused.readReply().last(), "421 closed for the night");

    ASSERT_EQ(ctl(daemon.home(), {"open"}).status, 0);
    FtpTestClient welcome;
    ASSERT_TRUE(welcome.connect(daemon.port()));
    EXPECT_EQ(welcome.readReply().code, 220);

    // Off-line the port is not served, but the channel still is.
    ASSERT_EQ(ctl(daemon.home(), {"offline"}).status, 0);
    EXPECT_NE(ctl(daemon.home(), {"status"}).output.find("online\tno\n"), std::string::npos);
    FtpTestClient offline;
    // Off-line nothing accepts on the FTP port, yet the ctl commands around this still succeed.
    EXPECT_FALSE(offline.connect(daemon.port()));
    ASSERT_EQ(ctl(daemon.home(), {"online"}).status, 0);
    FtpTestClient online;
    ASSERT_TRUE(online.connect(daemon.port()));
    EXPECT_EQ(online.readReply().code, 220);
}

// The reloads take a data file changed behind the server's back, or refuse a damaged one and
// keep what the server has.
TEST(ControlChannel, ReloadsTakeTheDataFilesOrKeepMemory) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    saveAccounts(daemon, {"anna"});
    ASSERT_TRUE(daemon.start());
    // This only rewrites the file: the running server keeps the accounts it loaded, so bob cannot
    // log in until reload-users.
    saveAccounts(daemon, {"anna", "bob"});
    FtpTestClient before;
    EXPECT_FALSE(loggedIn(before, daemon.port(), "bob"));
    EXPECT_EQ(ctl(daemon.home(), {"reload-users"}).status, 0);
    FtpTestClient bob;
    EXPECT_TRUE(loggedIn(bob, daemon.port(), "bob"));

    // With both files damaged, each reload exits 1, names its file and leaves the server's data
    // unchanged; bob's last login shows that the accounts loaded before survive.
    writeFile(daemon.dataDir() + "user.wfd", "damaged");
    writeFile(daemon.dataDir() + "ipmask.wfd", "damaged");
    const CtlRun users = ctl(daemon.home(), {"reload-users"});
    EXPECT_EQ(users.status, 1);
    EXPECT_NE(users.output.find("ctl: " + daemon.dataDir() +
                                "user.wfd is damaged; the server keeps its accounts\n"),
              std::string::npos)
        << users.output;
    const CtlRun masks = ctl(daemon.home(), {"reload-ipmasks"});
    EXPECT_EQ(masks.status, 1);
    EXPECT_NE(masks.output.find("ctl: " + daemon.dataDir() +
                                "ipmask.wfd is damaged; the server keeps its IP access list\n"),
              std::string::npos)
        << masks.output;
    FtpTestClient again;
    EXPECT_TRUE(loggedIn(again, daemon.port(), "bob"));
}

// Any command word survives the quoting of an edit request; a broken quoting is no request.
TEST(ControlChannel, EditRequestWordsRoundTrip) {
    // Covers empty words, runs of blanks, quotes, backslashes, control bytes and bytes that are
    // not UTF-8. editRequestLine must give one line starting "edit " without CR, LF or tab, and
    // parsing the rest must return the same words.
    const std::vector<std::vector<std::string>> commands = {
        {"user", "add", "anna"},
        {"user", "password", "anna", ""},
        {"user", "add", "Ann Lee", "  two  blanks  "},
        {"user", "password", "x", "\"quoted\" and \\ back\\"},
        {"setting", "Welcome Message", "tab\there\r\nline\x01\x7f end"},
        {"user", "add", "caf\xc3\xa9", "\xff\xfe"},
    };
    for (const auto& words : commands) {
        const std::string line = editRequestLine(words);
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find_first_of("\r\n\t"), std::string::npos);
        ASSERT_EQ(line.rfind("edit ", 0), 0u);
        EXPECT_EQ(parseQuotedWords(line.substr(5)), words);
    }
    // Each case must give nullopt: a bare word, an unclosed quote, text after a closing quote, a
    // backslash that swallows the closing quote, \x with one digit or with non-hex digits, and \n,
    // which this quoting does not accept.
    for (const char* broken :
         {"user", "\"user", "\"us\"er\"", "\"a\\\"", "\"\\x4\"", "\"\\xzz\"", "\"\\n\""}) {
        EXPECT_EQ(parseQuotedWords(broken), std::nullopt) << broken;
    }
    // An empty string is an empty word list rather than a failure; the server still refuses an
    // edit request with no words.
    EXPECT_EQ(parseQuotedWords(""), std::vector<std::string>{});
}

// Whatever a client sends, it gets one "ERR" response and the server goes on serving.
TEST(ControlChannel, MalformedRequestsGetAnErrorAndHarmNothing) {
    // Each case runs on its own connection. Since rawRequest returns only when the server closes,
    // the 8 KiB case without a line end passes only if the server answers and closes unprompted.
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    ASSERT_TRUE(daemon.start());
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"unknown verb", "frobnicate\n"},
        {"empty line", "\n"},
        {"kick without id", "kick\n"},
        {"kick with two ids", "kick 1 2\n"},
        {"kick with a word", "kick anna\n"},
        {"status with an argument", "status now\n"},
        {"message without text", "message 5\n"},
        {"8 KiB line", std::string(8192, 'a') + "\n"},
        {"8 KiB without an end", std::string(8192, 's')},
        {"binary bytes", std::string("st\0\x01\xff\xfe", 6) + "\n"},
        {"edit without words", "edit\n"},
        {"edit with a bare word", "edit user add anna\n"},
        {"edit with an open quote", "edit \"user\" \"add\" \"anna\n"},
        {"edit with a bad escape", "edit \"user\" \"add\" \"an\\qna\"\n"},
        {"edit of an empty command", "edit \"\"\n"},
        {"edit of a task", "edit \"task\" \"add\" \"Everyday\" \"3-0-0\" \"Online\"\n"},
        {"edit of a usage error", "edit \"user\" \"add\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string response = rawRequest(socketPath(daemon), c.bytes);
        EXPECT_EQ(response.rfind("ERR ", 0), 0u) << response;
        EXPECT_TRUE(response.ends_with("\n.\n")) << response;
    }
    // After all of that, the ctl client exits 1 on an unknown verb, while status and a fresh FTP
    // greeting show that the server is still serving.
    const CtlRun unknown = ctl(daemon.home(), {"frobnicate"});
    EXPECT_EQ(unknown.status, 1) << unknown.output;
    EXPECT_EQ(ctl(daemon.home(), {"status"}).status, 0);
    FtpTestClient client;
    ASSERT_TRUE(client.connect(daemon.port()));
    EXPECT_EQ(client.readReply().code, 220);
}

// A socket file left by a server that did not end in order is replaced; the daemon removes
// its own at exit, and the client then knows that no server runs.
TEST(ControlChannel, StaleSocketIsReplacedAndRemovedAtExit) {
    // Binding creates the socket file, and closing without listening leaves a file nobody accepts
    // on.
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socketPath(daemon);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    const CtlRun before = ctl(daemon.home(), {"status"});
    // When a connect finds no listener, the client exits with 4.
    EXPECT_EQ(before.status, 4) << before.output;
    EXPECT_NE(before.output.find(kNoServer), std::string::npos) << before.output;

    // Start must replace the stale file, and the new socket must have mode 0600 and answer.
    ASSERT_TRUE(daemon.start());
    struct stat status {};
    ASSERT_EQ(::stat(socketPath(daemon).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(ctl(daemon.home(), {"status"}).status, 0);

    // After a clean stop the file is gone, and the client again reports no server.
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_NE(::access(socketPath(daemon).c_str(), F_OK), 0);
    EXPECT_EQ(ctl(daemon.home(), {"status"}).status, 4);
}

// Even with the socket file opened to everybody, another user's client is turned away.
TEST(ControlChannel, ClientOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    ASSERT_TRUE(daemon.start());
    // These modes let the other user reach and connect to the socket, so the refusal has to come
    // from the server, not from file permissions.
    ASSERT_EQ(::chmod(daemon.home().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(daemon.dataDir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socketPath(daemon).c_str(), 0666), 0);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The child sets its group before its user, because once it is no longer root it cannot change
    // group. It uses _exit so that test-framework cleanup and stdio buffers copied from the parent
    // do not run twice; 3 marks any failure.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        const std::string response = rawRequest(socketPath(daemon), "status\n");
        const ssize_t written = ::write(pipeFds[1], response.data(), response.size());
        ::_exit(written == static_cast<ssize_t>(response.size()) ? 0 : 3);
    }
    ::close(pipeFds[1]);
    std::string response;
    char buffer[256];
    pollfd p{pipeFds[0], POLLIN, 0};
    // The parent closed its own write end, so read returns 0 once the child has exited; the loop
    // also stops after 10 s without data.
    while (::poll(&p, 1, 10000) > 0) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        response.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int childStatus = 0;
    ::waitpid(child, &childStatus, 0);
    EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);
    // The refusal is a single line with no end mark, and the server closes right after it.
    EXPECT_EQ(response, "ERR not allowed\n");
    EXPECT_EQ(ctl(daemon.home(), {"status"}).status, 0);
}

// Clients that say nothing hold their places only up to the bound; one more is turned away,
// and the places come free when they leave.
TEST(ControlChannel, SimultaneousClientsAreBounded) {
    // The test takes the bound to be eight: eight silent clients fill it and a ninth request is
    // refused with an end mark. The server may notice the closes only later, so the retry waits up
    // to 50 × 20 ms, about one second.
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    ASSERT_TRUE(daemon.start());
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(connectTo(socketPath(daemon)));
        ASSERT_GE(idle.back(), 0);
    }
    EXPECT_EQ(rawRequest(socketPath(daemon), "status\n"), "ERR too many clients\n.\n");
    for (const int fd : idle) {
        ::close(fd);
    }
    std::string response;
    for (int attempt = 0; attempt < 50 && response.rfind("OK\n", 0) != 0; ++attempt) {
        std::this_thread::sleep_for(20ms);
        response = rawRequest(socketPath(daemon), "status\n");
    }
    EXPECT_EQ(response.rfind("OK\n", 0), 0u) << response;
}
