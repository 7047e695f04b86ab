/*
 * Tests how data files are read, checked and set aside. keepFileAside moves a file to a dated name
 * beside it, and readDataFile tells a missing file apart from an unreadable one. loadDataFile
 * checks the string header, then calls a body reader that reports through brokenOff or endOfData.
 * describe turns each result into a sentence, and mustBeKept says whether the file has to be set
 * aside. A fixture sets TZ to UTC so the dated names are fixed.
 */
#include "common/DataFileLoad.h"

#include "common/ArchiveReader.h"
#include "common/ArchiveWriter.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarvik;
using namespace tarvik::test;

namespace {

// 2026-12-12 20:30:15 in UTC.
constexpr std::time_t kNow = 1797107415;

// The tests name dated copies in UTC, whatever the machine's time zone.
struct UtcDataFolder : ::testing::Test {
    // Saves any existing TZ so TearDown can restore it, then switches to UTC; tzset makes the
    // change take effect in this process.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) {
            oldTz = tz;
        }
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (oldTz.empty()) {
            ::unsetenv("TZ");
        } else {
            ::setenv("TZ", oldTz.c_str(), 1);
        }
        ::tzset();
    }

    // Returns only the permission bits, or 0 when stat fails.
    unsigned modeOf(const std::string& path) const {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    }

    std::string oldTz;
    // dir is declared before path, so it is constructed first and already exists when path is
    // built from it.
    TempDir dir;
    std::string path = dir.file("user.wfd");
};

} // namespace

TEST_F(UtcDataFolder, KeptAsideUnderADatedNameReadableByItsOwnerOnly) {
    writeFile(path, "first");
    ::chmod(path.c_str(), 0644);
    // The file is moved, not copied. Its name gains .damaged and the UTC date and time of kNow,
    // and its mode drops from 0644 to 0600.
    const auto first = keepFileAside(path, "damaged", kNow);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, path + ".damaged-20261212-203015");
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(readFile(*first), "first");
    EXPECT_EQ(modeOf(*first), 0600u);

    // Within the same second, the earlier copies are never replaced.
    writeFile(path, "second");
    // In the same second the dated name is already taken, so -2 and then -3 are appended instead
    // of replacing the first copy.
    const auto second = keepFileAside(path, "damaged", kNow);
    writeFile(path, "third");
    const auto third = keepFileAside(path, "damaged", kNow);
    ASSERT_TRUE(second && third);
    EXPECT_EQ(*second, *first + "-2");
    EXPECT_EQ(*third, *first + "-3");
    EXPECT_EQ(readFile(*first), "first");
    EXPECT_EQ(readFile(*second), "second");
    EXPECT_EQ(readFile(*third), "third");

    writeFile(path, "other");
    // One second later, with another reason, the name is fresh and gets no suffix.
    EXPECT_EQ(keepFileAside(path, "foreign", kNow + 1), path + ".foreign-20261212-203016");
}

TEST_F(UtcDataFolder, NothingToKeepAsideIsAFailureWithItsReason) {
    std::string error;
    // With no file present, no dated copy is made and the error text is filled in.
    EXPECT_FALSE(keepFileAside(path, "damaged", kNow, &error).has_value());
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fileExists(path + ".damaged-20261212-203015"));
}

TEST_F(UtcDataFolder, ReadingTellsAMissingFileFromOneThatCannotBeRead) {
    std::string content = "stale";
    // A missing file also clears content, so stale text never passes for data.
    EXPECT_EQ(readDataFile(path, content).state, DataFileLoad::State::Missing);
    EXPECT_TRUE(content.empty());

    writeFile(path, std::string("a\0b", 3));
    EXPECT_EQ(readDataFile(path, content).state, DataFileLoad::State::Whole);
    EXPECT_EQ(content, std::string("a\0b", 3));

    std::filesystem::remove(path);
    // A folder at the path is Unreadable and, unlike Missing, must be kept.
    std::filesystem::create_directory(path);
    const DataFileLoad folder = readDataFile(path, content);
    EXPECT_EQ(folder.state, DataFileLoad::State::Unreadable);
    EXPECT_TRUE(folder.mustBeKept());
    EXPECT_EQ(folder.describe(path), "Data file " + path + " cannot be read (not a regular file)");
}

TEST_F(UtcDataFolder, LoadingChecksTheHeaderBeforeTheBodyIsRead) {
    // Builds a file from a header in archive string form plus raw bytes: "Head" takes 5 bytes, a
    // one-byte length and four characters.
    const auto bytes = [](std::string_view header, std::string_view tail) {
        ArchiveWriter out;
        out.writeString(header);
        return out.bytes() + std::string(tail);
    };
    struct Case {
        const char* what;
        std::optional<std::string> file; // none: no file
        DataFileLoad::State state;
        std::string detail;
        bool bodyRead;
    };
    // Worked offsets: the header ends at byte 5. With tail "12" the file is 7 bytes, so the
    // four-byte read fails at byte 5 of 7. With "12345" the file is 10 bytes, the read ends at 9,
    // and 1 byte is left over. An empty or foreign file is refused before the body reader runs.
    const Case cases[] = {
        {"missing", std::nullopt, DataFileLoad::State::Missing, "", false},
        {"empty", "", DataFileLoad::State::Damaged, "the file is empty", false},
        {"foreign", bytes("Other", "1234"), DataFileLoad::State::Foreign, "its header is \"Other\"",
         false},
        {"whole", bytes("Head", "1234"), DataFileLoad::State::Whole, "", true},
        {"short body", bytes("Head", "12"), DataFileLoad::State::Damaged,
         "nothing read, the data breaks off at byte 5 of 7", true},
        {"bytes after the body", bytes("Head", "12345"), DataFileLoad::State::Damaged,
         "1 number read, then 1 byte after the end of the data", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path);
        if (c.file) {
            writeFile(path, *c.file);
        }
        bool bodyRead = false;
        const DataFileLoad load = loadDataFile(path, "Head", [&](ArchiveReader& in) {
            bodyRead = true;
            std::uint32_t number = 0;
            if (!in.readUInt32(number)) {
                return DataFileLoad::brokenOff("nothing", in);
            }
            EXPECT_EQ(number, 0x34333231u); // the four bytes after the header
            return DataFileLoad::endOfData("1 number", in);
        });
        EXPECT_EQ(load.state, c.state);
        EXPECT_EQ(load.detail, c.detail);
        EXPECT_EQ(bodyRead, c.bodyRead);
        // Only Whole and Missing count as success, so a missing file is not a load error.
        EXPECT_EQ(load.succeeded(),
                  c.state == DataFileLoad::State::Whole || c.state == DataFileLoad::State::Missing);
    }
}

TEST(DataFileLoad, DescriptionsSayWhatWasReadAndWhere) {
    struct Case {
        DataFileLoad load;
        std::string text;
        bool kept;
    };
    // The two numbers are the byte reached and the file size: 40 of 41 leaves one extra byte, and
    // 0 of 0 reads as an empty file. A foreign header shows a newline as ? and is cut to 40
    // characters followed by "...". Only missing and whole files need not be kept.
    const Case cases[] = {
        {DataFileLoad{}, "Data file F is missing", false},
        {DataFileLoad::whole(), "Data file F was read whole", false},
        {DataFileLoad::brokenOff("1 of 2 accounts", 154, 200),
         "Data file F is damaged (1 of 2 accounts read, the data breaks off at byte 154 of 200)",
         true},
        {DataFileLoad::brokenOff("nothing", 0, 0), "Data file F is damaged (the file is empty)",
         true},
        {DataFileLoad::extraBytes("3 entries", 40, 41),
         "Data file F is damaged (3 entries read, then 1 byte after the end of the data)", true},
        {DataFileLoad::foreign("Tarvik Server Users Data\n"),
         "Data file F is not a file of this kind (its header is \"Tarvik Server Users Data?\")",
         true},
        {DataFileLoad::foreign(std::string(50, 'x')),
         "Data file F is not a file of this kind (its header is \"" + std::string(40, 'x') +
             "...\")",
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.load.describe("F"), c.text);
        EXPECT_EQ(c.load.mustBeKept(), c.kept) << c.text;
    }
    // For zero, countText uses the plural and writes the count as "no".
    EXPECT_EQ(countText(0, "account", "accounts"), "no accounts");
    EXPECT_EQ(countText(1, "account", "accounts"), "1 account");
    EXPECT_EQ(countText(2, "account", "accounts"), "2 accounts");
}
