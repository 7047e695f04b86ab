// End-to-end tests of transfers with real clients (curl, lftp), of resuming a download, and
// with files beyond 4 GiB.
// These are the slower cases; their suites are not run under the thread sanitizer.

#include "tests/engine/FileTreeSupport.h"
#include "tests/engine/TransferSupport.h"
#include "tests/support/ChildProcess.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

// Runs a program to its end, bounded in time; its exit status (nothing when it had to be
// killed) and its output.
struct RunResult {
    std::optional<int> status;
    std::string output;
};

RunResult run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds limit) {
    ChildProcess child(program, args);
    RunResult result;
    result.status = child.waitForExit(limit);
    result.output = child.output();
    return result; // the child is killed here when it did not end
}

std::string ftpUrl(std::uint16_t port, const std::string& path) {
    return "ftp://127.0.0.1:" + std::to_string(port) + "/" + path;
}

} // namespace

TEST(ClientsCurl, ListsDownloadsAndUploadsByteExactInBothModes) {
    TransferServer server;
    const std::string blob = patternBytes(200000);
    writeFile(server.file("blob.bin"), blob);
    writeFile(server.file("hello.txt"), "hello\r\nworld\n");
    std::filesystem::create_directory(server.file("sub"));
    ASSERT_TRUE(server.start());
    TempDir local;
    writeFile(local.file("up.bin"), patternBytes(150000, 7));

    for (const DataMode mode : {DataMode::Passive, DataMode::Active}) {
        SCOPED_TRACE(modeName(mode));
        std::vector<std::string> common = {"-sS", "--max-time", "20", "-u", "anna:pw"};
        if (mode == DataMode::Active) {
            common.insert(common.end(), {"--ftp-port", "127.0.0.1"});
        }
        const auto curl = [&](std::vector<std::string> args) {
            args.insert(args.begin(), common.begin(), common.end());
            const RunResult result = run("/usr/bin/curl", args, 30s);
            EXPECT_EQ(result.status, 0) << result.output;
        };
        const std::string name = modeName(mode);

        curl({ftpUrl(server.port(), ""), "-o", local.file(name + ".list")});
        const std::string listing = readFile(local.file(name + ".list"));
        // curl takes the listing as text and may turn its CR LF into LF.
        for (const std::string entry : {"blob.bin", "hello.txt", "sub"}) {
            EXPECT_TRUE(listing.find(" " + entry + "\r\n") != std::string::npos ||
                        listing.find(" " + entry + "\n") != std::string::npos)
                << listing;
        }

        curl({ftpUrl(server.port(), "blob.bin"), "-o", local.file(name + ".bin")});
        EXPECT_TRUE(sameBytes(readFile(local.file(name + ".bin")), blob));
        curl({ftpUrl(server.port(), "hello.txt"), "-o", local.file(name + ".txt")});
        EXPECT_EQ(readFile(local.file(name + ".txt")), "hello\r\nworld\n");

        curl({"-T", local.file("up.bin"), ftpUrl(server.port(), "sub/" + name + "-up.bin")});
        EXPECT_TRUE(sameBytes(readFile(server.file("sub/" + name + "-up.bin")),
                              readFile(local.file("up.bin"))));
    }
}

TEST(ClientsLftp, MirrorsATreeDownAndUpByteExact) {
    TransferServer server;
    // A few folders (one empty), about fifty files, some of them empty.
    const std::vector<std::string> folders = {"tree",       "tree/a", "tree/a/b",
                                              "tree/a/b/c", "tree/d", "tree/empty"};
    for (const std::string& folder : folders) {
        std::filesystem::create_directory(server.file(folder));
    }
    const std::vector<std::string> filled = {"tree", "tree/a", "tree/a/b", "tree/a/b/c", "tree/d"};
    for (std::size_t i = 0; i < 50; ++i) {
        const std::string path = filled[i % filled.size()] + "/file" + std::to_string(i) + ".dat";
        const std::size_t size = i % 7 == 0 ? 0 : (i * 7919) % 90000 + 1;
        writeFile(server.file(path), patternBytes(size, static_cast<std::uint32_t>(i)));
    }
    writeFile(server.file("tree/d/large.bin"), patternBytes(3 << 20, 99));
    ASSERT_TRUE(server.start());
    TempDir local;

    const std::string script = "set ftp:passive-mode on; set net:max-retries 1; "
                               "set net:timeout 10; set net:reconnect-interval-base 1; "
                               "set ftp:ssl-allow no; set cmd:fail-exit yes; "
                               "mirror tree " +
                               local.file("down") + "; mirror -R " + local.file("down") +
                               " tree-up; bye";
    const RunResult result =
        run("/usr/bin/lftp",
            {"-u", "anna,pw", "-p", std::to_string(server.port()), "-e", script, "127.0.0.1"}, 90s);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(sameTree(local.file("down"), server.file("tree")));
    EXPECT_TRUE(sameTree(server.file("tree-up"), server.file("tree")));
}

TEST(ClientsResume, ResumingACompleteFileLeavesItUnchanged) {
    TransferServer server;
    const std::string blob = patternBytes(100000, 3);
    writeFile(server.file("whole.bin"), blob);
    ASSERT_TRUE(server.start());
    TempDir local;

    // lftp's "get -c" continues from the local size: a half copy is completed, a whole one
    // stays as it is.
    for (const std::size_t have : {blob.size() / 2, blob.size()}) {
        SCOPED_TRACE(std::to_string(have) + " bytes there before");
        const std::string target = local.file("lftp-" + std::to_string(have) + ".bin");
        writeFile(target, blob.substr(0, have));
        const std::string script = "set ftp:passive-mode on; set net:max-retries 1; "
                                   "set net:timeout 10; set ftp:ssl-allow no; "
                                   "set cmd:fail-exit yes; get -c whole.bin -o " +
                                   target + "; bye";
        const RunResult result = run(
            "/usr/bin/lftp",
            {"-u", "anna,pw", "-p", std::to_string(server.port()), "-e", script, "127.0.0.1"}, 60s);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(sameBytes(readFile(target), blob));
    }

    // The same with the test client: REST with the size of the local copy, then RETR, and the
    // bytes received are appended to that copy.
    FtpTestClient client;
    ASSERT_TRUE(server.logIn(client));
    for (const DataMode mode : {DataMode::Passive, DataMode::Active}) {
        for (const std::size_t rest : {blob.size(), blob.size() + 1000}) {
            SCOPED_TRACE(std::string(modeName(mode)) + ", REST " + std::to_string(rest));
            std::string copy = blob;
            const TransferResult resumed =
                download(client, "RETR whole.bin", mode, std::to_string(rest));
            EXPECT_EQ(resumed.opening.last(), downloadOpening(mode, "whole.bin", blob.size()));
            copy += resumed.data;
            EXPECT_TRUE(sameBytes(copy, blob)) << resumed.error;
            EXPECT_EQ(resumed.closing.lines, std::vector<std::string>{kTransferOk});
        }
    }
}

// A fast transfer moves a bounded amount per turn and yields in between (so that commands
// are still read); through TLS the file is read ahead and sent in parts. Files of several
// turns and of an odd size arrive whole and unchanged both ways, plain and protected.
TEST(ClientsBigFile, TransfersOfSeveralTurnsAreByteExactPlainAndProtected) {
    struct Case {
        int security;
        std::vector<std::string> flags;
    };
    const Case cases[] = {{0, {}}, {1, {"--ssl-reqd", "-k"}}};
    const std::string blob = patternBytes((40u << 20) + 4321, 3);
    const std::string sent = patternBytes((36u << 20) + 777, 4);
    TempDir local;
    writeFile(local.file("up.bin"), sent);
    for (const Case& c : cases) {
        SCOPED_TRACE("Security " + std::to_string(c.security));
        TransferServer server({{"Security", SettingItem::number(c.security)}});
        writeFile(server.file("blob.bin"), blob);
        ASSERT_TRUE(server.start());
        const auto curl = [&](std::vector<std::string> args) {
            std::vector<std::string> all = {"-sS", "--max-time", "60", "-u", "anna:pw"};
            all.insert(all.end(), c.flags.begin(), c.flags.end());
            all.insert(all.end(), args.begin(), args.end());
            const RunResult result = run("/usr/bin/curl", all, 90s);
            EXPECT_EQ(result.status, 0) << result.output;
        };
        curl({ftpUrl(server.port(), "blob.bin"), "-o", local.file("down.bin")});
        EXPECT_TRUE(sameBytes(readFile(local.file("down.bin")), blob));
        curl({"-T", local.file("up.bin"), ftpUrl(server.port(), "up.bin")});
        EXPECT_TRUE(sameBytes(readFile(server.file("up.bin")), sent));
    }
}

TEST(ClientsBigFile, SizesAndOffsetsBeyondFourGibibytes) {
    TransferServer server;
    constexpr std::uint64_t size = 5ull << 30;
    constexpr std::uint64_t markerAt = (4ull << 30) + 1000;
    constexpr std::uint64_t restAt = 4294968000ull; // 296 bytes before the marker
    const std::string marker = "marker beyond 4 GiB";
    const std::string path = server.file("huge.bin");
    ASSERT_TRUE(makeSparseFile(path, size));
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), static_cast<off_t>(markerAt)),
                  static_cast<ssize_t>(marker.size()));
        ::close(fd);
    }
    ASSERT_TRUE(server.start());
    FtpTestClient client;
    ASSERT_TRUE(server.logIn(client));

    EXPECT_EQ(client.command("SIZE huge.bin").lines, std::vector<std::string>{"213 5368709120"});
    const std::string listing = download(client, "LIST").data;
    EXPECT_NE(listing.find(" 5368709120 "), std::string::npos) << listing;
    EXPECT_TRUE(listing.ends_with(" huge.bin\r\n")) << listing;

    // A download from past 4 GiB: the bytes at the offset come first. Only the start is read.
    {
        auto data = client.openPassive();
        ASSERT_TRUE(data) << client.lastError();
        ASSERT_EQ(client.command("REST " + std::to_string(restAt)).code, 350);
        EXPECT_EQ(client.command("RETR huge.bin").last(),
                  downloadOpening(DataMode::Passive, "huge.bin", size));
        const auto head = client.readData(*data, 296 + marker.size());
        ASSERT_TRUE(head) << client.lastError();
        EXPECT_EQ(*head, std::string(296, '\0') + marker);
        EXPECT_EQ(client.command("ABOR").last(), kAborted);
        EXPECT_EQ(client.readReply().last(), "226 ABOR command successful");
    }

    // An upload into the file past 4 GiB, then an append at its 5 GiB end.
    const TransferResult overwrite = upload(client, "STOR huge.bin", "0123456789",
                                            DataMode::Passive, std::to_string(size - 120));
    EXPECT_EQ(overwrite.closing.last(), kTransferOk) << overwrite.error;
    EXPECT_EQ(std::filesystem::file_size(path), size);
    const TransferResult append = upload(client, "APPE huge.bin", "tail");
    EXPECT_EQ(append.closing.last(), kTransferOk) << append.error;
    EXPECT_EQ(std::filesystem::file_size(path), size + 4);

    const TransferResult end =
        download(client, "RETR huge.bin", DataMode::Passive, std::to_string(size - 120));
    EXPECT_EQ(end.opening.last(), downloadOpening(DataMode::Passive, "huge.bin", size + 4));
    EXPECT_EQ(end.data, "0123456789" + std::string(110, '\0') + "tail") << end.error;
    EXPECT_EQ(end.closing.last(), kTransferOk);
    // The bytes before the upload's offset are untouched.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string stored(marker.size(), '\0');
    EXPECT_EQ(::pread(fd, stored.data(), stored.size(), static_cast<off_t>(markerAt)),
              static_cast<ssize_t>(stored.size()));
    ::close(fd);
    EXPECT_EQ(stored, marker);
}
