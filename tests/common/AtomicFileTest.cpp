#include "common/AtomicFile.h"

#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarvik;
using namespace tarvik::test;

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir.file("data.wfd");
    writeFile(path, "old content that is longer");
    ASSERT_EQ(writeFileAtomically(path, std::string("new\0bytes", 9)), AtomicWriteResult::Written);
    EXPECT_EQ(readFile(path), std::string("new\0bytes", 9));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, MissingFolderCannotBeOpened) {
    TempDir dir;
    EXPECT_EQ(writeFileAtomically(dir.file("missing/data.wfd"), "x"),
              AtomicWriteResult::CannotOpen);
}

TEST(AtomicFile, KeepsThePermissionsOfTheReplacedFile) {
    TempDir dir;
    const std::string path = dir.file("settings.xml");
    writeFile(path, "a");
    ::chmod(path.c_str(), 0600);
    ASSERT_EQ(writeFileAtomically(path, "b"), AtomicWriteResult::Written);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicFile, ReadWholeFile) {
    TempDir dir;
    EXPECT_FALSE(readWholeFile(dir.file("none")).has_value());
    EXPECT_FALSE(readWholeFile(dir.path()).has_value());
    writeFile(dir.file("f"), std::string(200000, 'z'));
    auto content = readWholeFile(dir.file("f"));
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->size(), 200000u);
}

TEST(AtomicFile, PermissionsFollowThePolicyWhateverTheUmask) {
    struct Case {
        FilePermissions permissions;
        int existingMode; // -1: no file before
        unsigned expected;
    };
    const Case cases[] = {
        {FilePermissions::OwnerOnly, -1, 0600},
        {FilePermissions::OwnerOnly, 0644, 0600}, // an old world-readable data file is fixed
        {FilePermissions::KeepOrOwnerOnly, -1, 0600},
        {FilePermissions::KeepOrOwnerOnly, 0640, 0640},
        {FilePermissions::KeepOrReadable, -1, 0644},
        {FilePermissions::KeepOrReadable, 0600, 0600},
    };
    const mode_t oldMask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.permissions)) + " " +
                     std::to_string(c.existingMode));
        TempDir dir;
        const std::string path = dir.file("file");
        if (c.existingMode >= 0) {
            writeFile(path, "old");
            ::chmod(path.c_str(), static_cast<mode_t>(c.existingMode));
        }
        ASSERT_EQ(writeFileAtomically(path, "new", c.permissions), AtomicWriteResult::Written);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.expected);
        EXPECT_EQ(readFile(path), "new");
    }
    ::umask(oldMask);
}
