/*
 * Tests virtual path handling: combinePath joins a command argument to the current virtual
 * directory, resolvePath maps a virtual path to the directory entry that governs it, checkPath
 * turns an argument into a disk path and a verdict for one operation, and changeDirectory moves
 * the current directory. Each test works on a fresh temporary tree, with accounts kept in a
 * UserDatabase stored in that same folder; tests add accounts or file masks before calling. The
 * helpers build CDirectory entries from permission letters and check lexically that a disk path
 * stays inside a folder. A derived fixture adds symbolic links and tests realPathOf and
 * withinAccountFolders.
 */
#include "accounts/VirtualPath.h"

#include "accounts/UserDatabase.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;

namespace {

// A directory entry with the permissions named by their letters (R W D A M L K N).
CDirectory dirEntry(const std::string& diskPath, std::string_view letters,
                    const std::string& virtualName = "", bool home = false) {
    // Each flag is set when its letter appears anywhere in letters, so order and repeats do not
    // matter and unknown letters are ignored; "WL" sets only canWrite and canList.
    CDirectory d;
    d.diskPath = diskPath;
    d.virtualName = virtualName;
    // A plain substring search over the whole letter string, so a call with letters "" leaves
    // every permission off.
    const auto has = [&](char letter) { return letters.find(letter) != std::string_view::npos; };
    d.canRead = has('R');
    d.canWrite = has('W');
    d.canDelete = has('D');
    d.canAppend = has('A');
    d.canMakeDir = has('M');
    d.canList = has('L');
    d.canRemoveDir = has('K');
    d.canRenameDir = has('N');
    d.isHome = home;
    return d;
}

// Same as dirEntry with no virtual name and isHome set; a test that wants a virtual name on a home
// entry assigns it afterwards.
CDirectory homeEntry(const std::string& diskPath, std::string_view letters) {
    return dirEntry(diskPath, letters, "", true);
}

// True when the disk path, with "." and ".." taken as the file system takes them, is the
// folder or lies below it. The test tree holds no symbolic links.
bool inside(const std::string& path, const std::string& folder) {
    // lexically_normal resolves "." and ".." on text alone, so "/t/ftp/up/../a.txt" becomes
    // "/t/ftp/a.txt"; this matches the file system only because the tree has no links.
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    // lexically_normal keeps a trailing "/" after a folder name; it is stripped so "/t/ftp/"
    // equals "/t/ftp", while the size check keeps the root "/" intact.
    while (normal.size() > 1 && normal.back() == '/') {
        normal.pop_back();
    }
    // Comparing against folder + "/" as a prefix keeps "/t/ftp-sibling" from counting as inside
    // "/t/ftp"; rfind with position 0 is a starts-with test.
    return normal == folder || normal.rfind(folder + "/", 0) == 0;
}

// The cases show the join works on text only: backslashes count as "/", repeated separators
// collapse, ".." drops one component but never climbs above "/", "." stays, percent escapes stay
// undecoded, and an argument starting with a separator replaces the current directory. Trace "/a"
// with "../../x": the first ".." drops a, the second stays at "/", then x is added, giving "/x".
TEST(CombinePathTest, JoinsArgumentToCurrentDirectory) {
    struct Case {
        const char* current;
        const char* argument;
        const char* expected;
    };
    const Case cases[] = {
        {"/", "..", "/"},         {"/a", "../../x", "/x"},
        {"/", "x/./y", "/x/./y"}, {"/a/b", "..", "/a"},
        {"/a", "b", "/a/b"},      {"/a", "b\\c", "/a/b/c"},
        {"/", "\\..\\..", "/"},   {"/a", "b//c///", "/a/b/c"},
        {"/a", "/b", "/b"},       {"/a", "//etc", "/etc"},
        {"/a/b", "/../..", "/"},  {"/a", "/", "/"},
        {"/a", "////", "/"},      {"/a", "\\\\", "/"},
        {"/a", "", "/"},          {"/a", "%2e%2e", "/a/%2e%2e"},
        {"/a", "...", "/a/..."},  {"/a", "b c/\xC3\xBC", "/a/b c/\xC3\xBC"},
    };
    // The streamed text names the failing case, since EXPECT_EQ alone would show only the two
    // strings.
    for (const Case& c : cases) {
        EXPECT_EQ(combinePath(c.current, c.argument), c.expected)
            << "current " << c.current << ", argument " << c.argument;
    }
}

// The tree:
//   ftp/            home of alice (R L, virtual name "self") and of bob (all letters)
//     a.txt
//     up/           alice: W L     up/a.txt, up/deep/f.txt
//     docs/         no child named pub
//     closed/       alice: R only (no L)
//     x/y/
//   pub/            alice's virtual directory "pub" (R L), pub/p.txt
//   outside/        configured for nobody, outside/secret.txt
class VirtualPathTest : public ::testing::Test {
protected:
    // Builds the tree drawn above; create_directories also makes the parents, so "ftp/up/deep"
    // yields ftp and ftp/up.
    void SetUp() override {
        for (const char* folder :
             {"ftp/up/deep", "ftp/docs", "ftp/closed", "ftp/x/y", "pub", "outside"}) {
            std::filesystem::create_directories(tmp_.file(folder));
        }
        for (const char* file : {"ftp/a.txt", "ftp/up/a.txt", "ftp/up/deep/f.txt", "pub/p.txt",
                                 "outside/secret.txt"}) {
            writeFile(tmp_.file(file), "data");
        }
        // Without doubled "/" (TMPDIR may end with one): the resolution builds disk paths
        // from single components and compares them exactly.
        ftp_ = std::filesystem::path(tmp_.file("ftp")).lexically_normal().string();
        pub_ = std::filesystem::path(tmp_.file("pub")).lexically_normal().string();

        CUser alice;
        alice.name = "Alice";
        // alice's home allows only read and list, so any write she makes must fall under the up
        // entry.
        CDirectory home = homeEntry(ftp_, "RL");
        home.virtualName = "self"; // the home entry is never reached by its virtual name
        // Four entries for alice: home (R L), the up folder with its own W L, the pub folder
        // reached by the virtual name "pub", and closed with R only, so it cannot be listed or
        // entered.
        alice.directories = {home, dirEntry(ftp_ + "/up", "WL"), dirEntry(pub_, "RL", "pub"),
                             dirEntry(ftp_ + "/closed", "R")};
        addAccount(alice);

        CUser bob;
        bob.name = "bob";
        bob.directories = {homeEntry(ftp_, "RWDAMLKN")};
        addAccount(bob);
    }

    // GoverningEntryIsFoundByExactDiskPath adds carol once per case and expects only the newest
    // entries to count, so each call must replace an account of the same name.
    void addAccount(const CUser& account) { users_.addOrReplaceAccount(account); }

    // tmp_ is declared before users_, so it is constructed first and users_ can be given its path;
    // reordering these members would pass a path from an unbuilt TempDir.
    TempDir tmp_;
    UserDatabase users_{tmp_.path()};
    std::string ftp_;
    std::string pub_;
};

// The second argument asks for a folder (true) or a file (false); an existing path of the other
// kind counts as absent.
TEST_F(VirtualPathTest, PathExistsTellsFoldersFromFiles) {
    EXPECT_TRUE(pathExists(ftp_, true));
    EXPECT_FALSE(pathExists(ftp_, false));
    EXPECT_TRUE(pathExists(ftp_ + "/a.txt", false));
    EXPECT_FALSE(pathExists(ftp_ + "/a.txt", true));
    EXPECT_FALSE(pathExists(ftp_ + "/missing", false));
    EXPECT_FALSE(pathExists(ftp_ + "/missing", true));
    // The C library would stop at the NUL and find a.txt.
    EXPECT_FALSE(pathExists(ftp_ + "/a.txt" + std::string(1, '\0') + "x", false));
}

// The most specific entry governs alone: up's W L does not inherit home's R, so alice may write
// /up/a.txt but not read it or anything in up/deep. The reverse holds at home, where /a.txt is
// readable but not writable.
TEST_F(VirtualPathTest, SubFolderEntryReplacesPermissionsOfItsParent) {
    std::string path;
    EXPECT_EQ(checkPath(users_, "alice", "/up/a.txt", "/", PathOperation::Write, path),
              PathResult::Ok);
    EXPECT_EQ(path, ftp_ + "/up/a.txt");
    EXPECT_EQ(checkPath(users_, "alice", "/up/a.txt", "/", PathOperation::Read, path),
              PathResult::NoPermission);
    EXPECT_EQ(checkPath(users_, "alice", "deep/f.txt", "/up", PathOperation::Read, path),
              PathResult::NoPermission);
    EXPECT_EQ(checkPath(users_, "alice", "/a.txt", "/", PathOperation::Read, path), PathResult::Ok);
    EXPECT_EQ(path, ftp_ + "/a.txt");
    EXPECT_EQ(checkPath(users_, "alice", "a.txt", "/", PathOperation::Write, path),
              PathResult::NoPermission);
}

// carol is replaced in each pass. The resolved folder up/deep is named by no entry, so exact ends
// false, and the governing entry's flags tell which entry won: W alone from the sub-entry, or R L
// from the home entry.
TEST_F(VirtualPathTest, GoverningEntryIsFoundByExactDiskPath) {
    // The host file system is case-sensitive: an entry ".../Up" names another folder than the
    // ".../up" found on disk, so it governs nothing below it.
    struct Case {
        std::string subEntry;
        bool governs;
    };
    // The third case shows a trailing "/" on the configured folder still matches ".../up", while
    // the case-differing ".../Up" does not.
    const Case cases[] = {{ftp_ + "/Up", false}, {ftp_ + "/up", true}, {ftp_ + "/up/", true}};
    for (const Case& c : cases) {
        CUser carol;
        carol.name = "carol";
        carol.directories = {homeEntry(ftp_, "RL"), dirEntry(c.subEntry, "W")};
        addAccount(carol);

        CDirectory entry;
        bool exact = true;
        // ASSERT stops the test at the first case that fails to resolve, since the checks after it
        // would read an unset entry.
        ASSERT_EQ(resolvePath(users_, "/up/deep", "carol", entry, exact), PathResult::Ok)
            << c.subEntry;
        EXPECT_EQ(entry.diskPath, ftp_ + "/up/deep");
        EXPECT_FALSE(exact);
        EXPECT_EQ(entry.canWrite != 0, c.governs) << c.subEntry;
        EXPECT_EQ(entry.canRead != 0, !c.governs) << c.subEntry;
    }
}

// "/PUB" resolves to alice's "pub" entry, so virtual names match regardless of case, and the
// current directory keeps the spelling given. The alias resolves under "/docs" too, not only at
// the top.
TEST_F(VirtualPathTest, VirtualDirectoryIsReachableFromAnyDepthUnlessShadowed) {
    std::string current = "/";
    EXPECT_EQ(changeDirectory(users_, "alice", current, "/PUB"), PathResult::Ok);
    EXPECT_EQ(current, "/PUB");
    current = "/docs";
    EXPECT_EQ(changeDirectory(users_, "alice", current, "pub"), PathResult::Ok);
    EXPECT_EQ(current, "/docs/pub");

    std::string path;
    // A file inside the alias maps into the pub folder on disk, not into ftp/docs.
    EXPECT_EQ(checkPath(users_, "alice", "p.txt", "/docs/pub", PathOperation::Read, path),
              PathResult::Ok);
    EXPECT_EQ(path, pub_ + "/p.txt");

    CDirectory entry;
    bool exact = false;
    // The alias's own folder is the folder of an entry, so exact is true.
    ASSERT_EQ(resolvePath(users_, "/docs/pub", "alice", entry, exact), PathResult::Ok);
    EXPECT_EQ(entry.diskPath, pub_);
    EXPECT_TRUE(exact);

    // A real folder of the same name wins over the alias.
    std::filesystem::create_directory(ftp_ + "/docs/pub");
    // After a real docs/pub folder exists, resolution follows the disk and the home entry governs,
    // whose virtual name is "self".
    ASSERT_EQ(resolvePath(users_, "/docs/pub", "alice", entry, exact), PathResult::Ok);
    EXPECT_EQ(entry.diskPath, ftp_ + "/docs/pub");
    EXPECT_EQ(entry.virtualName, "self"); // governed by the home entry, not by the alias
}

// exact is true only when the resolved path is the folder of an entry, and isHome only for the
// home folder itself; folders and files below an entry get both false. "/up/./deep/." reduces to
// up/deep.
TEST_F(VirtualPathTest, ExactAndHomeMarkOnlyForTheEntryFolderItself) {
    struct Case {
        const char* virtualPath;
        std::string diskPath;
        bool exact;
        bool home;
    };
    const Case cases[] = {
        {"/", ftp_, true, true},
        {"/.", ftp_, true, true},
        {"/docs", ftp_ + "/docs", false, false},
        {"/a.txt", ftp_ + "/a.txt", false, false},
        {"/up", ftp_ + "/up", true, false},
        {"/up/./deep/.", ftp_ + "/up/deep", false, false},
        {"/pub", pub_, true, false},
    };
    for (const Case& c : cases) {
        CDirectory entry;
        // Starting exact at the opposite of the expected value shows that resolvePath writes it
        // rather than leaving it unchanged.
        bool exact = !c.exact;
        ASSERT_EQ(resolvePath(users_, c.virtualPath, "alice", entry, exact), PathResult::Ok)
            << c.virtualPath;
        EXPECT_EQ(entry.diskPath, c.diskPath) << c.virtualPath;
        EXPECT_EQ(exact, c.exact) << c.virtualPath;
        EXPECT_EQ(entry.isHome != 0, c.home) << c.virtualPath;
    }

    // A trailing "/" of the configured folder is not part of the result.
    CUser dave;
    dave.name = "dave";
    // dave's home is configured with a trailing "/", yet resolving "/" yields ftp_ without it.
    dave.directories = {homeEntry(ftp_ + "/", "RL")};
    addAccount(dave);
    CDirectory entry;
    bool exact = false;
    ASSERT_EQ(resolvePath(users_, "/", "dave", entry, exact), PathResult::Ok);
    EXPECT_EQ(entry.diskPath, ftp_);
    EXPECT_TRUE(exact);
}

// erin has every letter but no home entry, and "nobody" has no account; both are refused for
// resolution, checkPath and changeDirectory alike.
TEST_F(VirtualPathTest, AccountWithoutHomeAndUnknownAccountHaveNoAccess) {
    CUser erin;
    erin.name = "erin";
    erin.directories = {dirEntry(ftp_, "RWDAMLKN")};
    addAccount(erin);

    for (const char* user : {"erin", "nobody"}) {
        CDirectory entry;
        bool exact = false;
        EXPECT_EQ(resolvePath(users_, "/", user, entry, exact), PathResult::NoPermission) << user;
        std::string path;
        EXPECT_EQ(checkPath(users_, user, "docs", "/", PathOperation::MakeDir, path),
                  PathResult::NoPermission)
            << user;
        // On refusal the output path is left empty and the current directory stays "/".
        EXPECT_EQ(path, "");
        std::string current = "/";
        EXPECT_EQ(changeDirectory(users_, user, current, "docs"), PathResult::NoPermission) << user;
        EXPECT_EQ(current, "/");
    }
}

// With "*.exe" set to refuse, Read, Write, Delete and Append are answered Banned from the name
// alone, even where neither the file nor its folder exists, and the "stale" output is cleared.
// RenameFrom, MakeDir and List of the same name still succeed.
TEST_F(VirtualPathTest, BannedNamesAreRefusedBeforeResolution) {
    ASSERT_TRUE(users_.setFileMasks({{"*.exe", RefuseFlag::Refuse}}));
    writeFile(ftp_ + "/tool.exe", "MZ");

    for (PathOperation operation : {PathOperation::Read, PathOperation::Write,
                                    PathOperation::Delete, PathOperation::Append}) {
        std::string path = "stale";
        // Neither the folder nor the file exists; the name alone decides.
        EXPECT_EQ(checkPath(users_, "bob", "/nosuch/x.exe", "/", operation, path),
                  PathResult::Banned)
            << static_cast<int>(operation);
        EXPECT_EQ(path, "");
        EXPECT_EQ(checkPath(users_, "bob", "tool.exe", "/", operation, path), PathResult::Banned)
            << static_cast<int>(operation);
    }
    std::string path;
    EXPECT_EQ(checkPath(users_, "bob", "tool.exe", "/", PathOperation::RenameFrom, path),
              PathResult::Ok);
    EXPECT_EQ(checkPath(users_, "bob", "tool.exe", "/", PathOperation::MakeDir, path),
              PathResult::Ok);
    EXPECT_EQ(checkPath(users_, "bob", "tool.exe", "/", PathOperation::List, path), PathResult::Ok);
}

// Renaming a source needs W if it is a file and N if it is a folder, in the entry that governs the
// source. For a missing source, an entry with neither W nor N gives NoPermission (alice at home),
// while one with either gives NotFound (alice in up, nina at home), so the permission check comes
// first.
TEST_F(VirtualPathTest, RenameSourceNeedsTheRightThatRenamingItNeeds) {
    // A file is renamed with W, a folder with N, both in the folder that governs the source.
    CUser nina;
    nina.name = "nina";
    nina.directories = {homeEntry(ftp_, "RLN")};
    addAccount(nina);
    struct Case {
        const char* user;
        const char* argument;
        PathResult expected;
    };
    const Case cases[] = {
        {"alice", "/a.txt", PathResult::NoPermission},   // home: R L
        {"alice", "/docs", PathResult::NoPermission},    // home: R L
        {"alice", "/missing", PathResult::NoPermission}, // nothing may be renamed there at all
        {"alice", "/up/a.txt", PathResult::Ok},          // up: W L
        {"alice", "/up/deep", PathResult::NoPermission}, // up: W L, no N
        {"alice", "/up/missing", PathResult::NotFound},
        {"alice", "/pub/p.txt", PathResult::NoPermission}, // the alias' own entry: R L
        {"nina", "/a.txt", PathResult::NoPermission},
        {"nina", "/docs", PathResult::Ok},
        {"nina", "/missing", PathResult::NotFound},
        {"bob", "/a.txt", PathResult::Ok},
        {"bob", "/docs", PathResult::Ok},
    };
    for (const Case& c : cases) {
        std::string path;
        EXPECT_EQ(checkPath(users_, c.user, c.argument, "/", PathOperation::RenameFrom, path),
                  c.expected)
            << c.user << " " << c.argument;
    }
}

// A CR or LF anywhere in a name yields NotFound from all nine operation codes, from
// changeDirectory and from resolvePath, even where such a name exists on disk.
TEST_F(VirtualPathTest, NamesWithLineBreaksNameNothing) {
    // Even where such a name exists on disk, it is refused like an invalid name.
    std::filesystem::create_directories(ftp_ + "/x\ny");
    writeFile(ftp_ + "/x\ny/f.txt", "data");
    writeFile(ftp_ + "/b\rc.txt", "data");
    for (const std::string name : {"x\ny", "x\ny/f.txt", "b\rc.txt", "new\n.txt", "new\r\n"}) {
        SCOPED_TRACE(name);
        // The codes 1 to 9 are cast to PathOperation so that every operation is covered without
        // listing them.
        for (int code = 1; code <= 9; ++code) {
            const auto operation = static_cast<PathOperation>(code);
            std::string path;
            EXPECT_EQ(checkPath(users_, "bob", name, "/", operation, path), PathResult::NotFound)
                << static_cast<int>(operation);
        }
        std::string current = "/";
        EXPECT_EQ(changeDirectory(users_, "bob", current, name), PathResult::NotFound);
        EXPECT_EQ(current, "/");
        CDirectory entry;
        bool exact = false;
        EXPECT_EQ(resolvePath(users_, "/" + name, "bob", entry, exact), PathResult::NotFound);
    }
    // A banned name with a line break is still just an invalid name.
    ASSERT_TRUE(users_.setFileMasks({{"*.exe", RefuseFlag::Refuse}}));
    std::string path;
    // The invalid-name check wins over the mask: a line break in a name matching "*.exe" gives
    // NotFound, not Banned.
    EXPECT_EQ(checkPath(users_, "bob", "a\nb.exe", "/", PathOperation::Write, path),
              PathResult::NotFound);
}

// From these cases: Write accepts a missing file, while Delete, Append and RenameFrom need the
// target to exist; in these cases MakeDir succeeds on the existing deep and reports NotFound for
// the missing fresh. List returns the virtual path, not a disk path, and does not check existence.
// When the folder cannot be resolved, or the argument names the home folder itself, the path is
// emptied; when only the last name is missing, it still holds the disk path.
TEST_F(VirtualPathTest, CheckPathExistenceRules) {
    struct Case {
        const char* argument;
        const char* current;
        PathOperation operation;
        PathResult expected;
        std::string path;
    };
    const Case cases[] = {
        {"new.txt", "/", PathOperation::Write, PathResult::Ok, ftp_ + "/new.txt"},
        {"missing.txt", "/", PathOperation::Delete, PathResult::NotFound, ftp_ + "/missing.txt"},
        {"missing.txt", "/", PathOperation::Append, PathResult::NotFound, ftp_ + "/missing.txt"},
        {"up", "/", PathOperation::Read, PathResult::Ok, ftp_ + "/up"},
        {"../a.txt", "/up", PathOperation::Delete, PathResult::Ok, ftp_ + "/a.txt"},
        {"deep", "/up", PathOperation::MakeDir, PathResult::Ok, ftp_ + "/up/deep"},
        {"fresh", "/up", PathOperation::MakeDir, PathResult::NotFound, ftp_ + "/up/fresh"},
        {"up", "/", PathOperation::RenameDir, PathResult::Ok, ftp_ + "/up"},
        {"a.txt", "/", PathOperation::RenameFrom, PathResult::Ok, ftp_ + "/a.txt"},
        {"gone", "/", PathOperation::RenameFrom, PathResult::NotFound, ftp_ + "/gone"},
        {"deep\\", "/up", PathOperation::List, PathResult::Ok, "/up/deep"},
        {"nosuch", "/", PathOperation::List, PathResult::Ok, "/nosuch"},
        {"/nosuch/x", "/", PathOperation::Write, PathResult::NotFound, ""},
        {"/", "/up", PathOperation::Read, PathResult::NotFound, ""},
        {"\\//", "/up", PathOperation::List, PathResult::NotFound, ""},
    };
    for (const Case& c : cases) {
        // "stale" shows that checkPath overwrites the output in every case, including failures.
        std::string path = "stale";
        EXPECT_EQ(checkPath(users_, "bob", c.argument, c.current, c.operation, path), c.expected)
            << c.argument << " from " << c.current << ", operation "
            << static_cast<int>(c.operation);
        EXPECT_EQ(path, c.path) << c.argument << ", operation " << static_cast<int>(c.operation);
    }
}

// ".." from "/" stays at the home folder, which no operation may act on, and the output path stays
// empty. Listing it is still allowed and gives the virtual path "/".
TEST_F(VirtualPathTest, HomeFolderItselfIsNoItemToActOn) {
    // ".." from "/" names the home folder itself; removing or renaming it would take the whole
    // account away. It can still be listed.
    for (PathOperation operation :
         {PathOperation::Read, PathOperation::Write, PathOperation::Delete, PathOperation::MakeDir,
          PathOperation::RemoveDir, PathOperation::RenameDir, PathOperation::RenameFrom}) {
        std::string path;
        EXPECT_EQ(checkPath(users_, "bob", "..", "/", operation, path), PathResult::NotFound)
            << static_cast<int>(operation);
        EXPECT_EQ(path, "");
    }
    std::string path;
    EXPECT_EQ(checkPath(users_, "bob", "up/..", "/", PathOperation::List, path), PathResult::Ok);
    EXPECT_EQ(path, "/");
}

// The callback gets the disk folder that holds the target (ftp_/up/deep for "deep/f.txt") after
// Write, Delete, Append, MakeDir and RenameDir. For Read, List, RemoveDir and RenameFrom it is not
// called in these cases.
TEST_F(VirtualPathTest, CacheIsInvalidatedForOperationsThatChangeTheFolder) {
    struct Case {
        PathOperation operation;
        bool invalidates;
    };
    const Case cases[] = {{PathOperation::Read, false},      {PathOperation::Write, true},
                          {PathOperation::Delete, true},     {PathOperation::Append, true},
                          {PathOperation::MakeDir, true},    {PathOperation::List, false},
                          {PathOperation::RemoveDir, false}, {PathOperation::RenameDir, true},
                          {PathOperation::RenameFrom, false}};
    for (const Case& c : cases) {
        std::vector<std::string> calls;
        std::string path;
        checkPath(users_, "bob", "deep/f.txt", "/up", c.operation, path,
                  [&](const std::string& folder) { calls.push_back(folder); });
        const std::vector<std::string> expected = c.invalidates
                                                      ? std::vector<std::string>{ftp_ + "/up/deep"}
                                                      : std::vector<std::string>{};
        EXPECT_EQ(calls, expected) << static_cast<int>(c.operation);
    }
    // A refused operation changes nothing.
    std::vector<std::string> calls;
    std::string path;
    // alice's home lacks D, so the refused Delete must not call the callback.
    EXPECT_EQ(checkPath(users_, "alice", "a.txt", "/", PathOperation::Delete, path,
                        [&](const std::string& folder) { calls.push_back(folder); }),
              PathResult::NoPermission);
    EXPECT_TRUE(calls.empty());
}

// current changes only on Ok. "." components stay in the virtual path, so ".." from "/x/./y" drops
// only y and gives "/x/.". A file, a missing folder or the home entry's virtual name "self" gives
// NotFound. closed has R but no L and is refused.
TEST_F(VirtualPathTest, ChangeDirectory) {
    struct Case {
        const char* current;
        const char* argument;
        PathResult expected;
        const char* after;
    };
    const Case cases[] = {
        {"/", "..", PathResult::Ok, "/"},
        {"/up/deep", "..", PathResult::Ok, "/up"},
        {"/", "x/./y", PathResult::Ok, "/x/./y"},
        {"/x/./y", "..", PathResult::Ok, "/x/."},
        {"/up", "../../x", PathResult::Ok, "/x"},
        {"/", "a.txt", PathResult::NotFound, "/"},
        {"/", "nosuch", PathResult::NotFound, "/"},
        {"/", "closed", PathResult::NoPermission, "/"},
        {"/", "up/deep", PathResult::Ok, "/up/deep"},
        {"/", "pub/p.txt", PathResult::NotFound, "/"},
        {"/up", "self", PathResult::NotFound, "/up"},
    };
    for (const Case& c : cases) {
        std::string current = c.current;
        EXPECT_EQ(changeDirectory(users_, "alice", current, c.argument), c.expected)
            << c.argument << " from " << c.current;
        EXPECT_EQ(current, c.after) << c.argument << " from " << c.current;
    }
}

// With "/" as home, virtual paths coincide with disk paths, so "/tmp" and absolute paths into the
// temporary tree resolve directly. tmp is the temporary folder holding ftp.
TEST_F(VirtualPathTest, RootFolderCanBeConfigured) {
    const std::string tmp = std::filesystem::path(ftp_).parent_path().string();
    CUser root;
    root.name = "root";
    root.directories = {homeEntry("/", "RL"), dirEntry(ftp_ + "/up", "W")};
    addAccount(root);

    CDirectory entry;
    bool exact = false;
    ASSERT_EQ(resolvePath(users_, "/", "root", entry, exact), PathResult::Ok);
    EXPECT_EQ(entry.diskPath, "/");
    EXPECT_TRUE(exact);
    ASSERT_EQ(resolvePath(users_, "/tmp", "root", entry, exact), PathResult::Ok);
    EXPECT_EQ(entry.diskPath, "/tmp");
    EXPECT_FALSE(exact);
    EXPECT_TRUE(entry.canList);
    // The W-only entry on ftp/up governs up/deep alone, so writing is allowed there but listing is
    // not.
    ASSERT_EQ(resolvePath(users_, ftp_ + "/up/deep", "root", entry, exact), PathResult::Ok);
    EXPECT_TRUE(entry.canWrite);
    EXPECT_FALSE(entry.canList);

    std::string path;
    EXPECT_EQ(checkPath(users_, "root", "tmp", "/", PathOperation::Read, path), PathResult::Ok);
    EXPECT_EQ(path, "/tmp");
    EXPECT_EQ(checkPath(users_, "root", tmp + "/ftp/up/new", "/", PathOperation::Write, path),
              PathResult::Ok);
    EXPECT_EQ(path, ftp_ + "/up/new");
    std::string current = "/";
    EXPECT_EQ(changeDirectory(users_, "root", current, tmp), PathResult::Ok);
    EXPECT_EQ(current, tmp);
}

// Each argument is tried from three current directories: every Ok from checkPath (bob) or
// changeDirectory (alice) must give a disk path inside ftp_ or pub_. resolved counts the checks
// made, so the test fails if every argument was refused and nothing was checked.
TEST_F(VirtualPathTest, NoPathLeavesTheConfiguredFolders) {
    writeFile(ftp_ + "/a b.txt", "x");
    writeFile(ftp_ + "/\xC3\xBC.txt", "x");
    writeFile(ftp_ + "/\xFF.txt", "x");
    const std::string nul(1, '\0');
    const std::vector<std::string> arguments = {
        "..",
        "../../etc/passwd",
        "/../..",
        "\\..\\..",
        "%2e%2e",
        "//etc",
        "../outside/secret.txt",
        "/../../outside",
        "up/../../../outside/secret.txt",
        "pub/../../outside",
        "a b.txt",
        "\xC3\xBC.txt",
        "\xFF.txt",
        "a.txt" + nul + "/../../outside",
        "a.txt" + nul,
        ".",
        "./..",
    };
    // Lexical containment is enough here because this tree has no symbolic links.
    const auto checkInside = [&](const std::string& diskPath, const std::string& what) {
        EXPECT_TRUE(inside(diskPath, ftp_) || inside(diskPath, pub_)) << what << " -> " << diskPath;
    };
    int resolved = 0;
    for (const std::string& argument : arguments) {
        for (const char* current : {"/", "/up/deep", "/pub"}) {
            const std::string what = argument + " from " + current;
            for (PathOperation operation :
                 {PathOperation::Read, PathOperation::Write, PathOperation::RenameFrom}) {
                std::string path;
                if (checkPath(users_, "bob", argument, current, operation, path) ==
                    PathResult::Ok) {
                    checkInside(path, what);
                    ++resolved;
                }
            }
            std::string changed = current;
            // alice is used for changing directory so that her pub alias is also reachable from
            // each start.
            if (changeDirectory(users_, "alice", changed, argument) == PathResult::Ok) {
                CDirectory entry;
                bool exact = false;
                ASSERT_EQ(resolvePath(users_, changed, "alice", entry, exact), PathResult::Ok)
                    << what;
                checkInside(entry.diskPath, what);
                ++resolved;
            }
        }
        // Components reaching the resolution as they are.
        CDirectory entry;
        bool exact = false;
        // "/" + argument reaches resolvePath without passing combinePath, so raw "..", "." and
        // separators reach the resolution itself.
        if (resolvePath(users_, "/" + argument, "alice", entry, exact) == PathResult::Ok) {
            checkInside(entry.diskPath, argument);
            ++resolved;
        }
    }
    EXPECT_GT(resolved, 0);

    // Names with spaces and non-ASCII bytes are ordinary names; a NUL byte names nothing.
    std::string path;
    EXPECT_EQ(checkPath(users_, "bob", "a b.txt", "/", PathOperation::Read, path), PathResult::Ok);
    EXPECT_EQ(path, ftp_ + "/a b.txt");
    EXPECT_EQ(checkPath(users_, "bob", "\xFF.txt", "/", PathOperation::Read, path), PathResult::Ok);
    EXPECT_EQ(checkPath(users_, "bob", "a.txt" + nul + "x", "/", PathOperation::Write, path),
              PathResult::NotFound);
    EXPECT_EQ(checkPath(users_, "bob", "a.txt" + nul + "x/y", "/", PathOperation::Write, path),
              PathResult::NotFound);
    // "%2e%2e" is a literal name: it is missing, yet the output holds its disk path under up.
    EXPECT_EQ(checkPath(users_, "bob", "%2e%2e", "/up", PathOperation::Read, path),
              PathResult::NotFound);
    EXPECT_EQ(path, ftp_ + "/up/%2e%2e");
    CDirectory entry;
    bool exact = false;
    // Given unjoined, a ".." component is refused by resolvePath instead of climbing, both below
    // and at the home folder.
    EXPECT_EQ(resolvePath(users_, "/up/..", "alice", entry, exact), PathResult::NotFound);
    EXPECT_EQ(resolvePath(users_, "/..", "alice", entry, exact), PathResult::NotFound);
}

// Symbolic links placed in the tree:
//   ftp/out-file  -> outside/secret.txt     ftp/out-dir  -> outside
//   ftp/rel-out   -> ../outside (relative)  ftp/in-file  -> a.txt (relative)
//   ftp/to-pub    -> pub (carol's other configured folder), ftp/to-pub-file -> pub/p.txt
//   ftp/up/back   -> .. (relative, the home folder)
//   ftp/dangling  -> outside/new.txt        ftp/dangling-in -> none.txt (relative)
//   ftp/loop      -> loop
// carol has every letter on ftp and every letter on pub (virtual name "pub").
class SymbolicLinkTest : public VirtualPathTest {
protected:
    // Calls the base SetUp first, since the links go into its tree and need ftp_ and pub_.
    // Relative targets are stored as written and resolve from the link's own folder, so "up/back"
    // -> ".." reaches ftp.
    void SetUp() override {
        VirtualPathTest::SetUp();
        const std::string outside =
            std::filesystem::path(tmp_.file("outside")).lexically_normal().string();
        const std::vector<std::pair<std::string, std::string>> links = {
            {"out-file", outside + "/secret.txt"},
            {"out-dir", outside},
            {"rel-out", "../outside"},
            {"in-file", "a.txt"},
            {"to-pub", pub_},
            {"to-pub-file", pub_ + "/p.txt"},
            {"up/back", ".."},
            {"dangling", outside + "/new.txt"},
            {"dangling-in", "none.txt"},
            {"loop", "loop"},
        };
        for (const auto& [name, target] : links) {
            // create_symlink takes the target first and the link's location second.
            std::filesystem::create_symlink(target, ftp_ + "/" + name);
        }
        CUser carol;
        carol.name = "carol";
        carol.directories = {homeEntry(ftp_, "RWDAMLKN"), dirEntry(pub_, "RWDAMLKN", "pub")};
        addAccount(carol);
    }
};

// Links whose real target lies outside the account's configured folders are refused for every
// operation, as is anything reached through them. Links into ftp or into carol's pub entry are
// followed. Through a dangling link or a loop, creation is refused and reading reports NotFound.
TEST_F(SymbolicLinkTest, TargetsWhoseRealPathLeavesTheFoldersAreRefused) {
    using Op = PathOperation;
    constexpr auto Ok = PathResult::Ok;
    constexpr auto Refused = PathResult::NoPermission;
    constexpr auto Missing = PathResult::NotFound;
    struct Case {
        const char* argument;
        PathOperation operation;
        PathResult expected;
    };
    const Case cases[] = {
        // A link to a file outside: nothing reads, writes, removes or renames it.
        {"out-file", Op::Read, Refused},
        {"out-file", Op::Write, Refused},
        {"out-file", Op::Append, Refused},
        {"out-file", Op::Delete, Refused},
        {"out-file", Op::RenameFrom, Refused},
        // A link to a folder outside, and everything reached through it.
        {"out-dir", Op::RemoveDir, Refused},
        {"out-dir", Op::RenameFrom, Refused},
        {"out-dir", Op::MakeDir, Refused},
        {"out-dir/secret.txt", Op::Read, Refused},
        {"out-dir/new.txt", Op::Write, Refused},
        {"out-dir/sub", Op::MakeDir, Refused},
        {"rel-out/secret.txt", Op::Read, Refused},
        {"rel-out/secret.txt", Op::Delete, Refused},
        {"up/back/out-dir/secret.txt", Op::Read, Refused},
        // Links that stay inside, also into another configured folder of the account.
        {"in-file", Op::Read, Ok},
        {"in-file", Op::Write, Ok},
        {"in-file", Op::Delete, Ok},
        {"in-file", Op::RenameFrom, Ok},
        {"to-pub-file", Op::Read, Ok},
        {"to-pub/p.txt", Op::Read, Ok},
        {"to-pub/new.txt", Op::Write, Ok},
        {"up/back/a.txt", Op::Read, Ok},
        {"up/back/up/a.txt", Op::Append, Ok},
        // Dangling links: nothing is created through them, and there is nothing to read.
        {"dangling", Op::Write, Refused},
        {"dangling", Op::Append, Refused},
        {"dangling", Op::MakeDir, Refused},
        {"dangling", Op::Read, Missing},
        {"dangling-in", Op::Write, Refused},
        {"loop", Op::Write, Refused},
        {"loop", Op::Read, Missing},
        // Plain names are as before.
        {"a.txt", Op::Read, Ok},
        {"new.txt", Op::Write, Ok},
    };
    for (const Case& c : cases) {
        std::string path;
        EXPECT_EQ(checkPath(users_, "carol", c.argument, "/", c.operation, path), c.expected)
            << c.argument << " operation " << static_cast<int>(c.operation);
    }
    // A folder rename's target is a creation too.
    std::string path;
    // RenameDir through a dangling link is refused like any other creation through it.
    EXPECT_EQ(checkPath(users_, "carol", "dangling", "/", Op::RenameDir, path), Refused);
    // For alice, pub is configured too, but bob has only the home folder: the same link
    // leads out of his folders.
    EXPECT_EQ(checkPath(users_, "alice", "to-pub-file", "/", Op::Read, path), Ok);
    // to-pub-file is accepted only for accounts with pub among their folders; for bob, who has
    // only the home folder, the same link leads out and is refused.
    EXPECT_EQ(checkPath(users_, "bob", "to-pub-file", "/", Op::Read, path), Refused);
    EXPECT_EQ(checkPath(users_, "bob", "to-pub/p.txt", "/", Op::Read, path), Refused);
}

// Entering a link to a folder keeps the link's name in the virtual path ("/to-pub", "/up/back").
// Each case that changeDirectory refuses must also be refused by resolvePath for the same virtual
// path, so the check is not left to changeDirectory alone.
TEST_F(SymbolicLinkTest, ChangingIntoAndListingThroughLinkedFolders) {
    struct Case {
        const char* user;
        const char* argument;
        PathResult expected;
        const char* after; // the current directory afterwards
    };
    const Case cases[] = {
        {"carol", "out-dir", PathResult::NoPermission, "/"},
        {"carol", "rel-out", PathResult::NoPermission, "/"},
        {"carol", "up/back/out-dir", PathResult::NoPermission, "/"},
        {"carol", "to-pub", PathResult::Ok, "/to-pub"},
        {"carol", "up/back", PathResult::Ok, "/up/back"},
        {"carol", "dangling", PathResult::NotFound, "/"},
        {"bob", "to-pub", PathResult::NoPermission, "/"},
    };
    for (const Case& c : cases) {
        std::string current = "/";
        EXPECT_EQ(changeDirectory(users_, c.user, current, c.argument), c.expected)
            << c.user << " " << c.argument;
        EXPECT_EQ(current, c.after) << c.user << " " << c.argument;
        CDirectory entry;
        bool exact = false;
        const std::string virtualPath = std::string("/") + c.argument;
        const PathResult resolved = resolvePath(users_, virtualPath, c.user, entry, exact);
        if (c.expected == PathResult::NoPermission) {
            EXPECT_EQ(resolved, PathResult::NoPermission) << c.user << " " << c.argument;
        }
    }
    // The folder holding links is listed; the list argument through a link leading out is not
    // normalised to anything.
    std::string path;
    // The folder holding outward links can itself be listed, but listing through out-dir is
    // refused.
    EXPECT_EQ(checkPath(users_, "carol", ".", "/", PathOperation::List, path), PathResult::Ok);
    EXPECT_EQ(checkPath(users_, "carol", "out-dir/x", "/", PathOperation::List, path),
              PathResult::NoPermission);
}

// realPathOf follows links through the part of the path that exists and appends the rest as text:
// "/rel-out/none/deeper" becomes the real outside folder plus "none/deeper". In
// "/up/deep/../a.txt" the ".." applies after deep is resolved, giving up/a.txt. Dangling links,
// loops, ".." after a missing part, relative or empty input, and a NUL byte give "".
TEST_F(SymbolicLinkTest, RealPathResolvesTheExistingPartOnly) {
    // Expectations are built with canonical so they match whatever links the temporary folder's
    // own path passes through.
    const std::string realFtp = std::filesystem::canonical(ftp_).string();
    const std::string realOutside = std::filesystem::canonical(tmp_.file("outside")).string();
    struct Case {
        std::string diskPath;
        std::string expected;
    };
    const Case cases[] = {
        {ftp_, realFtp},
        {ftp_ + "/", realFtp},
        {ftp_ + "/a.txt", realFtp + "/a.txt"},
        {ftp_ + "/in-file", realFtp + "/a.txt"},
        {ftp_ + "/out-dir/secret.txt", realOutside + "/secret.txt"},
        {ftp_ + "/rel-out/none/deeper", realOutside + "/none/deeper"},
        {ftp_ + "/up/back/new.txt", realFtp + "/new.txt"},
        {ftp_ + "/missing/new.txt", realFtp + "/missing/new.txt"},
        {ftp_ + "/up/deep/../a.txt", realFtp + "/up/a.txt"},
        {"/", "/"},
        // Nothing can be told through a dangling link or a loop, nor of a relative path.
        {ftp_ + "/dangling", ""},
        {ftp_ + "/dangling-in", ""},
        {ftp_ + "/dangling/x", ""},
        {ftp_ + "/loop", ""},
        {ftp_ + "/missing/..", ""},
        {"ftp/a.txt", ""},
        {"", ""},
        {ftp_ + "/a.txt" + std::string(1, '\0'), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(realPathOf(c.diskPath), c.expected) << c.diskPath;
    }
    // withinAccountFolders takes a real path and accepts it when it lies in any configured folder
    // of the account. A separator must follow the folder name, so "-sibling" fails, and an empty
    // path or unknown account also fails.
    EXPECT_TRUE(withinAccountFolders(users_, "carol", realFtp + "/new.txt"));
    EXPECT_TRUE(withinAccountFolders(users_, "carol", std::filesystem::canonical(pub_).string()));
    EXPECT_FALSE(withinAccountFolders(users_, "carol", realFtp + "-sibling/a.txt"));
    EXPECT_FALSE(withinAccountFolders(users_, "carol", realOutside));
    EXPECT_FALSE(withinAccountFolders(users_, "carol", ""));
    EXPECT_FALSE(withinAccountFolders(users_, "nobody", realFtp));
}

} // namespace
