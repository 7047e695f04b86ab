// End-to-end tests of the extended data-connection commands (EPSV, EPRT), of IPv6 sessions on
// ::1 through the dual-stack listener, and of both being absent while "Protocol Extensions" is 0.

#include "tests/engine/TransferSupport.h"
#include "tests/support/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

// Selects which extended command sets up a transfer's data connection, EPSV for passive and EPRT
// for active; transfersByteExact runs every transfer once for each value.
enum class Extended { Epsv, Eprt };

// The command word serves both as the trace label and in upload names, so each mode writes its own
// file (up-EPSV.bin, up-EPRT.bin) and the two uploads never overwrite each other.
const char* extendedName(Extended mode) {
    return mode == Extended::Epsv ? "EPSV" : "EPRT";
}

// Turns on the extended commands and the IPv6 listener; without it, as the later tests show, EPSV
// and EPRT answer 500 and ::1 gets no greeting.
SettingItems extensionsOn() {
    return {{"Protocol Extensions", SettingItem::number(1)}};
}

// One transfer over EPSV or EPRT: a listing or download read to its end, or with `bytes` an
// upload.
TransferResult extendedTransfer(FtpTestClient& client, Extended mode, const std::string& command,
                                const std::optional<std::string>& bytes = std::nullopt) {
    // Filled in stages: a failed setup returns with only setup and error set, so a caller's check
    // on closing fails and prints the error.
    TransferResult result;
    auto data = mode == Extended::Epsv ? client.openExtendedPassive() : client.openExtendedActive();
    // Kept whether or not the data connection opened, so a test can still read the server's setup
    // reply.
    result.setup = client.lastReply();
    if (!data) {
        result.error = client.lastError();
        return result;
    }
    // The shared helper takes over from here with the open connection, sending the command and
    // filling the rest of result.
    runOnDataConnection(client, *data, command, bytes, result);
    return result;
}

::testing::AssertionResult loggedInOverIpv6(FtpTestClient& client, std::uint16_t port) {
    if (!client.connectIpv6(port)) {
        return ::testing::AssertionFailure() << "connect to [::1]: " << client.lastError();
    }
    // The 220 greeting must be read before login, or the login would read it as its own reply.
    if (const FtpReply greeting = client.readReply(); greeting.code != 220) {
        return ::testing::AssertionFailure() << "greeting: " << ::testing::PrintToString(greeting);
    }
    // Compared by the whole final line, not just by 230, so a changed login text also fails here.
    if (const FtpReply login = client.login("anna", "pw"); login.last() != "230 Logged on") {
        return ::testing::AssertionFailure() << "login: " << ::testing::PrintToString(login);
    }
    return ::testing::AssertionSuccess();
}

// Lists, downloads and uploads over both extended modes; every byte must arrive unchanged.
void transfersByteExact(FtpTestClient& client, TransferServer& server, const std::string& blob) {
    for (const Extended mode : {Extended::Epsv, Extended::Eprt}) {
        SCOPED_TRACE(extendedName(mode));
        // The listing must name blob.bin at the end of a line, just before its CRLF.
        const TransferResult list = extendedTransfer(client, mode, "LIST");
        EXPECT_EQ(list.closing.code, 226) << list.error << list.opening.text();
        EXPECT_NE(list.data.find(" blob.bin\r\n"), std::string::npos) << list.data;

        const TransferResult get = extendedTransfer(client, mode, "RETR blob.bin");
        EXPECT_EQ(get.closing.code, 226) << get.error << get.opening.text();
        EXPECT_TRUE(sameBytes(get.data, blob));

        const std::string name = std::string("up-") + extendedName(mode) + ".bin";
        // 70,000 bytes, with 3 or 4 as the pattern's second argument, so the two modes upload
        // different content.
        const std::string sent = patternBytes(70000, mode == Extended::Epsv ? 3 : 4);
        const TransferResult put = extendedTransfer(client, mode, "STOR " + name, sent);
        EXPECT_EQ(put.closing.code, 226) << put.error << put.opening.text();
        // Read straight from the server's folder, so the check covers what landed on disk.
        EXPECT_TRUE(sameBytes(readFile(server.file(name)), sent));
    }
}

// Runs `tarvik-serverd --home HOME ARGS...` to its end; its exit status.
std::optional<int> runDaemonCommand(const std::string& home, std::vector<std::string> args) {
    // --home goes first, before the subcommand and its words.
    args.insert(args.begin(), {"--home", home});
    ChildProcess admin(TARVIK_DAEMON_PATH, args);
    // Empty if the process has not ended within 10 seconds; callers compare the result with 0, so
    // a hang fails the comparison too.
    return admin.waitForExit(10s);
}

// Whether a client on [::1] gets the greeting, tried until `expected` or the time is up.
bool ipv6GreetedWithin(std::uint16_t port, bool expected, std::chrono::milliseconds limit) {
    // Returns as soon as the result matches expected, or the last result once the time is up; with
    // a limit of 0 it tries exactly once.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A new client for each try, so no connection state carries over between tries.
        FtpTestClient client(2s);
        const bool greeted = client.connectIpv6(port) && client.readReply().code == 220;
        if (greeted == expected || std::chrono::steady_clock::now() >= end) {
            return greeted;
        }
        std::this_thread::sleep_for(100ms);
    }
}

} // namespace

TEST(Ipv6Session, ListsDownloadsAndUploadsOverEpsvAndEprt) {
    if (!ipv6LoopbackAvailable()) {
        GTEST_SKIP() << "this machine has no ::1";
    }
    TransferServer server(extensionsOn());
    const std::string blob = patternBytes(300000);
    writeFile(server.file("blob.bin"), blob);
    ASSERT_TRUE(server.start());
    FtpTestClient client;
    // From here on every transfer runs in an IPv6 session.
    ASSERT_TRUE(loggedInOverIpv6(client, server.port()));

    transfersByteExact(client, server, blob);

    // The protocol may be named; the session's own is the only one that can carry data.
    auto named = client.openExtendedPassive("EPSV 2");
    // EPSV 2 names IPv6, the session's own protocol, so it is accepted and the connection carries
    // an NLST.
    ASSERT_TRUE(named) << client.lastError();
    const FtpReply nlst = client.command("NLST");
    EXPECT_EQ(nlst.code, 150) << nlst.text();
    EXPECT_TRUE(client.readAllData(*named));
    EXPECT_EQ(client.readReply().code, 226);
    // Naming IPv4 in either command is refused with 522, and the reply offers 2 as the only
    // protocol this session takes.
    EXPECT_EQ(client.command("EPSV 1").last(), "522 Network protocol not supported, use (2)");
    EXPECT_EQ(client.command("EPRT |1|127.0.0.1|5000|").last(),
              "522 Network protocol not supported, use (2)");
    // PASV cannot name an IPv6 address: refused, never a garbled one.
    EXPECT_EQ(client.command("PASV").last(), "425 Use EPSV on an IPv6 connection.");
    // PASW gets the same refusal as PASV.
    EXPECT_EQ(client.command("PASW").last(), "425 Use EPSV on an IPv6 connection.");
    EXPECT_TRUE(quitAndClosed(client));

    // The session's lines name the peer by its IPv6 text.
    EXPECT_TRUE(server.daemon().waitForLine("anna (::1) > 230 Logged on", 5s));
}

TEST(ExtendedCommands, CarryTransfersOverIpv4AndMappedPeersLookLikeIpv4) {
    TransferServer server(extensionsOn());
    const std::string blob = patternBytes(300000, 9);
    writeFile(server.file("blob.bin"), blob);
    ASSERT_TRUE(server.start());
    FtpTestClient client;
    ASSERT_TRUE(server.logIn(client));

    transfersByteExact(client, server, blob);

    // On an IPv4 session the roles swap: naming IPv6 is refused and 1 is offered.
    EXPECT_EQ(client.command("EPSV 2").last(), "522 Network protocol not supported, use (1)");
    // An IPv4 client of the dual-stack listener is an IPv4 peer: PASV names 127.0.0.1, and
    // PORT still works.
    const TransferResult viaPasv = download(client, "RETR blob.bin", DataMode::Passive);
    // PASV gives the address as comma-separated numbers; finding 127,0,0,1 shows the peer is
    // treated as IPv4 rather than as a mapped IPv6 address.
    EXPECT_NE(viaPasv.setup.last().find("(127,0,0,1,"), std::string::npos) << viaPasv.setup.text();
    EXPECT_TRUE(sameBytes(viaPasv.data, blob));
    const TransferResult viaPort = download(client, "RETR blob.bin", DataMode::Active);
    EXPECT_TRUE(sameBytes(viaPort.data, blob));
    EXPECT_TRUE(quitAndClosed(client));

    const std::string output = server.daemon().output();
    EXPECT_NE(output.find("anna (127.0.0.1) > 230 Logged on"), std::string::npos) << output;
    // The mapped form ::ffff: may appear nowhere in the daemon's output.
    EXPECT_EQ(output.find("::ffff:"), std::string::npos) << output;
}

TEST(ExtendedCommands, RefuseBadArgumentsOtherHostsAndOtherModesAfterEpsvAll) {
    TransferServer server(extensionsOn());
    writeFile(server.file("f.txt"), "data");
    ASSERT_TRUE(server.start());
    FtpTestClient client;
    ASSERT_TRUE(server.logIn(client));

    // EPRT's argument is |protocol|address|port|; each 501 row breaks one part: no port, a port
    // above 65535, no closing bar, IPv6 text under protocol 1, an octet above 255, a protocol that
    // is no number. A well-formed argument with an unknown or foreign protocol gets 522 instead.
    const struct {
        const char* command;
        const char* reply;
    } refusals[] = {
        {"EPRT", "501 Syntax error"},
        {"EPRT |1|127.0.0.1|", "501 Syntax error"},
        {"EPRT |1|127.0.0.1|70000|", "501 Syntax error"},
        {"EPRT |1|127.0.0.1|5000", "501 Syntax error"},
        {"EPRT |1|::1|5000|", "501 Syntax error"},
        {"EPRT |1|127.0.0.256|5000|", "501 Syntax error"},
        {"EPRT |x|127.0.0.1|5000|", "501 Syntax error"},
        {"EPRT |3|127.0.0.1|5000|", "522 Network protocol not supported, use (1)"},
        {"EPRT |2|::1|5000|", "522 Network protocol not supported, use (1)"},
        {"EPSV x", "501 Syntax error"},
        {"EPSV 3", "522 Network protocol not supported, use (1)"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(client.command(r.command).last(), r.reply) << r.command;
    }
    // A refused EPRT changes nothing: the session still has no data connection set up.
    EXPECT_EQ(client.command("RETR f.txt").last(), "503 Bad sequence of commands.");

    // Like PORT, EPRT connects only to the client's own address.
    EXPECT_EQ(client.command("EPRT |1|127.0.0.2|5000|").code, 200);
    EXPECT_EQ(client.command("RETR f.txt").last(), "425 Can't open data connection");

    // After EPSV ALL only EPSV sets up data connections.
    EXPECT_EQ(client.command("EPSV ALL").last(), "200 EPSV ALL command successful.");
    // PORT 127,0,0,1,19,136 names port 19 × 256 + 136 = 5000, the same port as the EPRT row, so
    // each row differs only in its command.
    for (const char* other : {"PORT 127,0,0,1,19,136", "PASV", "PASW", "EPRT |1|127.0.0.1|5000|"}) {
        EXPECT_EQ(client.command(other).last(), "503 Only EPSV may be used after EPSV ALL.")
            << other;
    }
    // EPSV itself still works after EPSV ALL, and the file arrives whole.
    const TransferResult get = extendedTransfer(client, Extended::Epsv, "RETR f.txt");
    EXPECT_EQ(get.data, "data");
    EXPECT_EQ(get.closing.code, 226);
}

TEST(ExtendedCommands, AreUnknownAndIpv6IsNotServedWhileTheSettingIsOff) {
    // No settings given: these checks show that Protocol Extensions is then off.
    TransferServer server;
    writeFile(server.file("f.txt"), "data");
    ASSERT_TRUE(server.start());
    FtpTestClient client;
    ASSERT_TRUE(greeted(client, server.port()));
    // The reply is the same before login, so the commands are unknown outright, not just refused
    // until login.
    EXPECT_EQ(client.command("EPSV").last(), "500 Unknown command .");
    EXPECT_EQ(client.command("EPRT").last(), "500 Unknown command .");
    ASSERT_EQ(client.login("anna", "pw").last(), "230 Logged on");
    for (const char* command : {"EPSV", "EPSV ALL", "EPSV 1", "EPRT", "EPRT |1|127.0.0.1|5000|"}) {
        EXPECT_EQ(client.command(command).last(), "500 Unknown command .") << command;
    }
    // EPSV ALL was no command: PASV still works.
    const TransferResult get = download(client, "RETR f.txt");
    EXPECT_EQ(get.data, "data");

    if (ipv6LoopbackAvailable()) {
        FtpTestClient v6(2s);
        // Passes if either the connection fails or no 220 greeting arrives.
        EXPECT_FALSE(v6.connectIpv6(server.port()) && v6.readReply().code == 220);
    }
}

// The listener follows the setting while on-line: IPv6 clients are served from the moment it
// is switched on and no longer once it is off; connected sessions stay.
TEST(ExtendedCommands, ListenerFollowsTheSettingWhileOnline) {
    if (!ipv6LoopbackAvailable()) {
        GTEST_SKIP() << "this machine has no ::1";
    }
    TransferServer server;
    ASSERT_TRUE(server.start());
    FtpTestClient before;
    ASSERT_TRUE(server.logIn(before));
    // A limit of 0 means one try: before the setting changes, ::1 must get no greeting.
    EXPECT_FALSE(ipv6GreetedWithin(server.port(), false, 0ms));

    // Changes the setting through a second daemon process on the same home while the server runs;
    // exit status 0 means it was accepted.
    ASSERT_EQ(runDaemonCommand(server.daemon().home(), {"setting", "Protocol Extensions", "1"}), 0);
    EXPECT_TRUE(ipv6GreetedWithin(server.port(), true, 5s));
    EXPECT_TRUE(server.daemon().waitForLine("for IPv6 and IPv4 clients", 5s));
    FtpTestClient v6;
    ASSERT_TRUE(loggedInOverIpv6(v6, server.port()));
    FtpTestClient v4;
    EXPECT_TRUE(server.logIn(v4)); // IPv4 clients still come in
    // The session from before the switch survives it.
    EXPECT_EQ(before.command("NOOP").last(), "200 OK");

    ASSERT_EQ(runDaemonCommand(server.daemon().home(), {"setting", "Protocol Extensions", "0"}), 0);
    // Waits up to 5 s for ::1 to stop being greeted; a true result would mean the IPv6 listener
    // stayed open.
    EXPECT_FALSE(ipv6GreetedWithin(server.port(), false, 5s));
    // The IPv6 session stays connected, but the extended commands are gone for it at once.
    EXPECT_EQ(v6.command("NOOP").last(), "200 OK");
    EXPECT_EQ(v6.command("EPSV").last(), "500 Unknown command .");
    FtpTestClient after;
    EXPECT_TRUE(server.logIn(after));
}

TEST(ExtendedCommands, CurlAndLftpTransferOverIpv6) {
    if (!ipv6LoopbackAvailable()) {
        GTEST_SKIP() << "this machine has no ::1";
    }
    TransferServer server(extensionsOn());
    const std::string blob = patternBytes(250000, 5);
    writeFile(server.file("blob.bin"), blob);
    ASSERT_TRUE(server.start());
    TempDir local;
    const std::string up = patternBytes(120000, 6);
    writeFile(local.file("up.bin"), up);
    const std::string url = "ftp://[::1]:" + std::to_string(server.port()) + "/";

    // Each tool must exit with 0 within 30 s; its output goes into the failure message.
    const auto run = [](const std::string& program, const std::vector<std::string>& args) {
        ChildProcess child(program, args);
        const std::optional<int> status = child.waitForExit(30s);
        EXPECT_EQ(status, 0) << program << ": " << child.output();
    };
    // Each tool runs only where it exists at this path; otherwise its checks are not made.
    if (std::filesystem::exists("/usr/bin/curl")) {
        // -g stops curl from reading the brackets of [::1] as a URL pattern, and --ftp-pasv makes
        // it use passive mode.
        const std::vector<std::string> common = {"-sS",        "-g", "--max-time", "20",
                                                 "--ftp-pasv", "-u", "anna:pw"};
        auto args = common;
        // A URL ending in a slash makes curl fetch the folder's listing.
        args.insert(args.end(), {url, "-o", local.file("curl.list")});
        run("/usr/bin/curl", args);
        EXPECT_NE(readFile(local.file("curl.list")).find("blob.bin"), std::string::npos);
        args = common;
        args.insert(args.end(), {url + "blob.bin", "-o", local.file("curl.bin")});
        run("/usr/bin/curl", args);
        EXPECT_TRUE(sameBytes(readFile(local.file("curl.bin")), blob));
        args = common;
        args.insert(args.end(), {"-T", local.file("up.bin"), url + "curl-up.bin"});
        run("/usr/bin/curl", args);
        EXPECT_TRUE(sameBytes(readFile(server.file("curl-up.bin")), up));
    }
    if (std::filesystem::exists("/usr/bin/lftp")) {
        // cmd:fail-exit makes lftp stop with a non-zero status at the first failed command, so
        // run's status check covers every step; ftp:ssl-allow no keeps it from trying TLS.
        const std::string script =
            "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 10; "
            "set ftp:ssl-allow no; open -u anna,pw " +
            url + "; get blob.bin -o " + local.file("lftp.bin") + "; put " + local.file("up.bin") +
            " -o lftp-up.bin; quit";
        run("/usr/bin/lftp", {"-c", script});
        EXPECT_TRUE(sameBytes(readFile(local.file("lftp.bin")), blob));
        EXPECT_TRUE(sameBytes(readFile(server.file("lftp-up.bin")), up));
    }
    // The daemon's output must show that at least one client sent EPSV.
    EXPECT_NE(server.daemon().output().find("> EPSV"), std::string::npos);
}
