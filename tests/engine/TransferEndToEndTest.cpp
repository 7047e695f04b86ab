// End-to-end tests of data connections and transfers against the daemon, with the test client:
// both modes, restart offsets, aborts and failures, the passive port search, the bounce guard,
// the speed limit, ratios and quota, and listings.

#include "config/ServerStatistics.h"
#include "tests/engine/TransferSupport.h"

#include <chrono>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Runs a live daemon and drives it through the test client over real control and data connections.
// The checks cover the exact reply lines, the bytes on the wire, the files on disk and, once the
// daemon has stopped, the saved statistics and account counters. Most tests use the TransferTest
// fixture: files, settings and accounts are put into its TransferServer before start(), then a
// client logs in. Tests that need their own startup settings or several servers build a local
// TransferServer. The download and upload helpers run one whole transfer, passive or active, with
// an optional REST, and return its setup, opening and closing replies, its data and an error text.
// kModes lists both modes, and round % 2 indexes it to alternate them.
constexpr DataMode kModes[] = {DataMode::Passive, DataMode::Active};

// A file large enough that a download of it is still running while the test acts: far more
// than the loopback socket buffers hold. Sparse, so it costs no disk.
constexpr std::uint64_t kLongFileSize = 256ull << 20;

// Fixture for most tests here: gtest builds a new one for each test, so each test starts with a
// default-constructed TransferServer of its own and configures it before calling start().
class TransferTest : public ::testing::Test {
protected:
    TransferServer server_;
};

// Requires CR LF right after the tail, so a name that is only the start of a longer entry does not
// match ("f" is not found in a line ending "f.txt"). A name that is the end of a longer entry
// still matches.
bool containsLineEndingWith(const std::string& listing, const std::string& tail) {
    return listing.find(tail + "\r\n") != std::string::npos;
}

// Fractional seconds on the monotonic clock, e.g. 2.13 for 2130 ms elapsed, so the timing bounds
// below are not moved by changes to the system clock.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

// --- Moving bytes ---------------------------------------------------------------------------

using SessionTransfers = TransferTest;

// Each mode gets its own login and its own file name, so each round checks its own file in a
// listing that also holds the other round's file. The empty folder must list to zero bytes and
// still get both the 150 and the 226.
TEST_F(SessionTransfers, ListingDownloadAndUploadAreByteExactInBothModes) {
    std::filesystem::create_directory(server_.file("empty"));
    ASSERT_TRUE(server_.start());
    const std::string blob = patternBytes(300000);
    for (const DataMode mode : kModes) {
        SCOPED_TRACE(modeName(mode));
        FtpTestClient client;
        ASSERT_TRUE(server_.logIn(client));
        // TYPE stores nothing: CR LF and every other byte travel untranslated.
        ASSERT_EQ(client.command("TYPE A").last(), "200 Type set to A");
        const std::string name = std::string("blob-") + modeName(mode) + ".bin";

        // Both the opening and the closing reply must be exactly one line, so any extra
        // continuation line fails the test; up.error explains a failed transfer.
        const TransferResult up = upload(client, "STOR " + name, blob, mode);
        EXPECT_EQ(up.opening.lines, std::vector<std::string>{kUploadOpening});
        EXPECT_EQ(up.closing.lines, std::vector<std::string>{kTransferOk}) << up.error;
        EXPECT_TRUE(sameBytes(readFile(server_.file(name)), blob));

        const TransferResult down = download(client, "RETR " + name, mode);
        // The 150 reply built by downloadOpening carries the mode, the name and the full size of
        // 300000 bytes.
        EXPECT_EQ(down.opening.last(), downloadOpening(mode, name, blob.size()));
        EXPECT_TRUE(sameBytes(down.data, blob)) << down.error;
        EXPECT_EQ(down.closing.lines, std::vector<std::string>{kTransferOk});

        const TransferResult list = download(client, "LIST", mode);
        EXPECT_EQ(list.opening.last(), listingOpening(mode));
        EXPECT_TRUE(containsLineEndingWith(list.data, name)) << list.data;
        // The spaces around the number pin the size column, so 300000 inside a longer number or a
        // date does not count.
        EXPECT_NE(list.data.find(" 300000 "), std::string::npos) << list.data;
        EXPECT_EQ(list.closing.lines, std::vector<std::string>{kTransferOk});
        // NLST sends the same full listing.
        EXPECT_EQ(download(client, "NLST", mode).data, list.data);

        const TransferResult empty = download(client, "LIST empty", mode);
        EXPECT_EQ(empty.opening.last(), listingOpening(mode));
        EXPECT_EQ(empty.data, "") << empty.error;
        EXPECT_EQ(empty.closing.last(), kTransferOk);
    }
}

// No PORT or PASV has been sent yet, so each transfer command is refused with a single 503 line,
// and the refused STOR must not create new.txt.
TEST_F(SessionTransfers, EveryTransferNeedsAFreshPortOrPasv) {
    writeFile(server_.file("f.txt"), "content");
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    const std::vector<std::string> badSequence = {"503 Bad sequence of commands."};
    for (const char* command : {"LIST", "NLST", "RETR f.txt", "STOR new.txt", "APPE f.txt"}) {
        EXPECT_EQ(client.command(command).lines, badSequence) << command;
    }
    // In each mode one download succeeds; the RETR right after it, with no new setup, is refused
    // again.
    for (const DataMode mode : kModes) {
        SCOPED_TRACE(modeName(mode));
        EXPECT_EQ(download(client, "RETR f.txt", mode).data, "content");
        // The completed transfer used up the PORT or PASV.
        EXPECT_EQ(client.command("RETR f.txt").lines, badSequence);
    }
    // The refused STOR new.txt above left no file behind.
    EXPECT_FALSE(fileExists(server_.file("new.txt")));
}

// Each refusal uses a fresh session with an open passive listener, so the reply comes from the
// command's own check and not from a missing data setup. After each one, NOOP shows that the
// control connection still works, and at the end the files are checked to be unchanged.
TEST_F(SessionTransfers, RefusedCommandsAnswerWithTheirReasonAndStartNothing) {
    writeFile(server_.file("f.txt"), "content");
    std::filesystem::create_directory(server_.file("sub"));
    // lister may only list its home folder, with no right to read or write files, so RETR, STOR
    // and APPE are refused.
    CUser lister = makeAccount("lister", "pw");
    CDirectory listOnly;
    listOnly.diskPath = server_.homeFolder();
    listOnly.isHome = 1;
    listOnly.canList = 1;
    lister.directories = {listOnly};
    CUser blind = makeAccount("blind", "pw");
    // The copy keeps the disk path and home flag of listOnly; it then turns listing off and
    // reading on, so "blind" can fetch files but not list them.
    CDirectory readOnly = listOnly;
    readOnly.canList = 0;
    readOnly.canRead = 1;
    blind.directories = {readOnly};
    // Set before start(), so the daemon has both extra accounts when it comes up; "anna" is the
    // fixture's own account.
    server_.otherAccounts() = {lister, blind};
    ASSERT_TRUE(server_.start());

    struct Case {
        const char* user;
        const char* command;
        std::vector<std::string> reply;
    };
    const std::vector<Case> cases = {
        {"anna", "RETR missing.txt", {"550 File not found"}},
        {"anna", "STOR nofolder/new.txt", {"550 Filename invalid."}},
        {"anna", "APPE missing.txt", {"550 Filename invalid"}},
        {"anna", "LIST nofolder", {"550 Directory not found"}},
        // A folder is no file: it cannot be opened for the transfer.
        {"anna", "STOR sub", {"450 can't access file."}},
        {"anna", "RETR sub", {"450 can't access file."}},
        {"lister", "RETR f.txt", {"550 Cannot RETR. No permission."}},
        {"lister", "STOR new.txt", {"550 Cannot STOR. No permission."}},
        {"lister", "APPE f.txt", {"550 Cannot APPE. No permission."}},
        {"blind", "LIST", {"550 Cannot LIST. No permission."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + ": " + c.command);
        FtpTestClient client;
        ASSERT_TRUE(server_.logIn(client, c.user));
        // The listener is held for the whole loop body, so it exists when the refused command
        // arrives and the refusal cannot be the 503 for a missing PASV.
        auto data = client.openPassive();
        ASSERT_TRUE(data) << client.lastError();
        EXPECT_EQ(client.command(c.command).lines, c.reply);
        // The control connection goes on.
        EXPECT_EQ(client.command("NOOP").last(), "200 OK");
    }
    EXPECT_FALSE(fileExists(server_.file("missing.txt")));
    EXPECT_FALSE(fileExists(server_.file("new.txt")));
    EXPECT_EQ(readFile(server_.file("f.txt")), "content");
}

TEST_F(SessionTransfers, RestartOffsetSkipsTheStartOfADownload) {
    const std::string thousand = patternBytes(1000);
    writeFile(server_.file("thousand.bin"), thousand);
    ASSERT_TRUE(server_.start());
    struct Case {
        DataMode mode;
        const char* rest;
        std::size_t from; // first byte sent; 1000 when nothing is sent
    };
    // Traced through substr(from): REST 100 expects bytes 100 to 999 (900 bytes). REST 5000 gives
    // from 1000, so the expected data is empty. Both "-5" and "abc" give from 0, the whole file.
    const std::vector<Case> cases = {
        {DataMode::Passive, "100", 100},
        {DataMode::Active, "100", 100},
        {DataMode::Passive, "999", 999},
        // At or beyond the end: the client has the whole file already, nothing is sent.
        {DataMode::Passive, "1000", 1000},
        {DataMode::Active, "1000", 1000},
        {DataMode::Active, "5000", 1000},
        {DataMode::Passive, "-5", 0},
        {DataMode::Passive, "abc", 0},
    };
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("REST ") + c.rest + ", " + modeName(c.mode));
        // The REST value is passed to the helper, so the offset is sent before the RETR of each
        // case on the same session.
        const TransferResult down = download(client, "RETR thousand.bin", c.mode, c.rest);
        // The 150 reply always states the whole size.
        EXPECT_EQ(down.opening.last(), downloadOpening(c.mode, "thousand.bin", 1000));
        EXPECT_TRUE(sameBytes(down.data, thousand.substr(c.from))) << down.error;
        EXPECT_EQ(down.closing.last(), kTransferOk);
    }

    // An offset lasts for one transfer only, and PASV discards it.
    ASSERT_EQ(download(client, "RETR thousand.bin", DataMode::Passive, "100").data.size(), 900u);
    EXPECT_EQ(download(client, "RETR thousand.bin").data.size(), 1000u);
    // REST is accepted with 350, but the helper's own PASV comes after it, so the download that
    // follows again gets all 1000 bytes.
    ASSERT_EQ(client.command("REST 100").code, 350);
    EXPECT_EQ(download(client, "RETR thousand.bin").data.size(), 1000u);
}

// Each case uploads the same ten 'b' bytes over a file in a known state and compares the whole
// file afterwards.
TEST_F(SessionTransfers, UploadsReplaceOverwriteOrAppendAsAsked) {
    const std::string hundred(100, 'a');
    const std::string ten(10, 'b');
    struct Case {
        const char* name;
        DataMode mode;
        std::optional<std::string> before; // the file before the upload; none: no file
        const char* rest;
        const char* verb;
        std::string after;
    };
    // Traced for REST 50 then STOR over 100 'a': bytes 0 to 49 stay 'a', 50 to 59 become 'b', and
    // 60 to 99 stay 'a', so the file keeps its length of 100 and is not cut. Without REST, STOR
    // cuts the file to ten bytes. APPE gives 110 bytes whatever REST said.
    const std::vector<Case> cases = {
        {"STOR over a longer file", DataMode::Passive, hundred, "", "STOR", ten},
        {"STOR of a new file", DataMode::Active, std::nullopt, "", "STOR", ten},
        {"REST 50 then STOR", DataMode::Passive, hundred, "50", "STOR",
         hundred.substr(0, 50) + ten + hundred.substr(60)},
        {"REST 50 then STOR, active", DataMode::Active, hundred, "50", "STOR",
         hundred.substr(0, 50) + ten + hundred.substr(60)},
        {"negative REST counts as 0", DataMode::Passive, hundred, "-5", "STOR", ten},
        {"APPE to an existing file", DataMode::Passive, hundred, "", "APPE", hundred + ten},
        {"APPE ignores REST", DataMode::Active, hundred, "50", "APPE", hundred + ten},
    };
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh name for each case (upload0.bin, upload1.bin, ...), so no case sees a file left
        // by another.
        const std::string name = "upload" + std::to_string(index++) + ".bin";
        // Cases without a "before" file leave the name absent, so the STOR has to create it.
        if (c.before) {
            writeFile(server_.file(name), *c.before);
        }
        const TransferResult up =
            upload(client, std::string(c.verb) + " " + name, ten, c.mode, c.rest);
        EXPECT_EQ(up.opening.last(), kUploadOpening);
        EXPECT_EQ(up.closing.last(), kTransferOk) << up.error;
        EXPECT_EQ(readFile(server_.file(name)), c.after);
    }
}

// --- Ending transfers early -----------------------------------------------------------------

using SessionTransferEnd = TransferTest;

// ABOR is checked with nothing open, with only a passive listener, during a download and during an
// upload, in each mode. The transfer command after each ABOR shows that the data setup was
// dropped.
TEST_F(SessionTransferEnd, AborAnswersWithAndWithoutATransfer) {
    ASSERT_TRUE(makeSparseFile(server_.file("long.bin"), kLongFileSize));
    writeFile(server_.file("short.txt"), "short");
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    const std::vector<std::string> aborOk = {"226 ABOR command successful"};

    // With nothing open, ABOR gets the single 226 line and no 426.
    EXPECT_EQ(client.command("ABOR").lines, aborOk);
    // A passive listener that carries no transfer yet is discarded without a 426.
    ASSERT_TRUE(client.openPassive()) << client.lastError();
    EXPECT_EQ(client.command("ABOR").lines, aborOk);
    // The ABOR removed the listener, so the next transfer command has no data setup and gets a
    // 503.
    EXPECT_EQ(client.command("RETR short.txt").last(), "503 Bad sequence of commands.");

    for (const DataMode mode : kModes) {
        SCOPED_TRACE(modeName(mode));
        auto data = mode == DataMode::Passive ? client.openPassive() : client.openActive();
        ASSERT_TRUE(data) << client.lastError();
        // The 150 states the full 256 MiB size of the file.
        ASSERT_EQ(client.command("RETR long.bin").last(),
                  downloadOpening(mode, "long.bin", kLongFileSize));
        // At least 64 KiB have been read, so the download is under way when ABOR arrives.
        ASSERT_TRUE(client.readData(*data, 65536)) << client.lastError();
        // The order is fixed: the 426 ends the transfer first, then the 226 answers the ABOR
        // itself.
        EXPECT_EQ(client.command("ABOR").lines, std::vector<std::string>{kAborted});
        EXPECT_EQ(client.readReply().lines, aborOk);
        // The server ends the data connection: what was queued arrives, then its end.
        const auto rest = client.readAllData(*data, kLongFileSize);
        // Passes when the remaining data is read to its end, or when the read fails with an error
        // text that does not contain "silent".
        EXPECT_TRUE(rest.has_value() || client.lastError().find("silent") == std::string::npos)
            << client.lastError();
        // The aborted download used up its PASV or PORT.
        EXPECT_EQ(client.command("RETR short.txt").last(), "503 Bad sequence of commands.");
        // A new setup then works in the same mode.
        EXPECT_EQ(download(client, "RETR short.txt", mode).data, "short");

        // During an upload: what arrived before stays in the file.
        auto up = mode == DataMode::Passive ? client.openPassive() : client.openActive();
        ASSERT_TRUE(up) << client.lastError();
        ASSERT_EQ(client.command("STOR partial.bin").last(), kUploadOpening);
        // Some bytes reach the server before the ABOR, so the file has already been created when
        // the transfer ends.
        ASSERT_TRUE(client.sendData(*up, "some bytes")) << client.lastError();
        EXPECT_EQ(client.command("ABOR").lines, std::vector<std::string>{kAborted});
        EXPECT_EQ(client.readReply().lines, aborOk);
        EXPECT_TRUE(fileExists(server_.file("partial.bin")));
        EXPECT_EQ(client.command("STOR partial.bin").last(), "503 Bad sequence of commands.");
    }
}

// Repeats ABOR 50 times during a running download, to show that each abandoned transfer leaves no
// late reply and no count behind. The counters are read from disk after the daemon has stopped.
TEST_F(SessionTransferEnd, AborDuringADownloadIsAnsweredOnceAndCountsNoOutcome) {
    ASSERT_TRUE(makeSparseFile(server_.file("long.bin"), kLongFileSize));
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    // Clients drop the data connection right after ABOR is answered, or right after sending
    // it. Either way, nothing of the abandoned download may answer a later command.
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        // Traced for the first rounds: round 0 is passive and closes after the replies, round 1 is
        // active after the replies, round 2 is passive and closes right after sending ABOR, round
        // 3 is active the same way, and then the pattern repeats.
        const DataMode mode = kModes[round % 2];
        const bool closeFirst = round % 4 >= 2;
        SCOPED_TRACE(std::to_string(round) + ", " + modeName(mode) +
                     (closeFirst ? ", closed after sending ABOR" : ", closed after the replies"));
        auto data = mode == DataMode::Passive ? client.openPassive() : client.openActive();
        ASSERT_TRUE(data) << client.lastError();
        ASSERT_EQ(client.command("RETR long.bin").code, 150);
        ASSERT_TRUE(client.readData(*data, 65536)) << client.lastError();
        // Answered once the server has filled the buffers again and waits: the download is
        // running, not failing, when ABOR arrives.
        ASSERT_EQ(client.command("NOOP").lines, std::vector<std::string>{"200 OK"});
        // sendLine writes ABOR without waiting for a reply, so the data connection can be closed
        // before either reply is read.
        ASSERT_TRUE(client.sendLine("ABOR"));
        if (closeFirst) {
            data->close();
        }
        ASSERT_EQ(client.readReply().lines, std::vector<std::string>{kAborted});
        ASSERT_EQ(client.readReply().lines,
                  std::vector<std::string>{"226 ABOR command successful"});
        // In the rounds that did not close early, the data connection is dropped here, after both
        // replies.
        data->close();
        // This must be exactly one "200 OK" line; any reply left over from the abandoned download
        // would show up here.
        ASSERT_EQ(client.command("NOOP").lines, std::vector<std::string>{"200 OK"});
    }
    // The statistics and user files are read only after the daemon has stopped with status 0.
    ASSERT_TRUE(quitAndClosed(client));
    ASSERT_EQ(server_.daemon().stop(), 0);

    ServerStatistics statistics(server_.daemon().dataDir());
    statistics.load();
    // All 50 aborted downloads count as neither completed nor failed, both in the server totals
    // and in anna's account.
    EXPECT_EQ(statistics.allRuns().downloads, 0u);
    EXPECT_EQ(statistics.allRuns().failedDownloads, 0u);
    UserDatabase users(server_.daemon().dataDir());
    ASSERT_TRUE(users.loadUsers());
    CUser anna;
    ASSERT_TRUE(users.getAccount("anna", anna));
    EXPECT_EQ(anna.filesDownloaded, 0);
    EXPECT_EQ(anna.failedDownloads, 0);
}

// Closing the data connection without ABOR makes the server send 426 on its own; each such
// download counts as failed.
TEST_F(SessionTransferEnd, ClientClosingMidDownloadGets426AndTheDownloadCountsAsFailed) {
    ASSERT_TRUE(makeSparseFile(server_.file("long.bin"), kLongFileSize));
    writeFile(server_.file("short.txt"), "short");
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    ASSERT_EQ(download(client, "RETR short.txt").closing.last(), kTransferOk);
    for (const DataMode mode : kModes) {
        SCOPED_TRACE(modeName(mode));
        auto data = mode == DataMode::Passive ? client.openPassive() : client.openActive();
        ASSERT_TRUE(data) << client.lastError();
        ASSERT_EQ(client.command("RETR long.bin").code, 150);
        ASSERT_TRUE(client.readData(*data, 65536)) << client.lastError();
        // The client drops the connection with most of the 256 MiB still unsent, and no command is
        // sent.
        data->close();
        EXPECT_EQ(client.readReply().lines, std::vector<std::string>{kAborted});
        EXPECT_EQ(client.command("NOOP").last(), "200 OK");
    }
    ASSERT_TRUE(quitAndClosed(client));
    ASSERT_EQ(server_.daemon().stop(), 0);

    ServerStatistics statistics(server_.daemon().dataDir());
    statistics.load();
    // Traced: one completed short.txt download and one dropped download in each of the two modes
    // give 1 download and 2 failed, both in the totals and in anna's counters.
    EXPECT_EQ(statistics.allRuns().downloads, 1u);
    EXPECT_EQ(statistics.allRuns().failedDownloads, 2u);
    UserDatabase users(server_.daemon().dataDir());
    ASSERT_TRUE(users.loadUsers());
    CUser anna;
    ASSERT_TRUE(users.getAccount("anna", anna));
    EXPECT_EQ(anna.filesDownloaded, 1);
    EXPECT_EQ(anna.failedDownloads, 2);
}

TEST_F(SessionTransferEnd, FileThatShrinksDuringADownloadEndsItWith426) {
    ASSERT_TRUE(makeSparseFile(server_.file("long.bin"), kLongFileSize));
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    auto data = client.openPassive();
    ASSERT_TRUE(data) << client.lastError();
    ASSERT_EQ(client.command("RETR long.bin").code, 150);
    // 1 MiB has been read before the file is cut.
    ASSERT_TRUE(client.readData(*data, 1 << 20)) << client.lastError();
    // The file is cut to 1 MiB while the download runs, so the server runs out of file long before
    // the 256 MiB its 150 reply announced.
    std::filesystem::resize_file(server_.file("long.bin"), 1 << 20);
    const auto rest = client.readAllData(*data, kLongFileSize);
    ASSERT_TRUE(rest) << client.lastError();
    // Fewer bytes than the announced remainder arrive, and the data connection still reaches its
    // end instead of hanging.
    EXPECT_LT(rest->size(), kLongFileSize - (1 << 20));
    // The short file ends the transfer with 426, not 226.
    EXPECT_EQ(client.readReply().lines, std::vector<std::string>{kAborted});
    EXPECT_EQ(client.command("NOOP").last(), "200 OK");
}

TEST_F(SessionTransferEnd, TransferCommandOnABusyPassiveConnectionIsRefused) {
    // Read to its end below, so smaller than the others, still more than the buffers take.
    constexpr std::uint64_t size = 64 << 20;
    ASSERT_TRUE(makeSparseFile(server_.file("long.bin"), size));
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    auto data = client.openPassive();
    ASSERT_TRUE(data) << client.lastError();
    ASSERT_EQ(client.command("RETR long.bin").code, 150);
    ASSERT_TRUE(client.readData(*data, 65536)) << client.lastError();
    // While the download holds the passive connection, each transfer command is refused with a
    // single 503, and the running download is not disturbed.
    for (const char* command : {"LIST", "RETR long.bin", "STOR other.bin"}) {
        EXPECT_EQ(client.command(command).lines,
                  std::vector<std::string>{"503 Bad sequence of commands."})
            << command;
    }
    // The download goes on to its end, whole.
    std::uint64_t received = 65536;
    // Reads in 16 MiB pieces. A piece shorter than asked for is taken as the end of the stream,
    // and a failed read (an empty result) also ends the loop.
    constexpr std::size_t part = 16 << 20;
    while (auto bytes = client.readData(*data, part)) {
        received += bytes->size();
        if (bytes->size() < part) {
            break;
        }
    }
    // The first 64 KiB plus everything read in the loop must come to exactly 64 MiB.
    EXPECT_EQ(received, size) << client.lastError();
    EXPECT_EQ(client.readReply().lines, std::vector<std::string>{kTransferOk});
    // The refused STOR other.bin created nothing.
    EXPECT_FALSE(fileExists(server_.file("other.bin")));
}

TEST_F(SessionTransferEnd, SecondUploadToAFileBeingUploadedIsRefused) {
    ASSERT_TRUE(server_.start());
    FtpTestClient first;
    FtpTestClient second;
    ASSERT_TRUE(server_.logIn(first));
    ASSERT_TRUE(server_.logIn(second));
    auto firstData = first.openPassive();
    ASSERT_TRUE(firstData) << first.lastError();
    // The first session's upload is open and has received its first part, so same.bin is in use
    // when the second session tries it.
    ASSERT_EQ(first.command("STOR same.bin").last(), kUploadOpening);
    ASSERT_TRUE(first.sendData(*firstData, "first part, ")) << first.lastError();

    for (const DataMode mode : kModes) {
        SCOPED_TRACE(modeName(mode));
        // In both modes the second session's STOR is refused with 450 in place of the 150; the
        // NOOP shows that the session goes on.
        const TransferResult refused = upload(second, "STOR same.bin", "intruder", mode);
        EXPECT_EQ(refused.opening.lines, std::vector<std::string>{"450 can't access file."});
        EXPECT_EQ(second.command("NOOP").last(), "200 OK");
    }

    // Once the rest has been sent, the 226 and the file contents show that the refused STORs did
    // not touch the first upload: the two parts arrive in order, with no "intruder".
    ASSERT_TRUE(first.sendAllData(*firstData, "second part")) << first.lastError();
    EXPECT_EQ(first.readReply().lines, std::vector<std::string>{kTransferOk});
    EXPECT_EQ(readFile(server_.file("same.bin")), "first part, second part");
}

// --- Passive mode ---------------------------------------------------------------------------

using SessionPassive = TransferTest;

// The client connects to the passive port before any transfer command; the server must stay silent
// until the command, then send its 150 and the data on the connection that is already open. Done
// once for a download and once for a listing.
TEST_F(SessionPassive, EarlyDataConnectionWaitsForTheTransferCommand) {
    writeFile(server_.file("early.txt"), "early bytes");
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    for (const bool isDownload : {true, false}) {
        auto data = client.openPassive();
        ASSERT_TRUE(data) << client.lastError();
        // No control reply may arrive within 300 ms of the connect alone.
        EXPECT_TRUE(client.expectNoDataWithin(300ms)) << "a reply before the transfer command";
        const FtpReply opening = client.command(isDownload ? "RETR early.txt" : "LIST");
        // 11 is the length of "early bytes", the size the download's 150 must state.
        EXPECT_EQ(opening.last(), isDownload ? downloadOpening(DataMode::Passive, "early.txt", 11)
                                             : listingOpening(DataMode::Passive));
        const auto bytes = client.readAllData(*data);
        ASSERT_TRUE(bytes) << client.lastError();
        if (isDownload) {
            EXPECT_EQ(*bytes, "early bytes");
        } else {
            EXPECT_TRUE(containsLineEndingWith(*bytes, "early.txt")) << *bytes;
        }
        EXPECT_EQ(client.readReply().last(), kTransferOk);
    }
}

// Each case needs its own startup settings, so it builds a TransferServer of its own with a
// passive range of one free port, which makes the port in the reply known in advance.
TEST(SessionPassiveAddress, ReplyAddressFollowsThePassiveTypeSetting) {
    struct Case {
        int passiveType;
        const char* fixedIp;
        const char* announced;
    };
    const std::vector<Case> cases = {
        {0, "203.0.113.7", "127,0,0,1"},
        {1, "203.0.113.7", "203,0,113,7"},
        {1, "", "127,0,0,1"}, // an empty address falls back to the control connection's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.passiveType) + " " + c.fixedIp);
        // freeLoopbackPort gives 0 when it finds no port, which the assert rejects.
        const std::uint16_t dataPort = freeLoopbackPort();
        ASSERT_NE(dataPort, 0);
        TransferServer server({{"Passive Type", SettingItem::number(c.passiveType)},
                               {"Fixed Ip", SettingItem::text(c.fixedIp)},
                               {"Min Passive Port", SettingItem::number(dataPort)},
                               {"Max Passive Port", SettingItem::number(dataPort)}});
        writeFile(server.file("here.txt"), "x");
        ASSERT_TRUE(server.start());
        FtpTestClient client;
        ASSERT_TRUE(server.logIn(client));
        // The test client connects to 127.0.0.1 whatever address is announced.
        const TransferResult list = download(client, "LIST");
        EXPECT_EQ(client.lastReply().last(), kTransferOk);
        EXPECT_TRUE(containsLineEndingWith(list.data, "here.txt")) << list.error;
        // A separate PASV after the LIST, to read the announced address. The port is written as
        // two bytes: for example, 50000 becomes "195,80", because 195*256 + 80 = 50000.
        const FtpReply pasv = client.command("PASV");
        EXPECT_EQ(pasv.lines, std::vector<std::string>{"227 Entering Passive Mode (" +
                                                       std::string(c.announced) + "," +
                                                       std::to_string(dataPort / 256) + "," +
                                                       std::to_string(dataPort % 256) + ")"});
    }
}

// Three downloads through a one-port range: each must get that same port within 5 s, although the
// download before it closed a connection on it.
TEST_F(SessionPassive, OnePortRangeServesConsecutiveTransfers) {
    const std::uint16_t dataPort = freeLoopbackPort();
    ASSERT_NE(dataPort, 0);
    server_.settings()["Min Passive Port"] = SettingItem::number(dataPort);
    server_.settings()["Max Passive Port"] = SettingItem::number(dataPort);
    writeFile(server_.file("f.txt"), "content");
    ASSERT_TRUE(server_.start());
    FtpTestClient client(8s);
    ASSERT_TRUE(server_.logIn(client));
    // The server closes the data connection of a download first, which leaves that port in
    // TIME_WAIT; the next PASV must still get the port at once, not after its 10 s search.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto start = Clock::now();
        const TransferResult down = download(client, "RETR f.txt");
        EXPECT_EQ(down.data, "content") << down.error;
        EXPECT_EQ(down.closing.last(), kTransferOk);
        // The limit is well under the 10 s the port search can take, so a port that was waited for
        // fails here.
        EXPECT_LT(secondsSince(start), 5.0);
        // setup holds the PASV reply that the helper sent; parsePassiveReply reads the announced
        // port from it.
        const auto announced = parsePassiveReply(down.setup.last());
        ASSERT_TRUE(announced) << down.setup.text();
        EXPECT_EQ(announced->port, dataPort);
    }
}

TEST_F(SessionPassive, PortInTimeWaitIsTriedAfterTheOtherFreePorts) {
    const std::uint16_t low = freeLoopbackPort();
    ASSERT_NE(low, 0);
    // Keeps low + 20 within the port range: low is at most 65514, so the top of the range is at
    // most 65534.
    ASSERT_LT(low, 65535 - 20);
    server_.settings()["Min Passive Port"] = SettingItem::number(low);
    server_.settings()["Max Passive Port"] = SettingItem::number(low + 20);
    writeFile(server_.file("f.txt"), "content");
    ASSERT_TRUE(server_.start());
    FtpTestClient client(8s);
    ASSERT_TRUE(server_.logIn(client));
    // Each download leaves its port in TIME_WAIT: the next one goes to another free port of
    // the range instead of piling up on the lowest.
    std::vector<int> ports;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const TransferResult down = download(client, "RETR f.txt");
        EXPECT_EQ(down.data, "content") << down.error;
        const auto announced = parsePassiveReply(down.setup.last());
        ASSERT_TRUE(announced) << down.setup.text();
        EXPECT_GE(announced->port, low);
        EXPECT_LE(announced->port, low + 20);
        // Three rounds must use three different ports out of the 21 in the range.
        for (const int earlier : ports) {
            EXPECT_NE(announced->port, earlier);
        }
        ports.push_back(announced->port);
    }
    // A PASV nobody connects to leaves nothing behind: the next PASV may take its port again.
    const auto first = parsePassiveReply(client.command("PASV").last());
    const auto second = parsePassiveReply(client.command("PASV").last());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->port, second->port);
}

TEST_F(SessionPassive, BusyOnePortRangeGivesUpAfterTenSeconds) {
    // Hold a port: bound and listening on 127.0.0.1, so that binding it on all addresses fails.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int busyPort = ntohs(address.sin_port);

    server_.settings()["Min Passive Port"] = SettingItem::number(busyPort);
    server_.settings()["Max Passive Port"] = SettingItem::number(busyPort);
    ASSERT_TRUE(server_.start());
    FtpTestClient client(15s);
    ASSERT_TRUE(server_.logIn(client));
    const auto start = Clock::now();
    // PASV blocks while the server searches its one-port range, and the reply comes only after the
    // search gives up.
    const FtpReply reply = client.command("PASV");
    const double waited = secondsSince(start);
    ::close(holder);
    EXPECT_EQ(reply.lines, std::vector<std::string>{"421 Failed to create socket."});
    // At least about 10 s of search, and at most the client's 15 s wait.
    EXPECT_GE(waited, 9.5);
    EXPECT_LE(waited, 15.0);
    // The control connection stays, without a data connection.
    EXPECT_EQ(client.command("NOOP").last(), "200 OK");
    // The failed PASV left no data setup behind, so LIST is refused with 503.
    EXPECT_EQ(client.command("LIST").last(), "503 Bad sequence of commands.");
}

// --- Active mode ----------------------------------------------------------------------------

using SessionActive = TransferTest;

// PORT is accepted for any address, but the data connection is opened only to the control
// connection's own address. A foreign address gets 425 when the transfer command comes, and the
// session goes on.
TEST_F(SessionActive, DataConnectionsGoOnlyToTheClientsOwnAddress) {
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    // A port of 127.0.0.1 where nothing listens: the connect itself fails.
    const std::uint16_t closedPort = freeLoopbackPort();
    const std::string refused = "425 Can't open data connection";
    struct Case {
        std::string port;
        std::vector<std::string> replies; // the acceptable replies to LIST
    };
    // Traced port numbers: "4,1" is 4*256 + 1 = 1025 and "200,10" is 200*256 + 10 = 51210, on
    // addresses other than 127.0.0.1.
    const std::vector<Case> cases = {
        // Another address is refused at once, without the full stop.
        {"10,0,0,5,4,1", {refused}},
        {"127,0,0,2,200,10", {refused}},
        // The connect fails at once or when it completes.
        {"127,0,0,1," + std::to_string(closedPort / 256) + "," + std::to_string(closedPort % 256),
         {refused, refused + "."}},
        // Too short: no port number after the reset of the last transfer.
        {"1,2,3", {"503 Bad sequence of commands."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        ASSERT_EQ(client.command("PORT " + c.port).last(), "200 Port command successful");
        const FtpReply reply = client.command("LIST");
        // Exactly one line: a refused or failed connection gets no 150 before the 425.
        ASSERT_EQ(reply.lines.size(), 1u) << ::testing::PrintToString(reply);
        // The reply must be one of the replies allowed for the case; the closed port may give the
        // 425 with or without a final period.
        EXPECT_THAT(c.replies, ::testing::Contains(reply.last()));
        EXPECT_EQ(client.command("NOOP").last(), "200 OK");
    }
    ASSERT_EQ(client.command("PORT 10,0,0,5,4,1").code, 200);
    // With a foreign PORT set, RETR of a missing file still gets 550: the file is checked before
    // the data connection is tried.
    EXPECT_EQ(client.command("RETR x").last(), "550 File not found");
    writeFile(server_.file("x"), "x");
    // Once the file exists, the same foreign PORT reaches the connection step and gets 425.
    EXPECT_EQ(client.command("RETR x").lines,
              std::vector<std::string>{"425 Can't open data connection"});
    // The client's own address still works.
    EXPECT_EQ(download(client, "RETR x", DataMode::Active).data, "x");
}

// --- Speed limit ----------------------------------------------------------------------------

using SessionSpeedLimit = TransferTest;

// With both account limits set to 10, a 40 KiB download and then a 40 KiB upload of the same bytes
// must each take at least 1.9 s. Both must also arrive whole, with a 226.
TEST_F(SessionSpeedLimit, TenKilobytesPerSecondPacesDownloadsAndUploads) {
    const std::string bytes = patternBytes(40960);
    writeFile(server_.file("paced.bin"), bytes);
    // Set on the account before start(), so the limits are in force for the session that logs in.
    server_.account().downloadSpeedLimit = 10;
    server_.account().uploadSpeedLimit = 10;
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    for (const bool isDownload : {true, false}) {
        SCOPED_TRACE(isDownload ? "download" : "upload");
        // Timed from before PASV, where the first speed window starts.
        const auto start = Clock::now();
        const TransferResult result =
            isDownload ? download(client, "RETR paced.bin") : upload(client, "STOR up.bin", bytes);
        const double seconds = secondsSince(start);
        EXPECT_EQ(result.closing.last(), kTransferOk) << result.error;
        EXPECT_TRUE(sameBytes(isDownload ? result.data : readFile(server_.file("up.bin")), bytes));
        // About 16 KiB pass per second: 40 KiB take two seconds and a little.
        EXPECT_GE(seconds, 1.9);
        // The upper bound only rules out a stall; the lower bound is what shows that the transfer
        // was paced.
        EXPECT_LE(seconds, 8.0);
    }
}

// --- Ratio and quota ------------------------------------------------------------------------

using SessionRatioQuota = TransferTest;

// File credits: one upload earns 2, each download costs 1, and a listing costs nothing. Traced:
// credit 0, RETR refused in both modes; STOR gives 2; RETR leaves 1; LIST leaves 1; RETR leaves 0;
// RETR is refused again.
TEST_F(SessionRatioQuota, FileCreditsAreEarnedByUploadsAndSpentByDownloads) {
    writeFile(server_.file("f.txt"), patternBytes(1000));
    CUser& anna = server_.account();
    anna.ratioEnabled = 1;
    anna.ratioMode = 2; // files, over all sessions
    anna.ratioUploads = 1;
    anna.ratioDownloads = 2;
    anna.fileCredit = 0;
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    // Starts with '-', so prefixing "550" or "226" makes a continuation line of a multi-line
    // reply.
    const std::string usingRatio = "-Using U/D Ratio 1/2, counting files over all session.";
    const auto refusal = [&](int credit) {
        return std::vector<std::string>{
            "550-You do not have enough credits to download this file ! Please upload first !",
            "550" + usingRatio, "550-Current credit " + std::to_string(credit) + " files",
            "550 Cannot RETR. No permission."};
    };
    const auto completion = [&](int credit) {
        return std::vector<std::string>{"226" + usingRatio,
                                        "226-Current credit " + std::to_string(credit) + " files",
                                        kTransferOk};
    };

    for (const DataMode mode : kModes) {
        SCOPED_TRACE(modeName(mode));
        // The refusal is the transfer's last word, also when the client then drops the data
        // connection: the next commands get their own replies only.
        EXPECT_EQ(download(client, "RETR f.txt", mode).opening.lines, refusal(0));
        EXPECT_EQ(client.command("NOOP").lines, std::vector<std::string>{"200 OK"});
        // ABOR after the refusal gets only its own 226, with no 426 left over from the refused
        // transfer.
        EXPECT_EQ(client.command("ABOR").lines,
                  std::vector<std::string>{"226 ABOR command successful"});
    }
    EXPECT_EQ(upload(client, "STOR up.txt", "one file").closing.lines, completion(2));
    EXPECT_EQ(download(client, "RETR f.txt").closing.lines, completion(1));
    EXPECT_EQ(download(client, "LIST", DataMode::Active).closing.lines, completion(1));
    EXPECT_EQ(download(client, "RETR f.txt", DataMode::Active).closing.lines, completion(0));
    EXPECT_EQ(download(client, "RETR f.txt").opening.lines, refusal(0));
}

// Byte credits per session, starting from a preset of 2048 bytes, with a 10 KiB quota. Traced:
// 2049 bytes refused at 2 KB credit; 2048 allowed, leaving 0. The 4096-byte new file brings credit
// to 4 and used quota to 4. Overwriting 2048 with 2048 brings credit to 6 with used quota still 4.
// Appending 1024 brings credit to 7 and used quota to 5.
TEST_F(SessionRatioQuota, ByteCreditsAndQuotaAreReportedAndEnforcedPerBlock) {
    writeFile(server_.file("two.bin"), patternBytes(2048));
    writeFile(server_.file("longer.bin"), patternBytes(2049));
    CUser& anna = server_.account();
    anna.ratioEnabled = 1;
    anna.ratioMode = 1; // Kbytes, per session: the running credit starts from the preset
    anna.presetByteCredit = anna.byteCredit = 2048;
    anna.quotaEnabled = 1;
    anna.quotaMax = 10240;
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    // Builds the four status lines with the reply code as prefix; the available quota is 10 minus
    // the used KBytes, e.g. "available 5" when 5 are used.
    const auto status = [](int code, int creditKb, int usedKb) {
        const std::string c = std::to_string(code);
        return std::vector<std::string>{
            c + "-Using U/D Ratio 1/1, counting Kbytes per session.",
            c + "-Current credit " + std::to_string(creditKb) + " Kbytes",
            c + "-Maximum disk quota limited to 10 KBytes",
            c + "-Used disk quota " + std::to_string(usedKb) + " KBytes, available " +
                std::to_string(10 - usedKb) + " KBytes"};
    };
    // The status lines between an optional first line and the final line.
    const auto reply = [](const std::string& first, std::vector<std::string> lines,
                          const std::string& last) {
        if (!first.empty()) {
            lines.insert(lines.begin(), first);
        }
        lines.push_back(last);
        return lines;
    };

    // One byte more than the credit is refused; exactly the credit is allowed.
    EXPECT_EQ(download(client, "RETR longer.bin").opening.lines,
              reply("550-You do not have enough credits to download this file ! Please upload "
                    "first !",
                    status(550, 2, 0), "550 Cannot RETR. No permission."));
    EXPECT_EQ(download(client, "RETR two.bin").closing.lines,
              reply("", status(226, 0, 0), kTransferOk));
    // A new file is charged in full and earns its size.
    EXPECT_EQ(upload(client, "STOR new.bin", patternBytes(4096)).closing.lines,
              reply("", status(226, 4, 4), kTransferOk));
    // Overwriting a file of the same size charges nothing.
    EXPECT_EQ(upload(client, "STOR two.bin", patternBytes(2048, 2)).closing.lines,
              reply("", status(226, 6, 4), kTransferOk));
    // Appending charges every byte.
    EXPECT_EQ(upload(client, "APPE two.bin", patternBytes(1024)).closing.lines,
              reply("", status(226, 7, 5), kTransferOk));
    // 5 KB used of 10: the first 4096-byte block still fits, the second does not; what was
    // received before the refused block stays in the file.
    const TransferResult refused = upload(client, "STOR big.bin", patternBytes(20000));
    // The refusal reports credit 7 and used quota 9 KB, so the 4096 kept bytes were charged to the
    // quota but earned no credit.
    std::vector<std::string> status550 = status(550, 7, 9);
    status550.push_back("550-Sorry, insufficient disk quota - receive file big.bin aborted.");
    EXPECT_EQ(refused.opening.last(), kUploadOpening);
    EXPECT_EQ(refused.closing.lines, reply("", status550, "550 No Permission"));
    EXPECT_TRUE(sameBytes(readFile(server_.file("big.bin")), patternBytes(20000).substr(0, 4096)));
    EXPECT_EQ(client.command("NOOP").last(), "200 OK");

    // The refused upload counts as failed.
    ASSERT_TRUE(quitAndClosed(client));
    ASSERT_EQ(server_.daemon().stop(), 0);
    ServerStatistics statistics(server_.daemon().dataDir());
    statistics.load();
    // Counted: the three completed uploads (new.bin, the STOR and the APPE of two.bin), the
    // refused big.bin as failed, one download, and no failed download, because the RETR refused
    // for lack of credit is not counted as one.
    EXPECT_EQ(statistics.allRuns().uploads, 3u);
    EXPECT_EQ(statistics.allRuns().failedUploads, 1u);
    EXPECT_EQ(statistics.allRuns().downloads, 1u);
    EXPECT_EQ(statistics.allRuns().failedDownloads, 0u);
}

// An upload of megabytes is read in large pieces; a quota that runs out inside one of them
// still stops at a 4096-byte block: the refused block and everything after it are dropped,
// the file keeps exactly the bytes charged (plus those the overwrite allowance covers), and the
// quota is charged for nothing else.
TEST_F(SessionRatioQuota, QuotaRunningOutInsideALargeReadKeepsExactlyTheChargedBytes) {
    // Each case needs a fresh file and account, so it builds its own TransferServer. quotaUsed
    // starts at 1000, so the charge is read back as quotaUsed - 1000.
    constexpr std::size_t kBlock = 4096;
    struct Case {
        const char* command;
        std::size_t existing;    // size of the file before the upload, 0: none
        std::uint32_t room;      // quota left
        std::uint64_t allowance; // bytes the upload may overwrite without charge
    };
    const Case cases[] = {
        {"STOR", 0, 300000, 0},
        {"STOR", 200000, 100000, 200000}, // overwriting: the existing bytes are free
        {"APPE", 50000, 250000, 0},       // appending: every byte is charged
    };
    // 4 MiB and 333 bytes, more than the room in any case, so each upload runs out of quota
    // partway through.
    const std::string sent = patternBytes((4u << 20) + 333, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " over " + std::to_string(c.existing) +
                     " bytes, room " + std::to_string(c.room));
        TransferServer server;
        const std::string before = patternBytes(c.existing, 9);
        if (c.existing > 0) {
            writeFile(server.file("up.bin"), before);
        }
        server.account().quotaEnabled = 1;
        server.account().quotaUsed = 1000;
        server.account().quotaMax = 1000 + c.room;
        ASSERT_TRUE(server.start());
        FtpTestClient client;
        ASSERT_TRUE(server.logIn(client));
        // The closing reply must end with the "aborted" line and then "550 No Permission".
        const TransferResult result = upload(client, std::string(c.command) + " up.bin", sent);
        ASSERT_EQ(result.opening.last(), kUploadOpening);
        ASSERT_GE(result.closing.lines.size(), 2u);
        EXPECT_EQ(result.closing.lines[result.closing.lines.size() - 2],
                  "550-Sorry, insufficient disk quota - receive file up.bin aborted.");
        EXPECT_EQ(result.closing.last(), "550 No Permission");
        EXPECT_EQ(client.command("NOOP").last(), "200 OK");
        ASSERT_TRUE(quitAndClosed(client));
        ASSERT_EQ(server.daemon().stop(), 0);

        const std::string stored = readFile(server.file("up.bin"));
        const bool append = std::string(c.command) == "APPE";
        // For APPE, the bytes that were already there come first and must be unchanged; for STOR,
        // the sent bytes start at offset 0.
        const std::size_t head = append ? before.size() : 0;
        ASSERT_GE(stored.size(), head);
        const std::size_t kept = stored.size() - head;
        if (append) {
            EXPECT_TRUE(sameBytes(stored.substr(0, head), before));
        }
        // Whatever was kept of the upload must be an exact prefix of what was sent.
        EXPECT_TRUE(sameBytes(stored.substr(head), sent.substr(0, kept)));

        UserDatabase users(server.daemon().dataDir());
        ASSERT_TRUE(users.loadUsers());
        CUser anna;
        ASSERT_TRUE(users.getAccount("anna", anna));
        const std::uint64_t charged = anna.quotaUsed - 1000u;
        // Only whole blocks are refused: less than one block of room is left unused.
        EXPECT_LE(charged, c.room);
        EXPECT_GT(charged + kBlock, c.room);
        // What is not charged is covered by the allowance, up to the block that crosses it.
        ASSERT_GE(kept, charged);
        // For STOR over 200000 bytes, the kept bytes may exceed the charge by at most 200000 and
        // by more than 195904. For the other cases the allowance is 0, so the kept bytes equal the
        // charge.
        EXPECT_LE(kept - charged, c.allowance);
        EXPECT_GT(kept - charged + kBlock, c.allowance);
    }
}

// --- Listings -------------------------------------------------------------------------------

TEST(SessionListingCache, NewUploadsAppearInAListingTheCacheHeld) {
    struct Case {
        const char* name;
        bool homeWithSlash; // the account's home folder is written with a trailing "/"
        const char* folder; // "" for the home folder, else a sub-folder
    };
    const std::vector<Case> cases = {
        {"home folder", false, ""},
        {"home folder written with a slash", true, ""},
        {"sub-folder", false, "sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferServer server({{"EnableDirCache", SettingItem::number(1)}});
        if (c.homeWithSlash) {
            // home() is the form with the trailing slash; the account's first directory entry is
            // its home.
            server.account().directories[0].diskPath = server.home();
        }
        std::filesystem::create_directory(server.file("sub"));
        writeFile(server.file("old.txt"), "old");
        writeFile(server.file("sub/old.txt"), "old");
        ASSERT_TRUE(server.start());
        FtpTestClient uploader;
        FtpTestClient lister;
        ASSERT_TRUE(server.logIn(uploader));
        ASSERT_TRUE(server.logIn(lister));
        const std::string folder = c.folder;
        const std::string list = folder.empty() ? "LIST" : "LIST " + folder;
        const std::string prefix = folder.empty() ? "" : folder + "/";

        // This first listing fills the cache for the folder, before the upload.
        const std::string before = download(lister, list).data;
        ASSERT_TRUE(containsLineEndingWith(before, "old.txt")) << before;
        EXPECT_FALSE(containsLineEndingWith(before, "new.txt"));
        ASSERT_EQ(upload(uploader, "STOR " + prefix + "new.txt", "new").closing.last(),
                  kTransferOk);
        EXPECT_TRUE(containsLineEndingWith(download(lister, list).data, "new.txt"));

        // An empty upload whose folder is listed (and cached) by another session between the
        // STOR and the data connection.
        const FtpReply pasv = uploader.command("PASV");
        const auto address = parsePassiveReply(pasv.last());
        ASSERT_TRUE(address) << pasv.text();
        // The STOR is sent without connecting; expectNoDataWithin shows that no 150 arrives before
        // the data connection.
        ASSERT_TRUE(uploader.sendLine("STOR " + prefix + "empty.txt"));
        ASSERT_TRUE(uploader.expectNoDataWithin(200ms));
        // The listing taken in this gap does not contain empty.txt, and this listing is the one
        // the cache holds.
        EXPECT_FALSE(containsLineEndingWith(download(lister, list).data, "empty.txt"));
        {
            // Connecting lets the 150 arrive. The connection closes at the end of the block
            // without sending a byte, which makes the upload empty.
            RawConnection data(address->port);
            ASSERT_TRUE(data.isOpen());
            EXPECT_EQ(uploader.readReply().last(), kUploadOpening);
        }
        EXPECT_EQ(uploader.readReply().last(), kTransferOk);
        EXPECT_TRUE(fileExists(server.file(prefix + "empty.txt")));
        // After the 226 the file exists, and the listing shows it even though the cache held this
        // folder's listing without it.
        EXPECT_TRUE(containsLineEndingWith(download(lister, list).data, "empty.txt"));
    }
}

using SessionListing = TransferTest;

// An argument that starts with an option such as "-la" lists the current directory, whatever path
// follows it; without an option, the path or file given is listed.
TEST_F(SessionListing, OptionsArgumentListsTheCurrentDirectory) {
    std::filesystem::create_directory(server_.file("pub"));
    writeFile(server_.file("top.txt"), "top");
    writeFile(server_.file("pub/inside.txt"), "inside");
    ASSERT_TRUE(server_.start());
    FtpTestClient client;
    ASSERT_TRUE(server_.logIn(client));
    struct Case {
        const char* command;
        const char* listed;
        const char* notListed;
    };
    const std::vector<Case> cases = {
        {"LIST -la /pub", "top.txt", "inside.txt"},
        {"NLST -la /pub", "top.txt", "inside.txt"},
        {"LIST -l", "top.txt", "inside.txt"},
        {"LIST /pub", "inside.txt", "top.txt"},
        {"LIST pub/inside.txt", "inside.txt", "top.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const TransferResult list = download(client, c.command);
        EXPECT_EQ(list.closing.last(), kTransferOk) << list.error;
        EXPECT_TRUE(containsLineEndingWith(list.data, c.listed)) << list.data;
        // notListed is searched anywhere in the data, not just at line ends, so any mention of it
        // fails the test.
        EXPECT_EQ(list.data.find(c.notListed), std::string::npos) << list.data;
    }
    ASSERT_EQ(client.command("CWD pub").code, 250);
    // After CWD pub, "-la /" lists pub, the current directory, not the root.
    const TransferResult inPub = download(client, "LIST -la /");
    EXPECT_TRUE(containsLineEndingWith(inPub.data, "inside.txt")) << inPub.data;
}
