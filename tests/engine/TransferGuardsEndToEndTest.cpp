// End-to-end tests of how transfers hold up against clients that misbehave or attack: a
// passive data port reached from another address, PORT fields out of range, names that are no
// regular files, and a change of account while a transfer runs.

#include "tests/engine/TransferSupport.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

class TransferGuardTest : public ::testing::Test {
protected:
    TransferServer server_;
};

} // namespace

// --- Passive data connections ---------------------------------------------------------------

using PassivePeer = TransferGuardTest;

TEST_F(PassivePeer, ConnectionFromAnotherAddressIsRefusedAndTheSessionKeepsItsTransfer) {
    const std::string secret = "bytes for the session only";
    writeFile(server_.file("secret.txt"), secret);
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    for (const bool isDownload : {true, false}) {
        SCOPED_TRACE(isDownload ? "download" : "upload");
        const FtpReply pasv = client.command("PASV");
        const auto announced = parsePassiveReply(pasv.last());
        ASSERT_TRUE(announced) << pasv.text();
        // Another host reaches the port first and offers bytes of its own.
        RawConnection intruder(announced->port, "127.0.0.2");
        ASSERT_TRUE(intruder.isOpen());
        ASSERT_TRUE(intruder.sendAll("forged bytes"));
        RawConnection own(announced->port);
        ASSERT_TRUE(own.isOpen());
        // It is turned away at once, without a byte, before any transfer command.
        EXPECT_EQ(intruder.readToEnd(10s), "");
        EXPECT_TRUE(server_.daemon().waitForLine("data connection from 127.0.0.2 refused"));
        if (isDownload) {
            EXPECT_EQ(client.command("RETR secret.txt").last(),
                      downloadOpening(DataMode::Passive, "secret.txt", secret.size()));
            EXPECT_EQ(own.readToEnd(10s), secret);
        } else {
            EXPECT_EQ(client.command("STOR upload.txt").last(), kUploadOpening);
            ASSERT_TRUE(own.sendAll("the session's upload"));
            own.close();
        }
        EXPECT_EQ(client.readReply().lines, std::vector<std::string>{kTransferOk});
        EXPECT_EQ(client.command("NOOP").last(), "200 OK");
    }
    EXPECT_EQ(readFile(server_.file("upload.txt")), "the session's upload");
}

// --- PORT arguments -------------------------------------------------------------------------

using PortArguments = TransferGuardTest;

TEST_F(PortArguments, FieldsOutsideAByteGetTheSyntaxReplyAndChangeNothing) {
    writeFile(server_.file("f.txt"), "content");
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    const std::vector<std::string> syntax = {"501 Syntax error"};
    const std::vector<std::string> accepted = {"200 Port command successful"};
    struct Case {
        const char* argument;
        const std::vector<std::string>& reply;
    };
    const std::vector<Case> cases = {
        {"127,0,0,1,256,0", syntax},
        {"127,0,0,1,4,256", syntax},
        {"127,0,0,1,16777216,21", syntax},            // times 256 is 2^32
        {"127,0,0,1,99999999999999999999,1", syntax}, // beyond 64 bits
        {"127,0,0,1,4,-1", syntax},                   // would move the port down
        {"127,0,0,300,4,1", syntax},                  // an address byte
        {"256,0,0,1", syntax},                        // also without a port
        {"127,0,0,1,4,1,999", accepted},              // further fields are ignored
    };
    // A valid PORT first: the refused ones must leave it in place.
    auto data = client.openActive();
    ASSERT_TRUE(data) << client.lastError();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        const FtpReply reply = client.command(std::string("PORT ") + c.argument);
        EXPECT_EQ(reply.lines, c.reply);
        if (reply.code == 200) {
            data = client.openActive(); // back to the test client's own port
            ASSERT_TRUE(data) << client.lastError();
        }
    }
    EXPECT_EQ(client.command("RETR f.txt").last(), downloadOpening(DataMode::Active, "f.txt", 7));
    EXPECT_EQ(client.readAllData(*data), "content");
    EXPECT_EQ(client.readReply().last(), kTransferOk);

    // The edges of the range, and text that is no number (it counts as 0), are accepted.
    for (const char* argument : {"0,0,0,0,0,0", "255,255,255,255,255,255", "a,b,c,d,e,f"}) {
        SCOPED_TRACE(argument);
        EXPECT_EQ(client.command(std::string("PORT ") + argument).lines, accepted);
    }
}

// --- Regular files only ---------------------------------------------------------------------

using TransferTargets = TransferGuardTest;

TEST_F(TransferTargets, NamedPipeIsRefusedLikeAFileThatCannotBeOpened) {
    ASSERT_EQ(::mkfifo(server_.file("pipe").c_str(), 0600), 0);
    writeFile(server_.file("f.txt"), "content");
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    const std::vector<std::string> cannotAccess = {"450 can't access file."};
    for (const DataMode mode : {DataMode::Passive, DataMode::Active}) {
        for (const char* command : {"RETR pipe", "STOR pipe", "APPE pipe"}) {
            SCOPED_TRACE(std::string(command) + ", " + modeName(mode));
            // Nobody has the pipe open: opening it normally would wait for ever.
            const TransferResult result = std::string(command).starts_with("RETR")
                                              ? download(client, command, mode)
                                              : upload(client, command, "bytes for a pipe", mode);
            EXPECT_EQ(result.opening.lines, cannotAccess) << result.error;
            EXPECT_EQ(client.command("NOOP").last(), "200 OK");
        }
    }
    struct stat info {};
    ASSERT_EQ(::stat(server_.file("pipe").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(download(client, "RETR f.txt").data, "content");
}

// --- The account a transfer belongs to ------------------------------------------------------

using TransferAccount = TransferGuardTest;

TEST_F(TransferAccount, UserCommandDuringATransferLeavesItChargedToTheStartingAccount) {
    // Far more than the socket buffers hold: the download still runs when USER arrives.
    constexpr std::uint64_t downloadSize = 64 << 20;
    ASSERT_TRUE(makeSparseFile(server_.file("long.bin"), downloadSize));
    const auto withRatioAndQuota = [](CUser& user, float credit) {
        user.ratioEnabled = 1;
        user.ratioMode = 2; // files, over all sessions
        user.ratioUploads = user.ratioDownloads = 1;
        user.fileCredit = credit;
        user.quotaEnabled = 1;
        user.quotaMax = 1u << 30;
    };
    withRatioAndQuota(server_.account(), 1);
    CUser other = makeAccount("other", "pw");
    other.directories.push_back(fullAccess(server_.homeFolder(), true));
    withRatioAndQuota(other, 5);
    server_.otherAccounts() = {other};
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    const auto creditLine = [](const FtpReply& reply) {
        for (const std::string& line : reply.lines) {
            if (line.find("Current credit") != std::string::npos) {
                return line;
            }
        }
        return std::string();
    };

    auto down = client.openPassive();
    ASSERT_TRUE(down) << client.lastError();
    ASSERT_EQ(client.command("RETR long.bin").code, 150);
    ASSERT_TRUE(client.readData(*down, 65536)) << client.lastError();
    ASSERT_EQ(client.command("USER other").last(), "331 Password required for other");
    const auto rest = client.readAllData(*down, downloadSize);
    ASSERT_TRUE(rest) << client.lastError();
    EXPECT_EQ(rest->size(), downloadSize - 65536);
    const FtpReply downloaded = client.readReply();
    EXPECT_EQ(downloaded.last(), kTransferOk);
    EXPECT_EQ(creditLine(downloaded), "226-Current credit 0 files");

    ASSERT_EQ(client.login("anna", "pw").last(), "230 Logged on");
    const std::string bytes = patternBytes(300000);
    auto up = client.openPassive();
    ASSERT_TRUE(up) << client.lastError();
    ASSERT_EQ(client.command("STOR up.bin").last(), kUploadOpening);
    ASSERT_TRUE(client.sendData(*up, bytes.substr(0, 100000))) << client.lastError();
    ASSERT_EQ(client.command("USER other").last(), "331 Password required for other");
    ASSERT_TRUE(client.sendAllData(*up, bytes.substr(100000))) << client.lastError();
    const FtpReply uploaded = client.readReply();
    EXPECT_EQ(uploaded.last(), kTransferOk);
    EXPECT_EQ(creditLine(uploaded), "226-Current credit 1 files");
    EXPECT_TRUE(sameBytes(readFile(server_.file("up.bin")), bytes));

    ASSERT_EQ(client.login("anna", "pw").last(), "230 Logged on");
    ASSERT_TRUE(quitAndClosed(client));
    ASSERT_EQ(server_.daemon().stop(), 0);
    UserDatabase users(server_.daemon().dataDir());
    ASSERT_TRUE(users.loadUsers());
    CUser anna;
    CUser bystander;
    ASSERT_TRUE(users.getAccount("anna", anna));
    ASSERT_TRUE(users.getAccount("other", bystander));
    EXPECT_EQ(anna.filesDownloaded, 1);
    EXPECT_EQ(anna.filesUploaded, 1);
    EXPECT_EQ(anna.fileCredit, 1.0f);
    EXPECT_EQ(anna.quotaUsed, bytes.size());
    EXPECT_GE(anna.bytesSent, downloadSize);
    EXPECT_GE(anna.bytesReceived, bytes.size());
    EXPECT_EQ(bystander.filesDownloaded, 0);
    EXPECT_EQ(bystander.filesUploaded, 0);
    EXPECT_EQ(bystander.fileCredit, 5.0f);
    EXPECT_EQ(bystander.quotaUsed, 0u);
    // Only control lines (USER and the replies after it) count for the other account.
    EXPECT_LT(bystander.bytesSent, 1024u);
    EXPECT_LT(bystander.bytesReceived, 1024u);
}
