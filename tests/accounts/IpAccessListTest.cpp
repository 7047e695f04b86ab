/*
 * Tests IpAccessList, which keeps an ordered list of address masks, each marked allow or refuse,
 * both in memory and in ipmask.wfd in its data folder. The tests build the expected file bytes by
 * hand with i32 and str. They check that replacing, adding or editing masks rewrites the file to
 * exactly those bytes, and that loading reads them back or reports a missing, foreign or damaged
 * file through lastLoad. Other tests check which addresses the masks refuse, and that additions
 * from several threads leave the file equal to memory.
 */
#include "accounts/IpAccessList.h"

#include "tests/support/TempDir.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;

namespace {

// Encodes v as four bytes, lowest first, which is the form the file uses for the entry count and
// for each refuse flag. For example, i32(1) gives the bytes 1, 0, 0, 0.
std::string i32(std::uint32_t v) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
    return out;
}

// A string shorter than 255 bytes: one length byte, then the text.
std::string str(const std::string& text) {
    return static_cast<char>(text.size()) + text;
}

// Has the same form as str("Tarvik Server Security Data"): the escape is the length byte 27 of the
// 27-character text, so kHeader is 28 bytes long.
const std::string kHeader = "\x1B"
                            "Tarvik Server Security Data";

// Flattens the entries into text such as " refuse 10.* allow 192.168.*" for failure messages.
std::string describe(const std::vector<MaskEntry>& entries) {
    std::string text;
    for (const MaskEntry& entry : entries) {
        text += (entry.refuses() ? " refuse " : " allow ") + entry.mask;
    }
    return text;
}

// copyIpMasks fills a vector passed by reference; wrapping it lets a test compare the list in one
// expression.
std::vector<MaskEntry> entriesOf(const IpAccessList& list) {
    std::vector<MaskEntry> entries;
    list.copyIpMasks(entries);
    return entries;
}

// Each test gets a fresh temporary folder; list reads and writes ipmask.wfd there, and path names
// that file.
struct IpAccessListFile : ::testing::Test {
    TempDir dir;
    std::string path = dir.file("ipmask.wfd");
    IpAccessList list{dir.path()};
};

} // namespace

TEST_F(IpAccessListFile, SavesTheSpecifiedBytesAndLoadsThemBack) {
    // The expected bytes below show Refuse stored as 1 and Allow as 0. The flag 7 is neither, and
    // it is kept as 7 unchanged.
    const std::vector<MaskEntry> entries{{"218.123.13.*", RefuseFlag::Refuse},
                                         {"192.168.*", RefuseFlag::Allow},
                                         {"10.0.0.?", static_cast<RefuseFlag>(7)}};
    // The layout is the header, the entry count, then for each entry a length-prefixed mask
    // followed by its four-byte flag, in list order.
    const std::string stored = kHeader + i32(3) + str("218.123.13.*") + i32(1) + str("192.168.*") +
                               i32(0) + str("10.0.0.?") + i32(7);
    ASSERT_TRUE(list.replaceIpMasks(entries));
    EXPECT_EQ(readFile(path), stored);

    // Writing the expected bytes again means the load reads the hand-built form, not only what
    // replaceIpMasks produced.
    writeFile(path, stored);
    IpAccessList loaded(dir.path());
    EXPECT_TRUE(loaded.loadIpMasks());
    EXPECT_EQ(entriesOf(loaded), entries);
    // Removing the file first shows that saveIpMasks writes the whole file from memory.
    std::remove(path.c_str());
    ASSERT_TRUE(loaded.saveIpMasks());
    EXPECT_EQ(readFile(path), stored);

    // An empty list still writes the header and a count of 0.
    ASSERT_TRUE(list.replaceIpMasks({}));
    EXPECT_EQ(readFile(path), kHeader + i32(0));
}

TEST_F(IpAccessListFile, MissingOrForeignFileLoadsNothing) {
    ASSERT_TRUE(list.replaceIpMasks({{"10.*", RefuseFlag::Refuse}}));
    std::remove(path.c_str());
    // A missing file is not an error: the load gives true with no entries, and the state Missing
    // marks it.
    EXPECT_TRUE(list.loadIpMasks());
    EXPECT_EQ(list.lastLoad().state, DataFileLoad::State::Missing);
    EXPECT_TRUE(entriesOf(list).empty());

    // A foreign file loads nothing too, but gives false: no edit writes over it unawares.
    const std::string body = i32(1) + str("10.*") + i32(1);
    // The three headers differ from kHeader by letter case, by their text, and by being empty,
    // which is a single zero length byte.
    for (const std::string& header :
         {str("tarvik Server Security Data"), str("Tarvik Server Users Data"), str("")}) {
        writeFile(path, header + body);
        EXPECT_FALSE(list.loadIpMasks()) << header;
        EXPECT_EQ(list.lastLoad().state, DataFileLoad::State::Foreign) << header;
        EXPECT_TRUE(entriesOf(list).empty()) << header;
    }
}

TEST_F(IpAccessListFile, DamagedFileKeepsTheEntriesReadBeforeTheDamage) {
    const std::string whole = kHeader + i32(3) + str("10.0.0.*") + i32(1) + str("172.16.*") +
                              i32(0) + str("1.2.3.4") + i32(1);
    // Cut inside the second mask: the first entry stays.
    const std::size_t cut = kHeader.size() + 4 + str("10.0.0.*").size() + 4 + 3;
    writeFile(path, whole.substr(0, cut));
    EXPECT_FALSE(list.loadIpMasks());
    EXPECT_EQ(entriesOf(list), (std::vector<MaskEntry>{{"10.0.0.*", RefuseFlag::Refuse}}));
    EXPECT_EQ(list.lastLoad().state, DataFileLoad::State::Damaged);
    EXPECT_EQ(list.lastLoad().detail.rfind("1 entry read, the data breaks off at byte ", 0), 0u)
        << list.lastLoad().detail;

    // Cut inside the last refuse field.
    writeFile(path, whole.substr(0, whole.size() - 2));
    // Cutting two bytes off the end leaves the third flag incomplete, so only the first two
    // entries survive.
    EXPECT_FALSE(list.loadIpMasks());
    EXPECT_EQ(entriesOf(list), (std::vector<MaskEntry>{{"10.0.0.*", RefuseFlag::Refuse},
                                                       {"172.16.*", RefuseFlag::Allow}}));

    // A count the remaining bytes cannot hold, and a negative one, read nothing.
    for (const std::uint32_t count : {1000000u, 0xFFFFFFFFu}) {
        // A million entries cannot fit in the few bytes that remain, and 0xFFFFFFFF read as a
        // signed count is -1. Both must yield no entries at all rather than a partial read.
        writeFile(path, kHeader + i32(count) + str("10.*") + i32(1));
        EXPECT_FALSE(list.loadIpMasks()) << count;
        EXPECT_TRUE(entriesOf(list).empty()) << count;
    }
    writeFile(path, kHeader.substr(0, 10));
    // Only 10 header bytes are present, so the load is expected to fail with nothing read.
    EXPECT_FALSE(list.loadIpMasks());
    EXPECT_TRUE(entriesOf(list).empty());

    // Bytes after the last entry: all entries load, and the file counts as damaged.
    writeFile(path, whole + "?");
    // The detail counts the entries read and the trailing bytes; here the one trailing byte is the
    // '?' after the third flag.
    EXPECT_FALSE(list.loadIpMasks());
    EXPECT_EQ(entriesOf(list).size(), 3u);
    EXPECT_EQ(list.lastLoad().detail, "3 entries read, then 1 byte after the end of the data");
}

TEST_F(IpAccessListFile, MissingDataFolderIsSkippedSilently) {
    // The folder under this path does not exist. The replacement still succeeds and updates
    // memory, and no file is created.
    IpAccessList nowhere(dir.path() + "missing/");
    EXPECT_TRUE(nowhere.replaceIpMasks({{"10.*", RefuseFlag::Refuse}}));
    EXPECT_EQ(entriesOf(nowhere), (std::vector<MaskEntry>{{"10.*", RefuseFlag::Refuse}}));
    EXPECT_FALSE(fileExists(dir.path() + "missing/ipmask.wfd"));
}

TEST_F(IpAccessListFile, AddIpMaskRefusesAMaskAlreadyListedInAnyLetterCase) {
    // fe80::1 shows that masks are not limited to dotted IPv4 text.
    EXPECT_EQ(list.addIpMask("fe80::1", RefuseFlag::Refuse), IpAccessList::AddResult::Added);
    EXPECT_EQ(list.addIpMask("10.0.0.*", RefuseFlag::Allow), IpAccessList::AddResult::Added);
    const std::string stored =
        kHeader + i32(2) + str("fe80::1") + i32(1) + str("10.0.0.*") + i32(0);
    EXPECT_EQ(readFile(path), stored);

    // The duplicate check ignores letter case, and a different flag does not make a mask new.
    // Neither the list nor the file changes.
    EXPECT_EQ(list.addIpMask("FE80::1", RefuseFlag::Allow), IpAccessList::AddResult::AlreadyListed);
    EXPECT_EQ(list.addIpMask("10.0.0.*", RefuseFlag::Refuse),
              IpAccessList::AddResult::AlreadyListed);
    EXPECT_EQ(entriesOf(list), (std::vector<MaskEntry>{{"fe80::1", RefuseFlag::Refuse},
                                                       {"10.0.0.*", RefuseFlag::Allow}}));
    EXPECT_EQ(readFile(path), stored);
    // alreadyListedText is static and echoes the mask exactly as it was given.
    EXPECT_EQ(IpAccessList::alreadyListedText("FE80::1"), "FE80::1 is already in blocked list");
    // The list stays usable after the refused additions.
    EXPECT_EQ(list.addIpMask("10.0.0.1", RefuseFlag::Refuse), IpAccessList::AddResult::Added);
}

TEST(IpAccessList, RefusesOnlyWhatTheRefusePassMatches) {
    struct Case {
        std::vector<MaskEntry> entries;
        const char* address;
        bool refused;
    };
    const Case cases[] = {
        {{}, "10.0.0.1", false},
        {{{"*", RefuseFlag::Refuse}, {"192.168.*", RefuseFlag::Allow}}, "192.168.1.20", false},
        {{{"192.168.*", RefuseFlag::Allow}, {"*", RefuseFlag::Refuse}}, "192.168.1.20", false},
        {{{"*", RefuseFlag::Refuse}, {"192.168.*", RefuseFlag::Allow}}, "10.0.0.1", true},
        {{{"192.168.*", RefuseFlag::Allow}, {"*", RefuseFlag::Refuse}}, "10.0.0.1", true},
        {{{"218.123.13.??", RefuseFlag::Refuse}}, "218.123.13.14", true},
        {{{"218.123.13.??", RefuseFlag::Refuse}}, "218.123.13.1", false},
        {{{"218.123.13.??", RefuseFlag::Refuse}}, "218.123.13.140", false},
        {{{"10.0.0.1", RefuseFlag::Refuse}}, "10.0.0.10", false},
        {{{"192.168.*", RefuseFlag::Allow}}, "10.0.0.1", false}, // no decision is not a refusal
        {{{"(", RefuseFlag::Refuse}}, "(", false},
    };
    TempDir dir;
    IpAccessList list(dir.path());
    for (const Case& c : cases) {
        // Each case replaces the whole list, so earlier cases leave nothing behind.
        list.replaceIpMasks(c.entries);
        EXPECT_EQ(list.isAddressRefused(c.address), c.refused)
            << c.address << " against" << describe(c.entries);
    }
}

// Entries added from several threads at once all reach memory and the file, in the same order.
TEST(IpAccessListSave, ConcurrentAdditionsLeaveTheFileAsMemory) {
    TempDir dir;
    IpAccessList list(dir.path());
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // Masks are unique per thread t and step i, for example 10.2.7.*, so no addition is
        // refused as already listed. Even steps use addIpMask and odd steps use editIpMasks.
        writers.emplace_back([&list, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string mask = "10." + std::to_string(t) + "." + std::to_string(i) + ".*";
                if (i % 2 == 0) {
                    list.addIpMask(mask, RefuseFlag::Refuse);
                } else {
                    list.editIpMasks([&](std::vector<MaskEntry>& entries) {
                        entries.push_back(MaskEntry{mask, RefuseFlag::Allow});
                    });
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    // A second list loading the same file shows what the last save wrote. It must hold all 100
    // entries (4 threads by 25) in the in-memory order.
    IpAccessList reread(dir.path());
    ASSERT_TRUE(reread.loadIpMasks());
    std::vector<MaskEntry> inMemory, inFile;
    list.copyIpMasks(inMemory);
    reread.copyIpMasks(inFile);
    EXPECT_EQ(inMemory.size(), 100u);
    EXPECT_EQ(inFile, inMemory);
}
