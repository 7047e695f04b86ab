// The listings of the protocol extensions: fact times, "perm" letters from the eight rights,
// name patterns, option words of LIST and NLST, and the items of folders and single targets.

#include "accounts/DirectoryListing.h"
#include "accounts/UserDatabase.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;

namespace {

TEST(FactTimeTest, WrittenAndReadInUtcWhateverTheLocalZone) {
    const ScopedTimeZone zone("XYZ-5:30");
    struct Case {
        std::time_t time;
        const char* text;
    };
    const Case cases[] = {
        {0, "19700101000000"},
        {1700000000, "20231114221320"},
        {951782400, "20000229000000"}, // a leap day of a year divisible by 400
        {4102444799, "20991231235959"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatFactTime(c.time), c.text);
        EXPECT_EQ(parseFactTime(c.text), c.time) << c.text;
    }
    // A fraction of a second is allowed and dropped.
    EXPECT_EQ(parseFactTime("20231114221320.123"), 1700000000);
}

TEST(FactTimeTest, RefusesTextThatIsNoValidTime) {
    for (const char* text :
         {"", "2023111422132", "202311142213200", "2023111422132x", " 20231114221320",
          "20231114221320.", "20231114221320.1a", "20231314221320", "20230014221320",
          "20231100221320", "20230229000000", "21000229000000", "20231131000000", "20231114241320",
          "20231114226020", "20231114221360", "-2023111422132"}) {
        EXPECT_EQ(parseFactTime(text), std::nullopt) << '"' << text << '"';
    }
    EXPECT_NE(parseFactTime("20240229120000"), std::nullopt); // leap year
}

// A directory entry with the rights given as the console's letters R W D A M L K N.
CDirectory rights(const std::string& letters) {
    CDirectory entry;
    const auto has = [&](char c) { return letters.find(c) != std::string::npos ? 1 : 0; };
    entry.canRead = has('R');
    entry.canWrite = has('W');
    entry.canDelete = has('D');
    entry.canAppend = has('A');
    entry.canMakeDir = has('M');
    entry.canList = has('L');
    entry.canRemoveDir = has('K');
    entry.canRenameDir = has('N');
    return entry;
}

TEST(PermFactTest, FileLettersFollowTheRightsOfTheFolderHoldingIt) {
    const std::map<std::string, std::string> cases = {
        {"", ""},   {"RWDAMLKN", "adfrw"}, {"R", "r"},  {"W", "fw"},    {"D", "d"},
        {"A", "a"}, {"MLKN", ""},          {"RL", "r"}, {"RWL", "frw"},
    };
    for (const auto& [granted, letters] : cases) {
        EXPECT_EQ(filePermissions(rights(granted)), letters) << granted;
    }
}

TEST(PermFactTest, FolderLettersFollowItsOwnRightsAndThoseOfItsHolder) {
    struct Case {
        const char* own;
        std::optional<std::string> holder;
        const char* letters;
    };
    const Case cases[] = {
        {"RWDAMLKN", "RWDAMLKN", "cdeflmp"},
        {"RWDAMLKN", std::nullopt, "celmp"}, // the home folder or a virtual folder
        {"L", "", "el"},
        {"W", "", "c"},
        {"M", "", "m"},
        {"D", "", "p"},
        {"RA", "", ""}, // file rights say nothing about the folder itself
        {"", "K", "d"},
        {"", "N", "f"},
        {"KN", "RWDAML", ""}, // removing and renaming it are the holder's rights
    };
    for (const Case& c : cases) {
        const CDirectory holder = rights(c.holder.value_or(""));
        EXPECT_EQ(folderPermissions(rights(c.own), c.holder ? &holder : nullptr), c.letters)
            << c.own << " / " << c.holder.value_or("(none)");
    }
}

TEST(FactsTest, FilesCarryTheirSizeFoldersDoNot) {
    ListedItem file{"a.txt", false, 1234, 1700000000, "adfrw"};
    EXPECT_EQ(formatFacts(file), "type=file;size=1234;modify=20231114221320;perm=adfrw;");
    ListedItem folder{"sub", true, 0, 0, ""};
    EXPECT_EQ(formatFacts(folder), "type=dir;modify=19700101000000;perm=;");
    ListedItem huge{"big", false, 5368709120ull, 0, "r"};
    EXPECT_EQ(formatFacts(huge), "type=file;size=5368709120;modify=19700101000000;perm=r;");
}

TEST(NamePatternTest, StarAndQuestionMarkOnly) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"*", "anything", true},
        {"*", "", true},
        {"*.txt", "a.txt", true},
        {"*.txt", "a.txt.bak", false},
        {"*.txt", ".txt", true},
        {"*.TXT", "a.txt", false},
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"*ab", "aab", true},
        {"*a*a*a", "aaa", true},
        {"*a*a*a", "aa", false},
        {"[ab].txt", "a.txt", false},
        {"[ab].txt", "[ab].txt", true},
        {"x?", "x", false},
        {"**", "ab", true},
        {"report-??.csv", "report-07.csv", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matchesNamePattern(c.pattern, c.name), c.matches)
            << c.pattern << " vs " << c.name;
    }
}

TEST(ListingArgumentTest, LeadingOptionWordsAreDropped) {
    const std::map<std::string, std::string> cases = {
        {"", ""},
        {"-a", ""},
        {"-la", ""},
        {"-l -a", ""},
        {"-la /pub", "/pub"},
        {"-a  sub", "sub"},
        {"-l -a sub/x y", "sub/x y"},
        {"sub", "sub"},
        {"sub -a", "sub -a"},
        {"-la ", ""},
    };
    for (const auto& [argument, path] : cases) {
        EXPECT_EQ(listingPathArgument(argument), path) << '"' << argument << '"';
    }
}

// home/ (RL, list and read only) holds file.txt, .hidden and sub/ (a plain folder) and up/, a
// configured folder of its own (RWDAMLKN); pub/ is the virtual folder "pub" (WL).
class ExtendedListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        fs::create_directories(home + "/sub");
        fs::create_directories(home + "/up");
        fs::create_directories(temp.path() + "pub");
        writeFile(home + "/file.txt", "abc");
        writeFile(home + "/.hidden", "h");
        writeFile(home + "/up/new.bin", "12345");
        writeFile(temp.path() + "pub/p.txt", "p");
        setTime(home + "/file.txt", 1700000000);
        account.name = "bob";
        account.hideHiddenFiles = 0;
        CDirectory homeEntry = rights("RL");
        homeEntry.diskPath = home;
        homeEntry.isHome = 1;
        CDirectory upEntry = rights("RWDAMLKN");
        upEntry.diskPath = home + "/up";
        CDirectory pubEntry = rights("WL");
        pubEntry.diskPath = temp.path() + "pub";
        pubEntry.virtualName = "pub";
        account.directories = {homeEntry, upEntry, pubEntry};
        users.addOrReplaceAccount(account);
    }

    static void setTime(const std::string& path, std::time_t time) {
        const timespec times[2] = {{time, 0}, {time, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // name -> facts of the items at the path.
    std::map<std::string, std::string> factsAt(const std::string& path, bool expectFolder = true) {
        std::vector<ListedItem> items;
        bool isFolder = !expectFolder;
        EXPECT_EQ(listItems(users, "bob", path, items, isFolder), PathResult::Ok) << path;
        EXPECT_EQ(isFolder, expectFolder) << path;
        std::map<std::string, std::string> facts;
        for (const ListedItem& item : items) {
            EXPECT_TRUE(facts.emplace(item.name, formatFacts(item)).second) << item.name;
        }
        return facts;
    }

    TempDir temp;
    std::string home = temp.path() + "home";
    UserDatabase users{temp.path() + "Data/"};
    CUser account;
};

TEST_F(ExtendedListingTest, HomeItemsCarryTheRightsThatGovernEachOfThem) {
    const auto facts = factsAt("/");
    ASSERT_EQ(facts.size(), 5u); // .hidden is shown: the account does not hide it
    EXPECT_EQ(facts.at("file.txt"), "type=file;size=3;modify=20231114221320;perm=r;");
    EXPECT_EQ(facts.at(".hidden").substr(0, 17), "type=file;size=1;");
    // A plain sub-folder has the home folder's rights; up/ has its own, but removing and
    // renaming it are the home folder's (not granted) rights.
    EXPECT_TRUE(facts.at("sub").ends_with(";perm=el;")) << facts.at("sub");
    EXPECT_TRUE(facts.at("up").ends_with(";perm=celmp;")) << facts.at("up");
    // The virtual folder: its own rights, never removable or renamable through its name.
    EXPECT_TRUE(facts.at("pub").starts_with("type=dir;modify=")) << facts.at("pub");
    EXPECT_TRUE(facts.at("pub").ends_with(";perm=cel;")) << facts.at("pub");

    // Inside up/ the files take up/'s rights.
    EXPECT_EQ(factsAt("/up").at("new.bin").substr(0, 17), "type=file;size=5;");
    EXPECT_TRUE(factsAt("/up").at("new.bin").ends_with(";perm=adfrw;"));
    // A file path lists that file alone.
    const auto single = factsAt("/file.txt", false);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_TRUE(single.contains("file.txt"));
}

TEST_F(ExtendedListingTest, HiddenNamesFollowTheAccountOptionAsInTheLongListing) {
    account.hideHiddenFiles = 1;
    users.addOrReplaceAccount(account);
    const auto facts = factsAt("/");
    EXPECT_FALSE(facts.contains(".hidden"));
    EXPECT_EQ(facts.size(), 4u);
    ListedItem item;
    EXPECT_EQ(describeItem(users, "bob", "/.hidden", item), PathResult::NotFound);
    EXPECT_EQ(describeItem(users, "bob", "/file.txt", item), PathResult::Ok);
}

TEST_F(ExtendedListingTest, DescribesOneTargetByItsVirtualPath) {
    struct Case {
        const char* path;
        PathResult result;
        const char* facts; // when Ok
    };
    const Case cases[] = {
        {"/file.txt", PathResult::Ok, "type=file;size=3;modify=20231114221320;perm=r;"},
        {"/", PathResult::Ok, "perm=el;"},      // the home folder: no holder
        {"/up", PathResult::Ok, "perm=celmp;"}, // its holder (home) grants no K or N
        {"/up/new.bin", PathResult::Ok, "perm=adfrw;"},
        {"/pub", PathResult::Ok, "perm=cel;"},
        {"/sub/pub", PathResult::Ok, "perm=cel;"}, // a virtual name works at any depth
        {"/nosuch", PathResult::NotFound, ""},
        {"/sub/nosuch", PathResult::NotFound, ""},
    };
    for (const Case& c : cases) {
        ListedItem item;
        ASSERT_EQ(describeItem(users, "bob", c.path, item), c.result) << c.path;
        if (c.result == PathResult::Ok) {
            EXPECT_EQ(item.name, c.path);
            EXPECT_TRUE(formatFacts(item).ends_with(c.facts))
                << c.path << ": " << formatFacts(item);
        }
    }
}

TEST_F(ExtendedListingTest, FolderWithoutTheListRightIsRefused) {
    account.directories[1] = rights("RWDAMKN"); // up/ without L
    account.directories[1].diskPath = home + "/up";
    users.addOrReplaceAccount(account);
    std::vector<ListedItem> items;
    bool isFolder = false;
    EXPECT_EQ(listItems(users, "bob", "/up", items, isFolder), PathResult::NoPermission);
    ListedItem item;
    EXPECT_EQ(describeItem(users, "bob", "/up/new.bin", item), PathResult::NoPermission);
    EXPECT_EQ(listItems(users, "nobody", "/", items, isFolder), PathResult::NoPermission);
    // In the home listing up/ is still shown, with the rights it has.
    EXPECT_TRUE(factsAt("/").at("up").ends_with(";perm=cmp;"));
}

} // namespace
