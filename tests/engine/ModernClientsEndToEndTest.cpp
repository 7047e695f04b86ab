// End-to-end tests with today's clients against a server with "Protocol Extensions" 1 and TLS
// on request: wget, rclone, python's ftplib, lftp and curl each log in over TLS, list,
// download and upload (wget only downloads) byte-exact. A client that is not installed skips
// its test; scripts/install-deps.sh installs them all.

#include "tests/engine/FileTreeSupport.h"
#include "tests/engine/TransferSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedTimeZone.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

struct RunResult {
    std::optional<int> status;
    std::string output;
};

// Runs a program to its end, bounded in time, with extra environment variables.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds limit, const std::vector<std::string>& environment = {}) {
    // The command runs through /usr/bin/env, so the variables reach the client alone. The order is
    // TZ=UTC0, then the caller's variables, then the program and its arguments. Because env
    // applies assignments in order, a caller's own TZ entry comes later and wins over UTC0.
    std::vector<std::string> all = environment;
    // Clients read and write times in UTC whatever the server's zone is.
    all.insert(all.begin(), "TZ=UTC0");
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess child("/usr/bin/env", all);
    RunResult result;
    // The status is compared with 0 by every test, so a status that waitForExit leaves empty fails
    // that check just as a non-zero code does. The output is taken after the wait, and each test
    // prints it on failure.
    result.status = child.waitForExit(limit);
    result.output = child.output();
    return result;
}

// Only this exact absolute path is checked for execute permission, with no PATH search. A client
// installed anywhere else counts as missing, and its test is skipped.
bool installed(const std::string& program) {
    return ::access(program.c_str(), X_OK) == 0;
}

// GTEST_SKIP returns from the function it stands in, so the macro must sit in the test body
// itself, before anything is done with the client.
#define SKIP_UNLESS_INSTALLED(program)                                                             \
    if (!installed(program)) {                                                                     \
        GTEST_SKIP() << program << " is not installed";                                            \
    }

// The modification times of the files below root must equal those below the other root.
::testing::AssertionResult sameFileTimes(const std::string& actualRoot,
                                         const std::string& expectedRoot) {
    // Only files found under expectedRoot are checked. Extra files under actualRoot are not looked
    // at here.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(expectedRoot)) {
        // Folder times are never compared; only the entries that are not folders are.
        if (entry.is_directory()) {
            continue;
        }
        const std::string relative = std::filesystem::relative(entry.path(), expectedRoot);
        struct stat expected {};
        struct stat actual {};
        // A file missing under actualRoot makes the second stat fail. It is then reported as
        // "cannot be examined" rather than as a wrong time.
        if (::stat(entry.path().c_str(), &expected) != 0 ||
            ::stat((actualRoot + "/" + relative).c_str(), &actual) != 0) {
            return ::testing::AssertionFailure() << relative << " cannot be examined";
        }
        // Only whole seconds are compared: st_mtime carries no nanoseconds, and the times FTP
        // sends in listings and MDTM replies are second-precise.
        if (actual.st_mtime != expected.st_mtime) {
            // The offset is printed to make zone mix-ups plain. With the test's zone at XYZ-5:30
            // and clients at UTC, a time taken in the wrong zone shows as 19800 s off.
            return ::testing::AssertionFailure()
                   << relative << ": modified at " << actual.st_mtime << ", expected "
                   << expected.st_mtime << " (" << (actual.st_mtime - expected.st_mtime)
                   << " s off)";
        }
    }
    return ::testing::AssertionSuccess();
}

// The server: TLS on request, the extensions on, anna's home holding tree/ (three levels, a
// few files with distinct times, an empty folder) and blob.bin.
class ModernClients : public ::testing::Test {
protected:
    // create_directory makes one level only, so each parent is listed before its children.
    void SetUp() override {
        for (const char* folder : {"tree", "tree/a", "tree/a/b", "tree/empty"}) {
            std::filesystem::create_directory(server.file(folder));
        }
        // Each file gets its own time, starting at 1500000000 and stepping by 86400*3+3723 =
        // 262923 s (3 days, 1 h, 2 min, 3 s). A client that swaps files therefore shows up as a
        // wrong time.
        std::time_t time = 1500000000;
        for (const char* name :
             {"tree/one.txt", "tree/a/two.bin", "tree/a/b/three.bin", "tree/a/b/zero.dat"}) {
            const std::string path = server.file(name);
            // Size and seed come from the file's time. For one.txt at 1500000000, the size is
            // 40000 + 1500000000 % 7777 = 40000 + 3348 = 43348 bytes. zero.dat stays empty, so a
            // zero-length transfer is covered.
            writeFile(path, std::string(name).ends_with("zero.dat")
                                ? std::string()
                                : patternBytes(40000 + static_cast<std::size_t>(time % 7777),
                                               static_cast<std::uint32_t>(time)));
            // Access and modification times are both set to the same whole second.
            const timespec times[2] = {{time, 0}, {time, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            time += 86400 * 3 + 3723;
        }
        writeFile(server.file("blob.bin"), blob);
        writeFile(local.file("up.bin"), upload);
        // The server is started last, once every file and time is in place.
        ASSERT_TRUE(server.start());
    }

    ::testing::AssertionResult spokeAuthTls() {
        // This relies on the daemon's output recording the commands it receives; any occurrence of
        // "AUTH TLS" counts.
        const std::string log = server.daemon().output();
        if (log.find("AUTH TLS") == std::string::npos) {
            return ::testing::AssertionFailure() << "the client never sent AUTH TLS";
        }
        return ::testing::AssertionSuccess();
    }

    std::string port() const { return std::to_string(server.port()); }

    // Declared first, so this zone is in force before the server member is built and is restored
    // only after the server is destroyed. In POSIX TZ notation, XYZ-5:30 lies five and a half
    // hours east of UTC.
    ScopedTimeZone zone{"XYZ-5:30"};
    TransferServer server{
        {{"Protocol Extensions", SettingItem::number(1)}, {"Security", SettingItem::number(1)}}};
    TempDir local;
    // Fixed seeds give identical content on every run. Downloads and uploads are compared with
    // these strings byte for byte.
    const std::string blob = patternBytes(300000, 11);
    const std::string upload = patternBytes(123457, 12);
};

TEST_F(ModernClients, WgetDownloadsATreeAndAFileOverTls) {
    SKIP_UNLESS_INSTALLED("/usr/bin/wget");
    // These options go in front of each call's own arguments. One try and a 10 s network timeout
    // keep a failing transfer well inside run's 60 s limit.
    const std::vector<std::string> common = {"-q",          "--no-check-certificate",
                                             "--user=anna", "--password=pw",
                                             "--tries=1",   "--timeout=10"};
    const auto wget = [&](std::vector<std::string> args) {
        args.insert(args.begin(), common.begin(), common.end());
        const RunResult result = run("/usr/bin/wget", args, 60s);
        EXPECT_EQ(result.status, 0) << result.output;
    };
    wget({"ftps://127.0.0.1:" + port() + "/blob.bin", "-O", local.file("blob.bin")});
    EXPECT_TRUE(sameBytes(readFile(local.file("blob.bin")), blob));
    // A recursive download lists every folder and keeps the times the listing shows.
    wget({"-r", "-nH", "--no-remove-listing", "-P", local.file("down"),
          "ftps://127.0.0.1:" + port() + "/tree/"});
    // --no-remove-listing leaves a .listing file in every fetched folder. They are deleted so that
    // the local copy holds only the server's files when sameTree compares them.
    std::filesystem::remove_all(local.file("down/tree/.listing"));
    for (const char* folder : {"a", "a/b", "empty"}) {
        std::filesystem::remove(local.file("down/tree/") + folder + "/.listing");
    }
    // With -nH the host folder is dropped but the remote path is kept, so the tree lands in
    // down/tree.
    EXPECT_TRUE(sameTree(local.file("down/tree"), server.file("tree")));
    EXPECT_TRUE(spokeAuthTls());
}

TEST_F(ModernClients, RcloneListsCopiesDownAndUpOverTls) {
    SKIP_UNLESS_INSTALLED("/usr/bin/rclone");
    // rclone takes passwords only in its obscured form. obscure prints that form followed by a
    // line end, which is cut off before the password goes into the remote string.
    const RunResult obscured = run("/usr/bin/rclone", {"obscure", "pw"}, 20s);
    ASSERT_EQ(obscured.status, 0) << obscured.output;
    std::string password = obscured.output;
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
        password.pop_back();
    }
    // A remote starting with a colon is defined inline, so no stored configuration is needed.
    // explicit_tls=true makes rclone upgrade the plain connection with AUTH TLS.
    const std::string remote = ":ftp,host=127.0.0.1,port=" + port() +
                               ",user=anna,pass=" + password +
                               ",explicit_tls=true,no_check_certificate=true:";
    // An empty file given with --config keeps rclone from reading any configuration of the user
    // who runs the tests.
    writeFile(local.file("rclone.conf"), "");
    const auto rclone = [&](std::vector<std::string> args) {
        // These options are appended after the command's own arguments. One retry and short
        // timeouts keep failures inside run's 90 s limit.
        args.insert(args.end(),
                    {"--config", local.file("rclone.conf"), "--retries", "1", "--low-level-retries",
                     "1", "--contimeout", "10s", "--timeout", "20s"});
        const RunResult result = run("/usr/bin/rclone", args, 90s);
        EXPECT_EQ(result.status, 0) << result.output;
        return result.output;
    };
    // lsf prints one name per line, with folders ending in a slash. Searching with the line end
    // included keeps a name from matching the start of a longer one.
    const std::string names = rclone({"lsf", remote + "tree"});
    for (const char* name : {"one.txt\n", "a/\n", "empty/\n"}) {
        EXPECT_NE(names.find(name), std::string::npos) << names;
    }
    // --create-empty-src-dirs makes rclone create empty/ as well; without it only folders holding
    // files would appear locally.
    rclone({"copy", "--create-empty-src-dirs", remote + "tree", local.file("down")});
    EXPECT_TRUE(sameTree(local.file("down"), server.file("tree")));
    // The modification times come from the MLSD facts.
    EXPECT_TRUE(sameFileTimes(local.file("down"), server.file("tree")));

    // Up into a folder that does not exist yet: rclone makes it and needs the 257 reply.
    rclone({"copy", "--create-empty-src-dirs", local.file("down"), remote + "new/tree-up"});
    // The upload sends the downloaded copy back, so the server's tree is compared with itself
    // after a round trip through the client.
    EXPECT_TRUE(sameTree(server.file("new/tree-up"), server.file("tree")));
    EXPECT_TRUE(spokeAuthTls());
}

TEST_F(ModernClients, PythonFtpTlsListsNamesAndFactsDownloadsAndUploads) {
    SKIP_UNLESS_INSTALLED("/usr/bin/python3");
    // The script takes the port and the local folder as arguments and prints tagged lines that the
    // checks below search for. Names and facts are sorted first, so the server's order does not
    // matter.
    const std::string script = R"(
import ftplib, ssl, sys
port, local = int(sys.argv[1]), sys.argv[2]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
ftp = ftplib.FTP_TLS(context=context, timeout=10)
ftp.connect('127.0.0.1', port)
ftp.login('anna', 'pw')
ftp.prot_p()
print('names:' + ','.join(sorted(ftp.nlst())))
print('in tree:' + ','.join(sorted(ftp.nlst('tree'))))
print('txt:' + ','.join(sorted(ftp.nlst('tree/*.txt'))))
for name, facts in sorted(ftp.mlsd('tree')):
    print('fact:' + name + ':' + facts['type'] + ':' + facts.get('size', '-') + ':' + facts['modify'])
with open(local + '/blob.bin', 'wb') as f:
    ftp.retrbinary('RETR blob.bin', f.write)
with open(local + '/up.bin', 'rb') as f:
    ftp.storbinary('STOR up.bin', f)
print(ftp.mkd('made'))
print(ftp.sendcmd('MDTM tree/one.txt'))
ftp.quit()
print('done')
)";
    const RunResult result = run("/usr/bin/python3", {"-c", script, port(), local.path()}, 60s);
    ASSERT_EQ(result.status, 0) << result.output;
    const std::string& out = result.output;
    // The root is listed before the STOR, so up.bin is not there yet and only blob.bin and tree
    // appear.
    EXPECT_NE(out.find("names:blob.bin,tree\n"), std::string::npos) << out;
    EXPECT_NE(out.find("in tree:a,empty,one.txt\n"), std::string::npos) << out;
    EXPECT_NE(out.find("txt:one.txt\n"), std::string::npos) << out;
    // A folder carries no size fact, which the script prints as "-".
    EXPECT_NE(out.find("fact:a:dir:-:"), std::string::npos) << out;
    // one.txt was given 1500000000 in SetUp, which is 20170714024000 in UTC. Its size is read from
    // the server's file rather than recomputed.
    EXPECT_NE(out.find("fact:one.txt:file:" +
                       std::to_string(readFile(server.file("tree/one.txt")).size()) +
                       ":20170714024000\n"),
              std::string::npos)
        << out;
    // ftplib's mkd returns the path quoted in the 257 reply, so this checks that the reply names
    // the new folder.
    EXPECT_NE(out.find("/made\n"), std::string::npos) << out;
    EXPECT_NE(out.find("213 20170714024000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("done\n"), std::string::npos) << out;
    EXPECT_TRUE(sameBytes(readFile(local.file("blob.bin")), blob));
    EXPECT_TRUE(sameBytes(readFile(server.file("up.bin")), upload));
    EXPECT_TRUE(std::filesystem::is_directory(server.file("made")));
    EXPECT_TRUE(spokeAuthTls());
}

TEST_F(ModernClients, LftpMirrorsBothWaysWithMlsdOverTlsKeepingTimes) {
    SKIP_UNLESS_INSTALLED("/usr/bin/lftp");
    // With cmd:fail-exit set, lftp stops with an error at the first failing command, so exit
    // status 0 means every step ran. ssl-force and ssl-protect-data require TLS on both the
    // control and the data connection.
    const std::string script =
        "set ftp:passive-mode on; set net:max-retries 1; set net:timeout 10; "
        "set net:reconnect-interval-base 1; set ftp:ssl-force yes; "
        "set ftp:ssl-protect-data yes; set ssl:verify-certificate no; "
        "set ftp:use-mlsd on; set cmd:fail-exit yes; "
        "mirror tree " +
        local.file("down") + "; mirror -R " + local.file("down") + " tree-up; get blob.bin -o " +
        local.file("blob.bin") + "; put " + local.file("up.bin") + " -o up.bin; cls -1 tree; bye";
    // Both mirrors, the get and the put share one session, so the limit is 120 s. The upload
    // mirrors the freshly downloaded copy, carrying the times the download kept.
    const RunResult result =
        run("/usr/bin/lftp", {"-u", "anna,pw", "-p", port(), "-e", script, "127.0.0.1"}, 120s);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(sameTree(local.file("down"), server.file("tree")));
    EXPECT_TRUE(sameFileTimes(local.file("down"), server.file("tree")));
    EXPECT_TRUE(sameTree(server.file("tree-up"), server.file("tree")));
    EXPECT_TRUE(sameFileTimes(server.file("tree-up"), server.file("tree")));
    EXPECT_TRUE(sameBytes(readFile(local.file("blob.bin")), blob));
    EXPECT_TRUE(sameBytes(readFile(server.file("up.bin")), upload));
    // Whether lftp actually listed with MLSD can only be seen in the server's log.
    const std::string log = server.daemon().output();
    EXPECT_NE(log.find("MLSD"), std::string::npos) << "lftp did not list with MLSD";
    EXPECT_TRUE(spokeAuthTls());
}

TEST_F(ModernClients, CurlListsNamesDownloadsAndUploadsIntoANewFolderOverTls) {
    SKIP_UNLESS_INSTALLED("/usr/bin/curl");
    const std::string base = "ftp://127.0.0.1:" + port() + "/";
    const auto curl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-sS", "--max-time", "30", "--ssl-reqd", "-k", "-u", "anna:pw"});
        const RunResult result = run("/usr/bin/curl", args, 40s);
        EXPECT_EQ(result.status, 0) << result.output;
        return result.output;
    };
    // --list-only asks with NLST: bare names.
    const std::string names = curl({"--list-only", base + "tree/"});
    // Either line end is accepted, since only the names matter here.
    for (const char* name : {"a", "empty", "one.txt"}) {
        EXPECT_TRUE(names.find(std::string(name) + "\r\n") != std::string::npos ||
                    names.find(std::string(name) + "\n") != std::string::npos)
            << names;
    }
    // No permission string means NLST sent names alone, not a long listing.
    EXPECT_EQ(names.find("rwx"), std::string::npos) << names;
    curl({base + "blob.bin", "-o", local.file("blob.bin")});
    EXPECT_TRUE(sameBytes(readFile(local.file("blob.bin")), blob));
    // Into a folder that does not exist yet: curl makes it with MKD and expects 257.
    curl({"--ftp-create-dirs", "-T", local.file("up.bin"), base + "newdir/up.bin"});
    // --ftp-create-dirs let curl make newdir with MKD before storing; the file must arrive
    // byte-exact inside it.
    EXPECT_TRUE(sameBytes(readFile(server.file("newdir/up.bin")), upload));
}

} // namespace
