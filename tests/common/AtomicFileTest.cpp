/*
 * Tests the file helpers. writeFileAtomically replaces a file's content without leaving its
 * temporary behind and sets permissions by a policy, and readWholeFile returns no value for
 * anything it cannot read. removeLeftoverTempFiles deletes only old regular files that match the
 * naming pattern of a save. Each test works in its own TempDir and checks results with stat,
 * access and a directory listing.
 */
#include "common/AtomicFile.h"

#include "tests/support/TempDir.h"

#include <algorithm>
#include <ctime>
#include <fcntl.h>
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
    // The content holds a NUL byte, so the length is passed to the string constructor to keep all
    // nine bytes.
    ASSERT_EQ(writeFileAtomically(path, std::string("new\0bytes", 9)), AtomicWriteResult::Written);
    EXPECT_EQ(readFile(path), std::string("new\0bytes", 9));
    // Only the target file may remain; a temporary left beside it would raise the count to 2.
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
    // The two-argument call keeps the replaced file's mode of 0600 here.
    ASSERT_EQ(writeFileAtomically(path, "b"), AtomicWriteResult::Written);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicFile, ReadWholeFile) {
    TempDir dir;
    EXPECT_FALSE(readWholeFile(dir.file("none")).has_value());
    // A folder yields no value, the same as a missing path.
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
    // OwnerOnly forces 0600 even over an existing 0644 file. The Keep policies keep an existing
    // mode and otherwise use 0600 or 0644.
    const Case cases[] = {
        {FilePermissions::OwnerOnly, -1, 0600},
        {FilePermissions::OwnerOnly, 0644, 0600}, // an old world-readable data file is fixed
        {FilePermissions::KeepOrOwnerOnly, -1, 0600},
        {FilePermissions::KeepOrOwnerOnly, 0640, 0640},
        {FilePermissions::KeepOrReadable, -1, 0644},
        {FilePermissions::KeepOrReadable, 0600, 0600},
    };
    // With umask 022 a new file would normally be 0644, so a 0600 result shows that the policy,
    // not the mask, set the mode. The old mask is put back after the loop.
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

TEST(AtomicFileLeftovers, OnlyOldTemporaryFilesOfSavesAreRemoved) {
    struct Case {
        const char* name;
        bool regularFile;
        int ageSeconds;
        bool removed;
    };
    // A leftover is a regular file named as a file name plus .tmp and exactly six letters or
    // digits, and it must be old. The files aged 60 seconds go, while the one just touched stays.
    const std::vector<Case> cases{
        {"user.wfd.tmpAb12Cd", true, 60, true}, // left by a save that was killed
        {"TarvikServer.xml.tmp000000", true, 60, true},
        {"user.wfd.tmpAb12Cd.bak", true, 60, false}, // a copy someone made
        {"user.wfd.tmpAb12C", true, 60, false},      // five characters: not a save's
        {"user.wfd.tmp-b12Cd", true, 60, false},     // not a letter or digit
        {".tmpAb12Cd", true, 60, false},             // no file name before the mark
        {"notes.tmp", true, 60, false},
        {"user.wfd", true, 60, false},
        {"task.wfd.tmpQwErTy", true, 0, false},  // a save that may be running now
        {"dir.wfd.tmpZzZzZz", false, 60, false}, // a folder of that name
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.path() + c.name;
        if (c.regularFile) {
            writeFile(path, "x");
        } else {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        }
        const std::time_t when = std::time(nullptr) - c.ageSeconds;
        // Sets both access and modification times back by the case's age, so each file looks as
        // old as the case says.
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    const std::vector<std::string> removed = removeLeftoverTempFiles(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + c.name;
        EXPECT_EQ(::access(path.c_str(), F_OK) != 0, c.removed);
        // The returned list names each removed path exactly once and names no kept path.
        EXPECT_EQ(std::count(removed.begin(), removed.end(), path), c.removed ? 1 : 0);
    }
    // A missing folder yields an empty list.
    EXPECT_TRUE(removeLeftoverTempFiles(dir.path() + "missing/").empty());
}
