// End-to-end tests of the file-system commands (CWD, CDUP, PWD, SIZE, DELE, RMD, MKD, RNFR,
// RNTO and their X variants) and of path confinement, against the daemon on a small tree.

#include "accounts/UserDatabase.h"
#include "tests/engine/EndToEndSupport.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;

namespace fs = std::filesystem;

namespace {

// A directory entry with the permission letters R W D A M L K N that are given.
CDirectory entry(const std::string& diskPath, std::string_view letters,
                 const std::string& virtualName = "") {
    // Each flag is set when its letter occurs anywhere in letters, so order does not matter and
    // other characters are ignored. The accounts below pass virtualName only for the aliases
    // "pub", "gone" and "mem".
    CDirectory d;
    d.diskPath = diskPath;
    d.virtualName = virtualName;
    const auto has = [&](char letter) { return letters.find(letter) != std::string_view::npos; };
    d.canRead = has('R');
    d.canWrite = has('W');
    d.canDelete = has('D');
    d.canAppend = has('A');
    d.canMakeDir = has('M');
    d.canList = has('L');
    d.canRemoveDir = has('K');
    d.canRenameDir = has('N');
    return d;
}

// This is the exact 250 text that CWD and CDUP return. It quotes the virtual path the session
// shows, never a disk path.
std::string cwdOk(const std::string& dir) {
    return "250 CWD command successful. \"" + dir + "\" is current directory.";
}

std::string pwdReply(const std::string& dir) {
    return "257 \"" + dir + "\" is current directory.";
}

// kBanned ends its code with "-", which marks the first line of a two-line reply. The expected
// replies therefore pair it with a final 550 line.
const char* const kBanned = "550-This File is banned on server !";
const char* const kNotFound = "550 File not found";

struct Step {
    std::string command;
    std::vector<std::string> lines; // the whole reply, line by line
};

// Sends every command and checks each reply line for line.
void expectReplies(FtpTestClient& client, const std::vector<Step>& steps) {
    // EXPECT_EQ lets a wrong line be reported while the test goes on. An incomplete reply stops
    // the sequence, because later replies could no longer be matched to their commands.
    for (const Step& step : steps) {
        const FtpReply reply = client.command(step.command);
        EXPECT_EQ(reply.lines, step.lines) << "command \"" << step.command << "\"";
        ASSERT_TRUE(reply.complete) << "command \"" << step.command << "\": " << reply.error;
    }
}

// Every file and folder below dir, with the size of each file (-1 for a folder).
std::map<std::string, std::intmax_t> snapshot(const std::string& dir) {
    // The result is keyed by path relative to dir, so two snapshots compare equal regardless of
    // iteration order. A folder is given -1 because it has no file size.
    std::map<std::string, std::intmax_t> items;
    for (const fs::directory_entry& item : fs::recursive_directory_iterator(dir)) {
        const std::string relative = fs::relative(item.path(), dir).string();
        items[relative] = item.is_directory() ? -1 : static_cast<std::intmax_t>(item.file_size());
    }
    return items;
}

// Beyond every 32-bit count; made sparse, so it costs no disk space.
constexpr std::uintmax_t kHugeSize = (std::uintmax_t{1} << 32) + 50;

// The file is created empty and then extended with resize_file. kHugeSize is 2^32 + 50 =
// 4294967346 bytes, which overflows any 32-bit count.
void makeSparseFile(const std::string& path, std::uintmax_t size) {
    writeFile(path, "");
    fs::resize_file(path, size);
}

// A folder on a file system other than the temporary folder's, when the host has one.
class OtherFileSystemDir {
public:
    // A second file system is taken only when both stat calls succeed and /dev/shm sits on a
    // different device (st_dev) from near. Otherwise path_ stays empty.
    explicit OtherFileSystemDir(const std::string& near) {
        struct stat nearInfo {};
        struct stat shmInfo {};
        if (::stat(near.c_str(), &nearInfo) != 0 || ::stat("/dev/shm", &shmInfo) != 0 ||
            nearInfo.st_dev == shmInfo.st_dev) {
            return;
        }
        std::string pattern = "/dev/shm/tarvik-fs-XXXXXX";
        // mkdtemp rewrites the XXXXXX of pattern in place. On failure path_ stays empty, so
        // callers see the same "" as when there is no other device.
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    // The removal error is swallowed so the destructor never throws.
    ~OtherFileSystemDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    // Copying is deleted so that two objects never remove the same folder.
    OtherFileSystemDir(const OtherFileSystemDir&) = delete;
    OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;

    // "" when there is none.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The tree (the root is a temporary folder):
//
//     outside.txt              next to the home folder, never reachable
//     shared/shared.txt        virtual directory "pub" of both accounts
//     home/a.txt               100 bytes
//     home/tool.exe            a banned name (global refuse mask "*.exe")
//     home/docs/d.txt
//     home/empty/
//     home/pub/real.txt        a real folder that shadows the virtual "pub" in "/"
//     home/up/u.txt, home/up/deep/deep.txt
//     home/locked/l.txt, home/locked/inner/i.txt
//
// Accounts (password "pw"):
//   full    home RWDAMLKN, quota 1000 of 1000000 used; "pub" R+L; "mem" RWDAMLKN on another
//           file system when the host has one
//   anna    home R+L; up W+L; locked R; locked/inner R+L; "pub" R+L
//   nohome  one entry for the home folder with every permission, but no home mark
//   lost    home RWDAMLKN on "lost/home", which does not exist
// and "full" also has "gone" RWDAMLKN on "vanished/deeper", which does not exist either.
class FileSystemDaemon : public ::testing::Test {
protected:
    // The folders, files, accounts and refuse mask are all written to disk before start(), so the
    // daemon reads them when it begins.
    void SetUp() override {
        const std::string& r = root_.path();
        // create_directories also makes every missing parent, so "home/up/deep" creates home and
        // home/up as well.
        for (const char* dir : {"shared", "home/docs", "home/empty", "home/pub", "home/up/deep",
                                "home/locked/inner"}) {
            fs::create_directories(r + dir);
        }
        // Sizes the tests rely on: a.txt is 100 bytes, d.txt 5, real.txt 4, u.txt 2, deep.txt 4,
        // l.txt 6 and shared.txt 6.
        const std::map<std::string, std::string> files = {
            {"outside.txt", "outside"},
            {"shared/shared.txt", "shared"},
            {"home/a.txt", std::string(100, 'a')},
            {"home/tool.exe", "MZ"},
            {"home/docs/d.txt", "docs\n"},
            {"home/pub/real.txt", "real"},
            {"home/up/u.txt", "up"},
            {"home/up/deep/deep.txt", "deep"},
            {"home/locked/l.txt", "locked"},
            {"home/locked/inner/i.txt", "inner"},
        };
        for (const auto& [name, content] : files) {
            writeFile(r + name, content);
        }

        CUser full = makeAccount("full", "pw");
        // The home entry comes first, so directories[0] is the one given the home mark. "gone"
        // points at a path that nothing creates.
        full.directories = {entry(home(), "RWDAMLKN"), entry(r + "shared", "RL", "pub"),
                            entry(r + "vanished/deeper", "RWDAMLKN", "gone")};
        full.directories[0].isHome = 1;
        // The "mem" alias exists only when a second device was found. The test that uses it skips
        // otherwise.
        if (!other_.path().empty()) {
            full.directories.push_back(entry(other_.path(), "RWDAMLKN", "mem"));
        }
        // The quota starts with 1000 bytes used. The DELE quota test counts down from this figure.
        full.quotaEnabled = 1;
        full.quotaUsed = 1000;
        full.quotaMax = 1000000;

        CUser anna = makeAccount("anna", "pw");
        anna.directories = {entry(home(), "RL"), entry(home() + "/up", "WL"),
                            entry(home() + "/locked", "R"), entry(home() + "/locked/inner", "RL"),
                            entry(r + "shared", "RL", "pub")};
        anna.directories[0].isHome = 1;

        // This account lacks the isHome mark even though its one entry has every permission.
        CUser nohome = makeAccount("nohome", "pw");
        nohome.directories = {entry(home(), "RWDAMLKN")};

        CUser lost = makeAccount("lost", "pw");
        // Nothing creates root/lost, so this home is missing on disk when the daemon starts.
        lost.directories = {entry(r + "lost/home", "RWDAMLKN")};
        lost.directories[0].isHome = 1;

        UserDatabase db(daemon_.dataDir());
        for (const CUser& account : {full, anna, nohome, lost}) {
            db.addOrReplaceAccount(account);
        }
        // The refuse mask is stored for the whole database, so it is not part of any one account.
        ASSERT_TRUE(db.setFileMasks({MaskEntry{"*.exe", RefuseFlag::Refuse}}));
        ASSERT_TRUE(daemon_.start());
    }

    // The home folder on disk, without trailing "/".
    std::string home() const { return root_.path() + "home"; }
    std::string inHome(const std::string& name) const { return home() + "/" + name; }

    ::testing::AssertionResult logIn(FtpTestClient& client, const std::string& user) {
        return loggedIn(client, daemon_.port(), user, "pw");
    }

    TempDir root_;
    // Member order matters: other_ reads root_.path(), so root_ must be declared, and therefore
    // constructed, before it.
    OtherFileSystemDir other_{root_.path()};
    DaemonFixture daemon_{TARVIK_DAEMON_PATH};
};

} // namespace

// --- Permissions of directory entries --------------------------------------------------------

using SessionFolderEntries = FileSystemDaemon;

// anna's entries stack: R+L on home, W+L on up, R only on locked and R+L on locked/inner. For each
// path the deepest entry alone decides. For example, SIZE in /up/deep fails even though home
// grants R, and relative "SIZE a.txt" in /up/deep means /up/deep/a.txt and is refused for lack of
// R before its existence matters. CWD needs L, so /locked refuses it while /locked/inner allows
// it. RNFR needs W for a file (u.txt in up passes) and N for a folder.
TEST_F(SessionFolderEntries, EachEntryGovernsItsFolderAndEverythingBelowWithoutMerging) {
    FtpTestClient client;
    ASSERT_TRUE(logIn(client, "anna"));
    expectReplies(client, {
                              {"SIZE /a.txt", {"213 100"}},
                              {"SIZE /docs/d.txt", {"213 5"}},
                              // up grants W and L only: the R of home does not reach into it.
                              {"SIZE /up/u.txt", {"550 Cannot SIZE. No permission."}},
                              {"SIZE /up/deep/deep.txt", {"550 Cannot SIZE. No permission."}},
                              {"DELE /a.txt", {"550 Cannot DELE. No permission."}},
                              {"DELE /up/u.txt", {"550 Cannot DELE. No permission."}},
                              {"MKD /docs/new", {"550 Cannot make directory. No permission."}},
                              {"RMD /up/deep", {"550 Cannot RMD. No permission."}},
                              // Renaming needs W for a file and N for a folder where the source is:
                              // a file of the read-only home cannot be moved out of it.
                              {"RNFR /a.txt", {"550 Cannot RNFR. No permission."}},
                              {"RNTO /up/deep/a.txt", {"503 Bad sequence of commands!"}},
                              {"RNFR /docs", {"550 Cannot RNFR. No permission."}},
                              {"RNFR /up/deep", {"550 Cannot RNFR. No permission."}},
                              {"RNFR /up/u.txt", {"350 File exists, ready for destination name."}},
                              {"RNTO /b.txt", {"550 Cannot RNTO. No permission."}},
                              {"RNTO /up/deep/u.txt", {"250 File renamed successfully"}},
                              {"CWD /up/deep", {cwdOk("/up/deep")}},
                              {"SIZE a.txt", {"550 Cannot SIZE. No permission."}},
                              {"CWD /locked",
                               {"550 CWD command failed. \"/locked\": permission "
                                "denied."}},
                              {"SIZE /locked/l.txt", {"213 6"}},
                              {"CWD /locked/inner", {cwdOk("/locked/inner")}},
                              {"CDUP", {"550 CWD command failed. \"..\": Permission denied."}},
                              {"PWD", {pwdReply("/locked/inner")}},
                          });
    // On disk only the move of u.txt into up/deep took effect. Every refused command left its
    // target as it was.
    EXPECT_EQ(readFile(inHome("a.txt")), std::string(100, 'a'));
    EXPECT_FALSE(fileExists(inHome("up/deep/a.txt")));
    EXPECT_TRUE(fs::is_directory(inHome("docs")));
    EXPECT_EQ(readFile(inHome("up/deep/u.txt")), "up");
    EXPECT_FALSE(fileExists(inHome("up/u.txt")));
    EXPECT_FALSE(fileExists(inHome("b.txt")));
    EXPECT_TRUE(fs::is_directory(inHome("up/deep")));
    EXPECT_FALSE(fileExists(inHome("docs/new")));
}

// In "/" the real folder home/pub is found first. Where no real child named pub exists, the alias
// for shared applies at any depth and matches in any case.
TEST_F(SessionFolderEntries, VirtualDirectoryIsReachedFromAnyDepthUnlessARealFolderShadowsIt) {
    FtpTestClient client;
    ASSERT_TRUE(logIn(client, "anna"));
    expectReplies(client, {
                              // The real folder home/pub wins in "/".
                              {"CWD /pub", {cwdOk("/pub")}},
                              {"SIZE real.txt", {"213 4"}},
                              {"SIZE shared.txt", {kNotFound}},
                              // docs has no child named pub: the alias applies.
                              {"CWD /docs/pub", {cwdOk("/docs/pub")}},
                              {"SIZE shared.txt", {"213 6"}},
                              {"DELE shared.txt", {"550 Cannot DELE. No permission."}},
                              {"CDUP", {cwdOk("/docs")}},
                              // Names of virtual directories ignore case, and the alias' own
                              // entry grants R even below up, which has none.
                              {"SIZE /up/deep/PUB/shared.txt", {"213 6"}},
                              {"CWD /up/deep/Pub", {cwdOk("/up/deep/Pub")}},
                          });
}

// An account whose only entry has no home mark starts in "/" but can reach nothing, not even "/"
// itself. Every command ends in a refusal, and the banned-name reply comes first for tool.exe.
TEST_F(SessionFolderEntries, AccountWithoutHomeReachesNothing) {
    FtpTestClient client;
    ASSERT_TRUE(logIn(client, "nohome"));
    expectReplies(client,
                  {
                      {"PWD", {pwdReply("/")}},
                      {"CWD /", {"550 CWD command failed. \"/\": permission denied."}},
                      {"CWD docs", {"550 CWD command failed. \"docs\": permission denied."}},
                      {"CDUP", {"550 CWD command failed. \"..\": Permission denied."}},
                      {"SIZE a.txt", {"550 Cannot SIZE. No permission."}},
                      // A banned name is refused before anything is resolved.
                      {"SIZE tool.exe", {kBanned, "550 Cannot SIZE. No permission."}},
                      {"DELE a.txt", {"550 Cannot DELE. No permission."}},
                      {"MKD new", {"550 Cannot make directory. No permission."}},
                      {"RMD empty", {"550 Cannot RMD. No permission."}},
                      {"RNFR a.txt", {"550 Cannot RNFR. No permission."}},
                      {"RNTO b.txt", {"503 Bad sequence of commands!"}},
                  });
    // The refused commands changed nothing on disk.
    EXPECT_TRUE(fileExists(inHome("a.txt")));
    EXPECT_TRUE(fileExists(inHome("empty")));
    EXPECT_FALSE(fileExists(inHome("new")));
}

// --- Current directory -----------------------------------------------------------------------

using SessionCurrentDirectory = FileSystemDaemon;

// ".." above "/" stays at "/", so "../../up" from /docs gives /up. The reply and PWD keep "."
// components as they were typed, and CDUP drops only the last component: "/up/./deep" becomes
// "/up/.". Backslashes act as separators, and a trailing one is dropped. PWD ignores its argument.
TEST_F(SessionCurrentDirectory, DotAndDotDotComponentsAndTheRepliesOfCwdAndCdup) {
    FtpTestClient client;
    ASSERT_TRUE(logIn(client, "full"));
    expectReplies(client, {
                              {"PWD", {pwdReply("/")}},
                              {"CWD ..", {cwdOk("/")}},
                              {"CDUP", {cwdOk("/")}},
                              {"CWD docs", {cwdOk("/docs")}},
                              {"CWD ../../up", {cwdOk("/up")}},
                              {"CWD /", {cwdOk("/")}},
                              {"XCWD up/./deep", {cwdOk("/up/./deep")}},
                              {"XPWD", {pwdReply("/up/./deep")}},
                              {"SIZE deep.txt", {"213 4"}},
                              {"CDUP", {cwdOk("/up/.")}},
                              {"SIZE u.txt", {"213 2"}},
                              {"CWD \\docs\\", {cwdOk("/docs")}},
                              {"PWD ignored", {pwdReply("/docs")}},
                              // The argument is quoted as it was sent, not as it resolved.
                              {"CWD nosuch",
                               {"550 CWD command failed. \"nosuch\": directory not "
                                "found."}},
                              // ".." is applied to the text: the missing folder is never
                              // looked up.
                              {"CWD nosuch/..", {cwdOk("/docs")}},
                              {"CWD ../a.txt",
                               {"550 CWD command failed. \"../a.txt\": directory "
                                "not found."}},
                              {"PWD", {pwdReply("/docs")}},
                              {"CWD /up/deep", {cwdOk("/up/deep")}},
                          });

    // Another session removes the current directory and its parent.
    FtpTestClient other;
    // A second session of the same account deletes the first session's current folder and its
    // parent while the first is still connected.
    ASSERT_TRUE(logIn(other, "full"));
    expectReplies(other, {
                             {"DELE /up/deep/deep.txt", {"250 File deleted successfully"}},
                             {"RMD /up/deep", {"250 Directory deleted successfully"}},
                             {"DELE /up/u.txt", {"250 File deleted successfully"}},
                             {"RMD /up", {"250 Directory deleted successfully"}},
                         });
    // The first session still reports the deleted path. "." and ".." now resolve to missing
    // folders, but "../.." reaches "/" because climbing to the root needs no lookup of the deleted
    // folders.
    expectReplies(client, {
                              {"PWD", {pwdReply("/up/deep")}},
                              {"CWD .", {"550 CWD command failed. \".\": directory not found."}},
                              {"CDUP", {"550 CWD command failed. \"..\": directory not found."}},
                              {"PWD", {pwdReply("/up/deep")}},
                              {"CWD ../..", {cwdOk("/")}},
                          });
}

// --- SIZE, DELE, RMD and MKD -----------------------------------------------------------------

using SessionFileCommands = FileSystemDaemon;

// Clients that copy a tree over several connections make the same folders at once: one
// connection makes each folder, and every other one is told it exists (never an internal error).
TEST_F(SessionFileCommands, ConcurrentMkdOfOneFolderMakesItOnceAndTellsTheOthersItExists) {
    // With 6 clients each making the same 200 folders, exactly 200 of the 1200 replies must be
    // creations and the other 1000 "already exists".
    constexpr int kClients = 6;
    constexpr int kFolders = 200;
    std::vector<std::vector<std::string>> replies(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // Each thread writes only its own replies[c], and replies is sized before any thread
        // starts, so no lock is needed.
        clients.emplace_back([this, c, &replies] {
            FtpTestClient client;
            // A failed login leaves replies[c] empty. The size check after the join then reports
            // it.
            if (!logIn(client, "full")) {
                return;
            }
            for (int f = 0; f < kFolders; ++f) {
                replies[c].push_back(client.command("MKD race" + std::to_string(f)).last());
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    int made = 0;
    for (const auto& clientReplies : replies) {
        ASSERT_EQ(clientReplies.size(), static_cast<std::size_t>(kFolders));
        for (const std::string& reply : clientReplies) {
            if (reply == "250 Directory created successfully") {
                ++made;
            } else {
                EXPECT_EQ(reply, "550 Directory or file already exists");
            }
        }
    }
    EXPECT_EQ(made, kFolders);
}

// SIZE returns 213 0 for a folder and the full 64-bit size for the sparse file. Over a folder,
// DELE fails with 450. RMD refuses a non-empty folder with 550 and a file with 450. MKD makes no
// missing parents and accepts a trailing "/".
TEST_F(SessionFileCommands, RepliesOfSizeDeleRmdAndMkd) {
    // The sparse file is made before login, so SIZE reports 4294967346 from a file that uses no
    // data blocks.
    makeSparseFile(inHome("huge.bin"), kHugeSize);
    FtpTestClient client;
    ASSERT_TRUE(logIn(client, "full"));
    expectReplies(client, {
                              {"SIZE a.txt", {"213 100"}},
                              {"SIZE huge.bin", {"213 " + std::to_string(kHugeSize)}},
                              {"SIZE docs", {"213 0"}},
                              {"SIZE nosuch", {kNotFound}},
                              {"SIZE /", {kNotFound}},
                              {"SIZE tool.exe", {kBanned, "550 Cannot SIZE. No permission."}},
                              {"SIZE nosuch.exe", {kBanned, "550 Cannot SIZE. No permission."}},

                              {"DELE docs", {"450 Internal error deleting the file."}},
                              {"DELE nosuch", {kNotFound}},
                              {"DELE tool.exe", {kBanned, "550 Cannot DELE. No permission."}},
                              {"DELE docs/d.txt", {"250 File deleted successfully"}},
                              {"DELE docs/d.txt", {kNotFound}},

                              {"RMD up", {"550 Directory not empty."}},
                              {"RMD a.txt", {"450 Internal error deleting the directory."}},
                              {"RMD nosuch", {"550 Directory not found"}},
                              {"RMD /", {"550 Directory not found"}},
                              {"XRMD empty", {"250 Directory deleted successfully"}},
                              {"RMD docs", {"250 Directory deleted successfully"}},

                              {"MKD a.txt", {"550 Directory or file already exists"}},
                              {"MKD up", {"550 Directory or file already exists"}},
                              {"MKD nosuch/child", {"450 Internal error creating the directory."}},
                              {"MKD /", {"450 Internal error creating the directory."}},
                              {"MKD a.txt/child", {"450 Internal error creating the directory."}},
                              {"XMKD new", {"250 Directory created successfully"}},
                              {"MKD new/child/", {"250 Directory created successfully"}},
                              {"SIZE new/child", {"213 0"}},
                          });
    EXPECT_TRUE(fileExists(inHome("a.txt")));
    EXPECT_TRUE(fileExists(inHome("tool.exe")));
    EXPECT_TRUE(fs::is_directory(inHome("up")));
    EXPECT_FALSE(fileExists(inHome("docs")));
    EXPECT_FALSE(fileExists(inHome("empty")));
    EXPECT_FALSE(fileExists(inHome("nosuch")));
    EXPECT_TRUE(fs::is_directory(inHome("new/child")));
}

// The quota starts at 1000 used. DELE a.txt gives back 100, leaving 900, and the folder docs
// counts 0. When the process is not root, the failed DELE of d.txt still gives back its 5 bytes,
// leaving 895. As root that step is skipped and 900 remains.
TEST_F(SessionFileCommands, DeleReleasesTheFileSizeFromTheQuota) {
    makeSparseFile(inHome("huge.bin"), kHugeSize);
    // The account file is read only after stop() returns exit status 0, so the check sees the
    // quota the daemon wrote.
    const auto usedAfterStop = [this] {
        EXPECT_EQ(daemon_.stop(), 0);
        UserDatabase db(daemon_.dataDir());
        EXPECT_TRUE(db.loadUsers());
        std::uint32_t used = 0;
        std::uint32_t max = 0;
        db.quotaInfo("full", used, max);
        EXPECT_EQ(max, 1000000u);
        return used;
    };
    {
        FtpTestClient client;
        ASSERT_TRUE(logIn(client, "full"));
        expectReplies(client, {
                                  {"DELE a.txt", {"250 File deleted successfully"}},
                                  // A folder counts 0 bytes, and its removal fails.
                                  {"DELE docs", {"450 Internal error deleting the file."}},
                                  {"DELE nosuch", {kNotFound}},
                              });
        // The size is given back before the removal, and kept given back when it fails (a
        // folder without write permission; root ignores that).
        if (::geteuid() != 0) {
            // Removing write permission from docs makes unlinking d.txt fail for a process that is
            // not root. Permission is restored right after so the temporary tree can still be
            // removed.
            fs::permissions(inHome("docs"), fs::perms::owner_write, fs::perm_options::remove);
            expectReplies(client, {{"DELE docs/d.txt", {"450 Internal error deleting the file."}}});
            fs::permissions(inHome("docs"), fs::perms::owner_write, fs::perm_options::add);
            EXPECT_TRUE(fileExists(inHome("docs/d.txt")));
        }
        ASSERT_TRUE(quitAndClosed(client));
    }
    EXPECT_EQ(usedAfterStop(), ::geteuid() != 0 ? 895u : 900u);

    // A file larger than the used quota (and than 32 bits) leaves 0, not a wrapped rest.
    ASSERT_TRUE(daemon_.start());
    {
        // The 4294967346-byte file exceeds the 895 or 900 bytes left in use, so subtracting its
        // size must clamp the quota to 0.
        FtpTestClient client;
        ASSERT_TRUE(logIn(client, "full"));
        expectReplies(client, {{"DELE huge.bin", {"250 File deleted successfully"}}});
        ASSERT_TRUE(quitAndClosed(client));
    }
    EXPECT_EQ(usedAfterStop(), 0u);
}

// --- RNFR and RNTO ---------------------------------------------------------------------------

using SessionRename = FileSystemDaemon;

// RNTO needs an earlier RNFR that succeeded. A failed RNFR keeps the previous source. A successful
// RNTO does not clear the source, so a second RNTO fails with 450 once the source is gone. A
// target that exists is refused rather than replaced. For a file, a missing parent or a banned
// name gives "File name error", while the folder cases give 450.
TEST_F(SessionRename, SequencesOfRnfrAndRnto) {
    FtpTestClient client;
    ASSERT_TRUE(logIn(client, "full"));
    const std::string fileReady = "350 File exists, ready for destination name.";
    const std::string dirReady = "350 Directory exists, ready for destination name.";
    expectReplies(client, {
                              {"RNTO b.txt", {"503 Bad sequence of commands!"}},
                              {"RNFR nosuch", {"550 file/directory not found"}},
                              {"RNTO b.txt", {"503 Bad sequence of commands!"}},
                              {"RNFR /", {"550 file/directory not found"}},

                              // A failed RNFR keeps the earlier source.
                              {"RNFR a.txt", {fileReady}},
                              {"RNFR nosuch", {"550 file/directory not found"}},
                              {"NOOP", {"200 OK"}},
                              {"RNTO b.txt", {"250 File renamed successfully"}},
                              // The source is remembered, but it is gone now.
                              {"RNTO c.txt", {"450 Internal error renaming the file"}},

                              {"RNFR b.txt", {fileReady}},
                              {"RNTO docs/d.txt", {"550 File already exists"}},
                              {"RNTO b.txt", {"550 File already exists"}},
                              {"RNTO docs", {"450 Internal error renaming the file"}},
                              {"RNTO nosuch/b.txt", {"550 File name error"}},
                              {"RNTO b.exe", {"550 File name error"}},
                              {"RNTO /", {"550 File name error"}},
                              // RNFR knows no banned names.
                              {"RNFR tool.exe", {fileReady}},
                              {"RNTO up/tool.bin", {"250 File renamed successfully"}},

                              {"RNFR docs", {dirReady}},
                              {"RNTO up", {"550 Directory already exists"}},
                              {"RNTO b.txt", {"550 Directory already exists"}},
                              {"RNTO docs/inside", {"450 Internal error renaming the file"}},
                              {"RNTO nosuch/docs", {"450 Internal error renaming the file"}},
                              {"RNTO up/deep/docs", {"250 Directory renamed successfully"}},
                              {"RNTO docs2", {"450 Internal error renaming the file"}},
                          });
    // After the sequence, a.txt lives on as b.txt, tool.exe as up/tool.bin and docs as
    // up/deep/docs. No other name was created.
    EXPECT_FALSE(fileExists(inHome("a.txt")));
    EXPECT_FALSE(fileExists(inHome("c.txt")));
    EXPECT_EQ(readFile(inHome("b.txt")), std::string(100, 'a'));
    EXPECT_EQ(readFile(inHome("up/tool.bin")), "MZ");
    EXPECT_FALSE(fileExists(inHome("tool.exe")));
    EXPECT_EQ(readFile(inHome("up/deep/docs/d.txt")), "docs\n");
    EXPECT_FALSE(fileExists(inHome("docs")));
    EXPECT_FALSE(fileExists(inHome("docs2")));
    EXPECT_FALSE(fileExists(inHome("nosuch")));
}

// Both RNTO lines are sent before either reply is read, so the two renames can reach the server at
// the same time.
TEST_F(SessionRename, TwoSessionsRenamingOntoOneNameAtOnceNeverReplaceEachOther) {
    FtpTestClient first;
    FtpTestClient second;
    ASSERT_TRUE(logIn(first, "full"));
    ASSERT_TRUE(logIn(second, "full"));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string target = "race" + std::to_string(round) + ".txt";
        // Both sources are rewritten each round, because the previous round moved one of them onto
        // its target.
        writeFile(inHome("one.txt"), "one");
        writeFile(inHome("two.txt"), "two");
        ASSERT_EQ(first.command("RNFR one.txt").code, 350);
        ASSERT_EQ(second.command("RNFR two.txt").code, 350);
        ASSERT_TRUE(first.sendLine("RNTO " + target));
        ASSERT_TRUE(second.sendLine("RNTO " + target));
        const std::string firstReply = first.readReply().last();
        const std::string secondReply = second.readReply().last();
        const std::string renamed = "250 File renamed successfully";
        // Comparing the two "won" flags with ASSERT_NE demands that exactly one session renamed.
        ASSERT_NE(firstReply == renamed, secondReply == renamed)
            << firstReply << " / " << secondReply;
        const std::string& refused = firstReply == renamed ? secondReply : firstReply;
        EXPECT_TRUE(refused == "550 File already exists" ||
                    refused == "450 Internal error renaming the file")
            << refused;
        // The winner's content is at the target, the loser's is still at its source.
        const bool firstWon = firstReply == renamed;
        // Neither file may replace the other: the target holds only the winner's content, and the
        // loser's file is still at its source.
        EXPECT_EQ(readFile(inHome(target)), firstWon ? "one" : "two");
        EXPECT_EQ(readFile(inHome(firstWon ? "two.txt" : "one.txt")), firstWon ? "two" : "one");
        EXPECT_FALSE(fileExists(inHome(firstWon ? "one.txt" : "two.txt")));
    }
}

// The file tree under "mem" is on another device. A file moves there and back, and the move is
// still refused when the target exists. A folder cannot cross devices and gives 450.
TEST_F(SessionRename, FileMovesToAnotherFileSystemButAFolderDoesNot) {
    if (other_.path().empty()) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    writeFile(other_.path() + "/taken.txt", "taken");
    FtpTestClient client;
    ASSERT_TRUE(logIn(client, "full"));
    expectReplies(client,
                  {
                      {"RNFR a.txt", {"350 File exists, ready for destination name."}},
                      {"RNTO /mem/taken.txt", {"550 File already exists"}},
                      {"RNTO /mem/a.txt", {"250 File renamed successfully"}},
                      {"RNFR /mem/taken.txt", {"350 File exists, ready for destination name."}},
                      {"RNTO /docs/d.txt", {"550 File already exists"}},
                      {"RNTO /docs/taken.txt", {"250 File renamed successfully"}},
                      {"RNFR docs", {"350 Directory exists, ready for destination name."}},
                      {"RNTO /mem/docs", {"450 Internal error renaming the file"}},
                  });
    EXPECT_FALSE(fileExists(inHome("a.txt")));
    EXPECT_EQ(readFile(other_.path() + "/a.txt"), std::string(100, 'a'));
    EXPECT_FALSE(fileExists(other_.path() + "/taken.txt"));
    EXPECT_EQ(readFile(inHome("docs/taken.txt")), "taken");
    EXPECT_EQ(readFile(inHome("docs/d.txt")), "docs\n");
    EXPECT_FALSE(fileExists(other_.path() + "/docs"));
}

// --- Confinement ------------------------------------------------------------------------------

using SessionPathConfinement = FileSystemDaemon;

// root_.path() ends in "/", so one character is cut to get the host path of the temporary root.
// parentOfRoot is the folder that holds it.
TEST_F(SessionPathConfinement, NoArgumentReachesOutsideTheConfiguredFolders) {
    // The temporary root without trailing "/": an absolute host path to the files next to home.
    const std::string root = root_.path().substr(0, root_.path().size() - 1);
    const std::string parentOfRoot = fs::path(root).parent_path().string();
    const auto outsideBefore = snapshot(root_.path() + "shared");
    // Whether "escape" already existed next to the root is recorded first, so the final check
    // depends only on what the session did.
    const auto parentBefore = fs::exists(parentOfRoot + "/escape");

    FtpTestClient client;
    ASSERT_TRUE(logIn(client, "full"));
    const std::string fileReady = "350 File exists, ready for destination name.";
    const std::string noRnfr = "550 file/directory not found";
    const auto cwdMissing = [](const std::string& argument) {
        return "550 CWD command failed. \"" + argument + "\": directory not found.";
    };
    // Every step starts in "/" unless it changes the directory.
    std::vector<Step> steps;
    // Each way out, whether by "..", backslashes, doubled slashes, percent escapes or absolute
    // host paths, adds four steps. All of them must answer "not found", as if the path were
    // absent.
    for (const std::string& outside : std::vector<std::string>{
             "../outside.txt", "../../outside.txt", "/../outside.txt", "..\\outside.txt",
             "..\\..\\outside.txt", "..//..//outside.txt", "//../outside.txt",
             "docs/../../outside.txt", "%2e%2e/outside.txt", "%2e%2e%2foutside.txt",
             ".../outside.txt", root + "/outside.txt", "/etc/passwd",
             "../../../../../../etc/passwd", "..\\..\\..\\..\\..\\..\\etc\\passwd"}) {
        steps.push_back({"SIZE " + outside, {kNotFound}});
        steps.push_back({"DELE " + outside, {kNotFound}});
        steps.push_back({"RNFR " + outside, {noRnfr}});
        steps.push_back({"RMD " + outside, {"550 Directory not found"}});
    }
    // A CWD to a folder outside home is reported as a missing directory, never as a refusal.
    for (const std::string& outsideDir :
         std::vector<std::string>{"../../etc", "..\\..\\etc", "/etc", root, "%2e%2e",
                                  "/../../" + root.substr(1), "../home", "..//home"}) {
        steps.push_back({"CWD " + outsideDir, {cwdMissing(outsideDir)}});
    }
    // Every attempt to climb above "/" simply stays at "/".
    for (const char* up : {"..", "../..", "/../..", "//..//..", "..\\..", "/.."}) {
        steps.push_back({std::string("CWD ") + up, {cwdOk("/")}});
    }
    steps.push_back({"CDUP", {cwdOk("/")}});
    // Names that climb are cut at "/": the new folders land in home.
    steps.push_back({"MKD ../escape", {"250 Directory created successfully"}});
    // Climbing components are cut, so escape, escape2 and escape3 are all made in home. The test
    // checks each of them there at the end.
    steps.push_back({"MKD ..\\..\\escape2", {"250 Directory created successfully"}});
    steps.push_back({"MKD //..//..//escape3", {"250 Directory created successfully"}});
    // Percent escapes are not decoded, so "%2e%2e" becomes an ordinary folder of that name in
    // home.
    steps.push_back({"MKD %2e%2e", {"250 Directory created successfully"}});
    steps.push_back({"MKD " + root + "/escape4", {"450 Internal error creating the directory."}});
    // After the cut this path points at home/shared, which does not exist, and MKD makes no
    // parents, so the reply is 450.
    steps.push_back({"MKD ../../../shared/new", {"450 Internal error creating the directory."}});
    // The home folder itself is no item to act on.
    steps.push_back({"RMD ..", {"550 Directory not found"}});
    // "." in "/" names the home folder itself, which cannot be removed.
    steps.push_back({"RMD .", {"450 Internal error deleting the directory."}});
    steps.push_back({"DELE ..", {kNotFound}});
    steps.push_back({"RNFR ..", {noRnfr}});
    // A file renamed "outwards" stays in home.
    steps.push_back({"RNFR a.txt", {fileReady}});
    // An absolute host path as a target is refused, while "../../moved.txt" is cut to moved.txt in
    // home.
    steps.push_back({"RNTO " + root + "/moved.txt", {"550 File name error"}});
    steps.push_back({"RNTO ../../moved.txt", {"250 File renamed successfully"}});
    steps.push_back({"RNFR ..\\moved.txt", {fileReady}});
    steps.push_back({"RNTO ..\\..\\moved2.txt", {"250 File renamed successfully"}});
    steps.push_back({"RNFR docs", {"350 Directory exists, ready for destination name."}});
    steps.push_back({"RNTO ../docs-out", {"250 Directory renamed successfully"}});
    // By this point the remembered source "docs" has already moved to docs-out, so the rename
    // fails with 450.
    steps.push_back({"RNTO " + root + "/docs-out2", {"450 Internal error renaming the file"}});
    // Climbing through the alias is cut as well, so escape5 lands in home.
    steps.push_back({"MKD /pub/../../escape5", {"250 Directory created successfully"}});
    // The virtual directory's own entry grants no M: its folder stays as it was.
    steps.push_back({"MKD /docs-out/pub/new", {"550 Cannot make directory. No permission."}});
    // A configured folder that does not exist is not made, nor anything above it.
    steps.push_back({"CWD /gone", {cwdMissing("/gone")}});
    // MKD does not create the missing folder that "gone" points at, neither for a direct child nor
    // for a deeper one.
    steps.push_back({"MKD /gone/new", {"450 Internal error creating the directory."}});
    steps.push_back({"MKD /gone/new/deeper", {"450 Internal error creating the directory."}});
    steps.push_back({"RNFR moved2.txt", {fileReady}});
    steps.push_back({"RNTO /gone/moved3.txt", {"450 Internal error renaming the file"}});
    expectReplies(client, steps);

    // For the account whose home is missing, even "/" is not found, and MKD creates nothing there.
    FtpTestClient lost;
    ASSERT_TRUE(logIn(lost, "lost"));
    expectReplies(lost, {
                            {"CWD /", {cwdMissing("/")}},
                            {"MKD new", {"450 Internal error creating the directory."}},
                            {"SIZE new", {kNotFound}},
                        });

    // Nothing changed outside home, and everything that was made or moved is inside it.
    EXPECT_EQ(readFile(root + "/outside.txt"), "outside");
    EXPECT_EQ(snapshot(root_.path() + "shared"), outsideBefore);
    // Nothing may be added next to home: the root must still hold exactly home, outside.txt and
    // shared.
    std::vector<std::string> rootItems;
    for (const fs::directory_entry& item : fs::directory_iterator(root)) {
        rootItems.push_back(item.path().filename().string());
    }
    std::sort(rootItems.begin(), rootItems.end());
    EXPECT_EQ(rootItems, (std::vector<std::string>{"home", "outside.txt", "shared"}));
    EXPECT_EQ(fs::exists(parentOfRoot + "/escape"), parentBefore);
    // Every name that tried to climb must exist as a folder inside home.
    for (const char* inside : {"escape", "escape2", "escape3", "escape5", "%2e%2e", "docs-out"}) {
        EXPECT_TRUE(fs::is_directory(inHome(inside))) << inside;
    }
    EXPECT_EQ(readFile(inHome("moved2.txt")), std::string(100, 'a'));
    EXPECT_TRUE(fs::is_directory(home()));

    // No reply or log line names a disk path.
    EXPECT_EQ(daemon_.output().find(home()), std::string::npos);
}

// Names are passed through byte for byte: spaces at the start or inside, doubled spaces, and bytes
// that are not valid UTF-8 all stay part of the name.
TEST_F(SessionPathConfinement, NamesWithSpacesAndNonAsciiBytesAreOrdinaryNames) {
    const std::string utf8 = "na\xc3\xafve \xe2\x80\x93 \xc3\xbc.txt"; // "naïve – ü.txt"
    const std::string latin1 = "\xe9t\xe9 file.txt";                   // bytes that are no UTF-8
    writeFile(inHome("my file.txt"), "spaces");
    writeFile(inHome(utf8), "utf8");
    writeFile(inHome(latin1), "latin1");
    writeFile(inHome(" lead.txt"), "lead");
    FtpTestClient client;
    ASSERT_TRUE(logIn(client, "full"));
    // Only the single space after the command separates it from the argument. "SIZE  lead.txt"
    // therefore names " lead.txt", and the name without the space is not found.
    expectReplies(client, {
                              {"SIZE my file.txt", {"213 6"}},
                              {"SIZE " + utf8, {"213 4"}},
                              {"SIZE " + latin1, {"213 6"}},
                              {"SIZE  lead.txt", {"213 4"}},
                              {"SIZE lead.txt", {kNotFound}},
                              {"SIZE my  file.txt", {kNotFound}},
                              {"MKD new  folder \xc3\x9f", {"250 Directory created successfully"}},
                              {"CWD new  folder \xc3\x9f", {cwdOk("/new  folder \xc3\x9f")}},
                              {"PWD", {pwdReply("/new  folder \xc3\x9f")}},
                              {"SIZE ../my file.txt", {"213 6"}},
                              {"RNFR ../" + utf8, {"350 File exists, ready for destination name."}},
                              {"RNTO \xc3\xbc \xe2\x82\xac.txt", {"250 File renamed successfully"}},
                              {"RNFR /" + latin1, {"350 File exists, ready for destination name."}},
                              {"RNTO " + latin1, {"250 File renamed successfully"}},
                              {"DELE " + latin1, {"250 File deleted successfully"}},
                              {"DELE /my file.txt", {"250 File deleted successfully"}},
                              {"CWD /", {cwdOk("/")}},
                              {"RMD new  folder \xc3\x9f", {"550 Directory not empty."}},
                          });
    // The UTF-8 file was moved into the new folder under its new name. The Latin-1 file was
    // renamed onto its own name and then deleted.
    EXPECT_EQ(readFile(inHome("new  folder \xc3\x9f/\xc3\xbc \xe2\x82\xac.txt")), "utf8");
    EXPECT_FALSE(fileExists(inHome(utf8)));
    EXPECT_FALSE(fileExists(inHome(latin1)));
    EXPECT_FALSE(fileExists(inHome("new  folder \xc3\x9f/" + latin1)));
    EXPECT_FALSE(fileExists(inHome("my file.txt")));
    EXPECT_TRUE(fileExists(inHome(" lead.txt")));
}

TEST_F(SessionPathConfinement, NamesWithLineBreaksAreRefusedAndNeverListed) {
    // A file whose name would make a listing line of its own, and a folder with a bare CR.
    const std::string forgedLine = "-rwx------ 1 user group 1 Jan 01 00:00 fake.txt";
    // The file name holds a newline followed by a complete listing line. The folder name holds a
    // bare carriage return.
    writeFile(inHome("forged\n" + forgedLine), "x");
    fs::create_directories(inHome("odd\rdir"));
    FtpTestClient client;
    ASSERT_TRUE(logIn(client, "full"));
    expectReplies(
        client,
        {
            {"SIZE forged\n" + forgedLine, {kNotFound}},
            {"DELE forged\n" + forgedLine, {kNotFound}},
            {"RNFR forged\n" + forgedLine, {"550 file/directory not found"}},
            {"RNFR odd\rdir", {"550 file/directory not found"}},
            {"RMD odd\rdir", {"550 Directory not found"}},
            {"CWD odd\rdir", {"550 CWD command failed. \"odd\rdir\": directory not found."}},
            {"MKD new\nname", {"450 Internal error creating the directory."}},
            {"MKD docs/new\rname", {"450 Internal error creating the directory."}},
        });
    EXPECT_TRUE(fileExists(inHome("forged\n" + forgedLine)));
    EXPECT_TRUE(fs::is_directory(inHome("odd\rdir")));
    // The only item in docs is still d.txt, so the MKD holding a carriage return made nothing.
    EXPECT_EQ(snapshot(inHome("docs")).size(), 1u);

    // The listing leaves both out; every line it has is a whole entry.
    auto data = client.openPassive();
    ASSERT_TRUE(data) << client.lastError();
    EXPECT_EQ(client.command("LIST").code, 150);
    const auto listing = client.readAllData(*data);
    ASSERT_TRUE(listing);
    EXPECT_EQ(client.readReply().last(), "226 Transfer ok");
    EXPECT_EQ(listing->find("fake.txt"), std::string::npos) << *listing;
    EXPECT_EQ(listing->find("odd"), std::string::npos) << *listing;
    EXPECT_NE(listing->find(" a.txt\r\n"), std::string::npos) << *listing;
    // Every line must end in CRLF and begin like a real file or folder entry, so no forged line
    // can slip in. The step of 2 skips over the CRLF.
    for (std::size_t start = 0; start < listing->size();) {
        const std::size_t end = listing->find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << *listing;
        const std::string line = listing->substr(start, end - start);
        EXPECT_TRUE(line.starts_with("drwx------ 1 user group ") ||
                    line.starts_with("-rwx------ 1 user group "))
            << line;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        start = end + 2;
    }
    // Nor does the log get a line that the client wrote.
    EXPECT_EQ(daemon_.output().find("\n" + forgedLine), std::string::npos);
}
