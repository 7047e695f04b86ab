/*
 * Checks the fixed-layout long listing: the date field's time and year forms, the 14-column size
 * field, and buildListing over a temporary folder tree with real files, hidden names, virtual
 * folders, symbolic links and result codes. The fixture writes the tree, turns the directory cache
 * on through the settings and adds accounts; list() runs buildListing, and linesOf, nameOf and
 * sortedNames take its text apart by fixed columns. The cache tests pass the fixture's
 * DirectoryCache and show when a stored text is served, refilled, shared between accounts or kept
 * apart.
 */
#include "accounts/DirectoryListing.h"

#include "accounts/UserDatabase.h"
#include "config/DirectoryCache.h"
#include "config/SettingsStore.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;

namespace {

constexpr std::time_t kDay = 86400;

// A moment in local time.
std::time_t localMoment(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    // tm_isdst of -1 lets mktime decide whether daylight saving applies, so the moment is right in
    // any zone the tests run in.
    return std::mktime(&tm);
}

// 8 July 2003, 14:03 local time.
const std::time_t kWritten = localMoment(2003, 7, 8, 14, 3);

TEST(ListingDateTest, TimeFormUpTo356DaysAndForFutureDatesYearFormFrom357) {
    struct Case {
        std::time_t nowMinusWritten;
        const char* expected;
    };
    const Case cases[] = {
        {0, " Jul 08 14:03 "},
        {356 * kDay, " Jul 08 14:03 "},
        {357 * kDay - 1, " Jul 08 14:03 "}, // 356 whole days and a fraction
        {357 * kDay, " Jul 08 2003 "},
        {10 * 365 * kDay, " Jul 08 2003 "},
        {-1, " Jul 08 14:03 "},          // a second in the future
        {-400 * kDay, " Jul 08 14:03 "}, // far in the future
    };
    for (const Case& c : cases) {
        // The first 357 days after writing (up to 357 * 86400 - 1 seconds), and any moment before
        // writing, give the time form; from exactly 357 * 86400 seconds on, the year form.
        EXPECT_EQ(formatListingDate(kWritten, kWritten + c.nowMinusWritten), c.expected)
            << "now - written = " << c.nowMinusWritten;
    }
}

TEST(ListingDateTest, EnglishMonthAbbreviationsAndZeroPaddedFields) {
    const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int month = 1; month <= 12; ++month) {
        const std::time_t t = localMoment(2004, month, 5, 9, 7);
        EXPECT_EQ(formatListingDate(t, t), " " + std::string(months[month - 1]) + " 05 09:07 ");
        // 400 days later the year form shows 2004, the entry's own year, not the year of now.
        EXPECT_EQ(formatListingDate(t, t + 400 * kDay),
                  " " + std::string(months[month - 1]) + " 05 2004 ");
    }
}

TEST(ListingDateTest, YearOfTheLastRepresentableTimeIsWrittenWhole) {
    // Late in the last year whose number fits tm_year (INT_MAX + 1900), in any time zone; the
    // entry's own time cannot be converted, so the date comes from now.
    const std::time_t lastYear = 67768036191676799 - 2 * kDay;
    const std::string date = formatListingDate(std::numeric_limits<std::time_t>::min(), lastYear);
    // 2147485547 is 2147483647 + 1900; finding it whole shows the year is not cut or wrapped when
    // the date is taken from now.
    EXPECT_NE(date.find(" 2147485547 "), std::string::npos) << date;
}

TEST(ListingLineTest, FileLineMatchesTheFixedLayoutByteForByte) {
    EXPECT_EQ(formatListingLine(false, 1234, kWritten, "file.txt", kWritten + 10 * kDay),
              "-rwx------ 1 user group           1234 Jul 08 14:03 file.txt\r\n");
    EXPECT_EQ(formatListingLine(true, 0, kWritten, "docs", kWritten + 400 * kDay),
              "drwx------ 1 user group              0 Jul 08 2003 docs\r\n");
}

TEST(ListingLineTest, SizeIsRightAlignedIn14ColumnsAndLongerSizesAreShownInFull) {
    struct Case {
        std::uint64_t size;
        const char* field;
    };
    const Case cases[] = {
        {0, "             0"},
        {1234, "          1234"},
        {99999999999999ULL, "99999999999999"},   // 14 digits: no padding
        {5ULL << 30, "    5368709120"},          // 5 GiB
        {123456789012345ULL, "123456789012345"}, // 15 digits widen the line
        {UINT64_MAX, "18446744073709551615"},
    };
    for (const Case& c : cases) {
        // The prefix is the 24 columns before the size field; a size of 15 digits or more pushes
        // the date and name to the right.
        EXPECT_EQ(formatListingLine(false, c.size, kWritten, "f", kWritten),
                  std::string("-rwx------ 1 user group ") + c.field + " Jul 08 14:03 f\r\n");
    }
}

// The lines of a listing without their CR LF; every line must end with CR LF.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Empty text gives no lines; on trailing bytes without CR LF the failure is recorded and the
    // lines found so far are returned.
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "text does not end with CR LF: " << text;
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The name field of a line of an entry written recently (time form, size up to 14 digits).
std::string nameOf(const std::string& line) {
    // 24 columns of type and owner, 14 of size and 14 of the time-form date make 52; a year-form
    // date is 2 columns shorter, so this would cut 2 characters off such a name.
    return line.size() > 52 ? line.substr(52) : std::string();
}

std::vector<std::string> sortedNames(const std::string& text) {
    std::vector<std::string> names;
    for (const std::string& line : linesOf(text)) {
        names.push_back(nameOf(line));
    }
    // Sorting makes the comparison independent of the order the listing gives its entries in.
    std::sort(names.begin(), names.end());
    return names;
}

// The start of a line up to the date field, as written for a virtual folder: folder type and size
// 0.
const std::string kVirtualLinePrefix = "drwx------ 1 user group              0 ";

CDirectory folderEntry(const std::string& diskPath, const std::string& virtualName = "",
                       bool home = false) {
    CDirectory d;
    d.diskPath = diskPath;
    d.virtualName = virtualName;
    d.canRead = 1;
    d.canList = 1;
    // Only the read and list rights and the home flag are set here; buildListing refuses a folder
    // without the list right.
    d.isHome = home ? 1 : 0;
    return d;
}

// home/ holds file.txt (3 bytes), .hidden, .hiddendir/ and sub/ (with inner.txt); pub/ (one
// file) and void/ (empty) are virtual folders "pub" and "void", and "gone" names a folder
// that does not exist.
class DirectoryListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        fs::create_directories(home + "/sub");
        fs::create_directories(home + "/.hiddendir");
        fs::create_directories(temp.path() + "pub");
        fs::create_directories(temp.path() + "void");
        writeFile(home + "/file.txt", "abc");
        writeFile(home + "/.hidden", "h");
        writeFile(home + "/sub/inner.txt", "inner");
        writeFile(temp.path() + "pub/a.txt", "a");
        // The cache is switched on in the settings store, which buildListing consults; 600 is the
        // time-out the cache test later finds as secondsLeft.
        settings.setNumber(SettingKey::EnableDirCache, 1);
        settings.setNumber(SettingKey::CachedTimeOut, 600);
        settings.setNumber(SettingKey::MaxCachedDir, 25);
        // alice has the home folder plus the virtual folders "pub", "void" and "gone", and shows
        // hidden names.
        addAccount("alice", 0, true);
    }

    void addAccount(const std::string& name, int hideHiddenFiles, bool withVirtualFolders) {
        CUser account;
        account.name = name;
        account.hideHiddenFiles = hideHiddenFiles;
        account.directories.push_back(folderEntry(home, "", true));
        if (withVirtualFolders) {
            account.directories.push_back(folderEntry(temp.path() + "pub", "pub"));
            account.directories.push_back(folderEntry(temp.path() + "void", "void"));
            account.directories.push_back(folderEntry(temp.path() + "gone", "gone"));
        }
        // Replaces an account of the same name, so a test can add "bob" again with another
        // hidden-file option.
        users.addOrReplaceAccount(account);
    }

    std::string list(const std::string& user, const std::string& path,
                     DirectoryCache* withCache = nullptr) {
        // Filled with "stale" first so that a result not replacing the text would show; with no
        // cache given, buildListing uses none.
        std::string text = "stale";
        EXPECT_EQ(buildListing(users, withCache, settings, user, path, text), PathResult::Ok)
            << path;
        return text;
    }

    // Members are initialised in declaration order, so temp must stay first: home, users and
    // settings are built from its path.
    TempDir temp;
    std::string home = temp.path() + "home";
    UserDatabase users{temp.path() + "Data/"};
    SettingsStore settings{temp.path()};
    DirectoryCache cache;
};

TEST_F(DirectoryListingTest, HomeListingEndsWithLinesOfTheVirtualFoldersThatExist) {
    const std::vector<std::string> lines = linesOf(list("alice", "/"));
    // Four home entries (hidden names included) plus "pub" and "void"; "gone" gives no line
    // because its folder does not exist.
    ASSERT_EQ(lines.size(), 6u);
    // "pub" and the empty "void", in the account's order; "gone" cannot be enumerated.
    for (std::size_t i = 4; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].substr(0, kVirtualLinePrefix.size()), kVirtualLinePrefix);
    }
    EXPECT_EQ(nameOf(lines[4]), "pub");
    EXPECT_EQ(nameOf(lines[5]), "void");
    std::vector<std::string> folderNames;
    for (std::size_t i = 0; i < 4; ++i) {
        folderNames.push_back(nameOf(lines[i]));
        if (nameOf(lines[i]) == "file.txt") {
            // The first 38 columns, up to the end of the size field, show a plain file of 3 bytes.
            EXPECT_EQ(lines[i].substr(0, 38), "-rwx------ 1 user group              3");
        }
        if (nameOf(lines[i]) == "sub") {
            EXPECT_EQ(lines[i].substr(0, 10), "drwx------");
        }
    }
    std::sort(folderNames.begin(), folderNames.end());
    EXPECT_EQ(folderNames, (std::vector<std::string>{".hidden", ".hiddendir", "file.txt", "sub"}));
}

TEST_F(DirectoryListingTest, OtherFoldersCarryNoVirtualFolderLines) {
    EXPECT_EQ(sortedNames(list("alice", "/sub")), std::vector<std::string>{"inner.txt"});
    // The virtual folder itself is a folder of its own, not the home folder.
    EXPECT_EQ(sortedNames(list("alice", "/pub")), std::vector<std::string>{"a.txt"});
    // An empty folder gives empty text, with no line at all.
    EXPECT_EQ(list("alice", "/void"), "");
}

TEST_F(DirectoryListingTest, HiddenFilesAndFoldersFollowTheAccountOption) {
    struct Case {
        int hideHiddenFiles;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {0, {".hidden", ".hiddendir", "file.txt", "sub"}},
        {1, {"file.txt", "sub"}},
    };
    for (const Case& c : cases) {
        // Each pass replaces bob's account, so the second pass lists the same home folder with
        // hidden names left out.
        addAccount("bob", c.hideHiddenFiles, false);
        EXPECT_EQ(sortedNames(list("bob", "/")), c.names) << c.hideHiddenFiles;
    }
}

TEST_F(DirectoryListingTest, NamesWithLineBreaksAreLeftOut) {
    // Such a name would end its line early and make the rest of it look like a line of its own.
    writeFile(home + "/sub/forged\r\n-rwx------ 1 user group 1 Jan 01 00:00 fake", "x");
    writeFile(home + "/sub/bare\nlf", "x");
    std::filesystem::create_directories(home + "/sub/cr\rdir");
    CUser account;
    account.name = "frank";
    account.directories = {folderEntry(home, "", true),
                           folderEntry(temp.path() + "pub", "odd\nname"),
                           folderEntry(temp.path() + "void", "void")};
    users.addOrReplaceAccount(account);

    // None of the three names with CR or LF appear; only inner.txt remains.
    EXPECT_EQ(sortedNames(list("alice", "/sub")), std::vector<std::string>{"inner.txt"});
    const std::string listing = list("frank", "/");
    // frank's virtual folder whose name holds a LF is left out as well, so "void" is the last
    // line.
    EXPECT_EQ(listing.find("odd"), std::string::npos) << listing;
    EXPECT_EQ(nameOf(linesOf(listing).back()), "void");
}

TEST_F(DirectoryListingTest, FileArgumentGivesOneLineForThatFile) {
    const std::vector<std::string> lines = linesOf(list("alice", "/sub/inner.txt"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 38), "-rwx------ 1 user group              5");
    EXPECT_EQ(nameOf(lines[0]), "inner.txt");
}

TEST_F(DirectoryListingTest, ResultCodesForUnknownAccountMissingPathAndMissingListRight) {
    CUser noList;
    noList.name = "carol";
    noList.directories.push_back(folderEntry(home, "", true));
    noList.directories.front().canList = 0;
    users.addOrReplaceAccount(noList);
    struct Case {
        const char* user;
        const char* path;
        PathResult result;
    };
    const Case cases[] = {
        {"nobody", "/", PathResult::NoPermission},
        {"alice", "/no-such-folder", PathResult::NotFound},
        {"alice", "/*.txt", PathResult::NotFound},
        {"carol", "/", PathResult::NoPermission},
    };
    for (const Case& c : cases) {
        std::string text = "stale";
        EXPECT_EQ(buildListing(users, &cache, settings, c.user, c.path, text), c.result)
            << c.user << " " << c.path;
        // On every refusal the output text is emptied, not left as the "stale" it held before.
        EXPECT_EQ(text, "");
    }
}

TEST_F(DirectoryListingTest, SizesOf4GiBAndMoreAreShownInFull) {
    const std::string path = home + "/sub/big.bin";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate makes a sparse file of 5368709120 bytes without writing data; where that fails the
    // test is skipped instead of failing.
    const bool sized = ::ftruncate(fd, 5LL << 30) == 0;
    ::close(fd);
    if (!sized) {
        GTEST_SKIP() << "no sparse 5 GiB file on this file system";
    }
    const std::vector<std::string> lines = linesOf(list("alice", "/sub/big.bin"));
    ASSERT_EQ(lines.size(), 1u);
    // 5368709120 has 10 digits, so four spaces pad it to the 14 columns.
    EXPECT_EQ(lines[0].substr(0, 38), "-rwx------ 1 user group     5368709120");
}

TEST_F(DirectoryListingTest, SymbolicLinksShowTheirTargetAndDanglingLinksAFileOfSizeZero) {
    std::filesystem::create_symlink(home + "/sub", home + "/sub/loop");
    std::filesystem::create_symlink(home + "/file.txt", home + "/sub/linked.txt");
    std::filesystem::create_symlink(home + "/nothing", home + "/sub/dangling");
    // Taken before the listing, so the dangling link's date is this minute or, if a minute
    // boundary passes, the next.
    const std::time_t before = std::time(nullptr);
    std::map<std::string, std::string> byName;
    for (const std::string& line : linesOf(list("alice", "/sub"))) {
        byName[nameOf(line)] = line;
    }
    // inner.txt, loop, linked.txt and dangling: following a link back to its own folder does not
    // hide or repeat any entry.
    ASSERT_EQ(byName.size(), 4u); // with inner.txt
    const std::string& loop = byName["loop"];
    const std::string& linked = byName["linked.txt"];
    const std::string& dangling = byName["dangling"];
    EXPECT_EQ(loop.substr(0, 10), "drwx------");
    // linked.txt shows its target's size of 3 bytes; the dangling link, with no target to read,
    // shows a file of size 0.
    EXPECT_EQ(linked.substr(0, 38), "-rwx------ 1 user group              3");
    EXPECT_EQ(dangling.substr(0, 38), "-rwx------ 1 user group              0");
    // Dated now (a minute boundary may pass in between).
    const std::string date = dangling.substr(38, 14);
    EXPECT_TRUE(date == formatListingDate(before, before) ||
                date == formatListingDate(before + 60, before + 60))
        << date;
}

TEST_F(DirectoryListingTest, CachedTextIsServedWithinTheTimeOutUntilTheFolderIsInvalidated) {
    const std::string first = list("alice", "/sub", &cache);
    writeFile(home + "/sub/new.txt", "new");
    // new.txt exists now, but the cached text is served unchanged within the 600-second time-out.
    EXPECT_EQ(list("alice", "/sub", &cache), first);
    ASSERT_EQ(cache.snapshot().size(), 1u);
    // The entry is keyed by the folder's disk path, not by the path the user asked for.
    EXPECT_EQ(cache.snapshot()[0].directory, home + "/sub");
    EXPECT_EQ(cache.snapshot()[0].user, "alice");
    EXPECT_EQ(cache.snapshot()[0].secondsLeft, 600);
    // One hit: the second list call, served from the cache.
    EXPECT_EQ(cache.snapshot()[0].hits, 1);

    // Invalidating the disk path drops the entry, so the next listing reads the folder again and
    // shows new.txt.
    cache.invalidate(home + "/sub");
    EXPECT_EQ(sortedNames(list("alice", "/sub", &cache)),
              (std::vector<std::string>{"inner.txt", "new.txt"}));
}

TEST_F(DirectoryListingTest, DisabledCacheIsNeitherUsedNorFilled) {
    list("alice", "/sub", &cache);
    settings.setNumber(SettingKey::EnableDirCache, 0);
    writeFile(home + "/sub/new.txt", "new");
    // With the cache off, the text stored by the first call is not served: new.txt appears.
    EXPECT_EQ(sortedNames(list("alice", "/sub", &cache)),
              (std::vector<std::string>{"inner.txt", "new.txt"}));
    cache.clear();
    list("alice", "/sub", &cache);
    // Nor is a new entry stored while the cache is off.
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(DirectoryListingTest, SingleFileListingsAreNotCached) {
    list("alice", "/file.txt", &cache);
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(DirectoryListingTest, AccountsWithTheSameHiddenFileOptionShareOneEntry) {
    addAccount("bob", 0, false);
    addAccount("carol", 0, false);
    const std::string first = list("bob", "/", &cache);
    writeFile(home + "/new.txt", "new");
    // carol shares bob's home folder and hidden-file option, so she is served bob's stored text,
    // which still lacks new.txt.
    EXPECT_EQ(list("carol", "/", &cache), first);
    ASSERT_EQ(cache.size(), 1u);
    // The one shared entry keeps the name of the account that filled it.
    EXPECT_EQ(cache.snapshot()[0].user, "bob");
}

TEST_F(DirectoryListingTest, AccountHidingDotFilesNeverGetsAnotherAccountsDotFiles) {
    addAccount("bob", 0, false);
    addAccount("dora", 1, false);
    EXPECT_EQ(sortedNames(list("bob", "/", &cache)),
              (std::vector<std::string>{".hidden", ".hiddendir", "file.txt", "sub"}));
    // The hidden-file option is part of the key, so dora's filtered text is built anew and not
    // taken from bob's entry.
    EXPECT_EQ(sortedNames(list("dora", "/", &cache)),
              (std::vector<std::string>{"file.txt", "sub"}));
    // And the other way round: bob does not get dora's filtered text.
    cache.invalidate(home);
    list("dora", "/", &cache);
    EXPECT_EQ(sortedNames(list("bob", "/", &cache)),
              (std::vector<std::string>{".hidden", ".hiddendir", "file.txt", "sub"}));
    // Both variants are entries of the one folder, and go together.
    EXPECT_EQ(cache.size(), 2u);
    cache.invalidate(home);
    // Invalidating the folder removes both variants at once.
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(DirectoryListingTest, HomeListingWithVirtualFoldersIsServedOnlyToItsAccount) {
    addAccount("erin", 0, false); // same home folder and option, no virtual folders
    list("alice", "/", &cache);
    // alice's stored text holds her virtual folder lines, so erin, with the same folder and
    // option, gets her own listing without them.
    EXPECT_EQ(sortedNames(list("erin", "/", &cache)),
              (std::vector<std::string>{".hidden", ".hiddendir", "file.txt", "sub"}));
    // Nor does alice get erin's text without her virtual folders.
    cache.clear();
    list("erin", "/", &cache);
    // The other way round: alice is not served erin's text, as her last line is still the virtual
    // folder "void".
    EXPECT_EQ(nameOf(linesOf(list("alice", "/", &cache)).back()), "void");
    // alice's own text is served to her (even to another spelling of her name).
    writeFile(home + "/new.txt", "new");
    const std::string cached = list("alice", "/", &cache);
    // The account name is compared ignoring case, so "ALICE" gets alice's stored text; the missing
    // new.txt shows it came from the cache.
    EXPECT_EQ(list("ALICE", "/", &cache), cached);
    EXPECT_EQ(cached.find("new.txt"), std::string::npos);
}

} // namespace
