// The controller's data files at start-up: one that cannot be taken whole is reported and kept
// aside before anything could write over it; the files it writes are its owner's alone.

#include "accounts/IpAccessList.h"
#include "accounts/UserDatabase.h"
#include "config/ServerStatistics.h"
#include "config/TaskSchedule.h"
#include "engine/ServerController.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

using namespace tarvik;
using namespace tarvik::test;

namespace {

// Keeps the log lines the controller reports.
class LogLines : public ControllerSink {
public:
    // Every notification except logMessage is ignored; the tests only count and read the log
    // lines.
    void onServerOnline(const std::string&, int) override {}
    void onPortChanged(const std::string&, int) override {}
    void onServerOffline() override {}
    void onServerOpened() override {}
    void onServerClosed() override {}
    void showLastCommand(ThreadId, const std::string&, int) override {}
    void showDirectory(ThreadId, const std::string&) override {}
    void onUserLoggedIn(ThreadId, const std::string&, const std::string&, int) override {}
    void onConnectionClosed(ThreadId, const std::string&) override {}
    void logMessage(MessageKind kind, const std::string& text) override {
        // lines() copies under the same mutex, so a reader never sees a half-appended vector.
        std::lock_guard lock(mutex_);
        lines_.push_back({kind, text});
    }
    void showServerReceiveRate(std::uint64_t, std::uint64_t, std::uint64_t) override {}
    void showServerSendRate(std::uint64_t, std::uint64_t, std::uint64_t) override {}
    void showConnectionReceiveRate(std::uint64_t, std::uint64_t, ThreadId, std::uint64_t) override {
    }
    void showConnectionSendRate(std::uint64_t, std::uint64_t, ThreadId, std::uint64_t) override {}

    std::vector<std::pair<MessageKind, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<MessageKind, std::string>> lines_;
};

// A program folder with a Data folder, and the controller built on it with its load problems
// logged; the controller saves its files when it goes (or when stop() is called).
struct ServerFolder {
    TempDir dir;
    // data is initialised after dir, in declaration order, so it can use dir.path(). The
    // controller is declared last and so destroyed first: its exit save runs while the sink and
    // the folder still exist.
    std::string data = dir.path() + "Data/";
    boost::asio::io_context io;
    LogLines sink;
    std::unique_ptr<ServerController> controller;

    ServerFolder() { std::filesystem::create_directories(data); }

    // The sink is attached before logLoadProblems, so the problems found while the constructor
    // loaded the files are reported into it.
    void start() {
        controller = std::make_unique<ServerController>(io, dir.path());
        controller->attachSink(&sink);
        controller->logLoadProblems();
    }
    // Resetting runs the controller's destructor and with it the exit save.
    void stop() { controller.reset(); }

    // The copies kept aside for a data file, in name order.
    std::vector<std::string> keptAside(const std::string& name) const {
        // Matches the name plus a dot, so an aside copy counts but the data file itself does not.
        // Sorting makes two calls comparable whatever order the folder lists them in.
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(data)) {
            const std::string file = entry.path().filename().string();
            if (file.starts_with(name + ".")) {
                found.push_back(entry.path().string());
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }
};

// Masking st_mode with 07777 keeps only the permission bits. A failed stat gives 0, which matches
// no expected mode.
unsigned modeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
}

// The bytes of a users file with the named accounts and one global file mask.
std::string usersFileBytes(const std::vector<std::string>& names, bool withMask) {
    // A fresh UserDatabase in a scratch folder yields the exact bytes of a whole file, which the
    // tests cut at computed offsets.
    TempDir scratch;
    UserDatabase users(scratch.path());
    for (const std::string& name : names) {
        CUser account;
        account.name = name;
        account.password = "pw";
        users.addOrReplaceAccount(account);
    }
    if (withMask) {
        users.setFileMasks({{"*.exe", RefuseFlag::Refuse}});
    }
    users.saveUsers();
    return readFile(scratch.file("user.wfd"));
}

// A new instance reads the folder's users file from disk, independent of the controller's copy in
// memory.
std::size_t accountsIn(const std::string& data) {
    UserDatabase users(data);
    users.loadUsers();
    return users.accountCount();
}

} // namespace

TEST(ControllerDataFiles, TruncatedUsersFileIsReportedKeptAsideAndNeverWrittenOver) {
    // The record size is measured on files without the mask, so the mask bytes do not enter the
    // difference.
    const std::string whole = usersFileBytes({"alpha", "bravo"}, true);
    // Header (25) and count (4), then two records of the same size, then the mask list.
    const std::size_t record =
        (usersFileBytes({"alpha", "bravo"}, false).size() - usersFileBytes({}, false).size()) / 2;
    const std::size_t first = 29 + record; // the end of the first account
    struct Case {
        std::string file;
        std::size_t accountsRead;
        std::string read; // what the Error line says was read
    };
    // The cuts fall inside the header, halfway through the first record, exactly after it, 7 bytes
    // into the second record, and 3 bytes short of the end inside the mask list. The last case
    // appends 4 bytes to a whole file. Each message states how far the read got.
    const Case cases[] = {
        {whole.substr(0, 10), 0, "nothing read"},
        {whole.substr(0, 29 + record / 2), 0, "0 of 2 accounts read"},
        {whole.substr(0, first), 1, "1 of 2 accounts read"},
        {whole.substr(0, first + 7), 1, "1 of 2 accounts read"},
        {whole.substr(0, whole.size() - 3), 2, "2 accounts and no file masks read"},
        {whole + "junk", 2, "2 accounts and 1 file mask read, then 4 bytes after the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.size());
        ServerFolder folder;
        const std::string path = folder.data + "user.wfd";
        writeFile(path, c.file);
        folder.start();

        // Exactly one copy is kept, named with the .damaged- prefix, holding the original bytes
        // unchanged with mode 0600.
        const auto aside = folder.keptAside("user.wfd");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(aside[0].starts_with(path + ".damaged-")) << aside[0];
        EXPECT_EQ(readFile(aside[0]), c.file);
        EXPECT_EQ(modeOf(aside[0]), 0600u);
        // What was read is the users file now, and what the server works with.
        EXPECT_EQ(folder.controller->users().accountCount(), c.accountsRead);
        EXPECT_EQ(accountsIn(folder.data), c.accountsRead);

        const auto lines = folder.sink.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, MessageKind::Error);
        const std::string& line = lines[0].second;
        // The Error line names the path and what was read, then where the copy went and that the
        // file read so far was saved back.
        EXPECT_NE(line.find(" Data file " + path + " is damaged (" + c.read), std::string::npos)
            << line;
        EXPECT_NE(line.find("It was moved to " + aside[0] +
                            "; the server goes on with what was "
                            "read, now saved in " +
                            path + "."),
                  std::string::npos)
            << line;

        // The exit save and the next start leave the copy alone.
        folder.stop();
        // The second start finds the rewritten file whole, so it adds no log line and moves
        // nothing; on failure the newest line is printed.
        folder.start();
        EXPECT_TRUE(folder.sink.lines().size() == 1u) << folder.sink.lines().back().second;
        folder.stop();
        EXPECT_EQ(folder.keptAside("user.wfd"), aside);
        EXPECT_EQ(readFile(aside[0]), c.file);
        EXPECT_EQ(accountsIn(folder.data), c.accountsRead);
    }
}

TEST(ControllerDataFiles, DamagedIpMaskFileIsReportedKeptAsideAndNeverWrittenOver) {
    TempDir scratch;
    // Building a three-entry list in scratch yields the bytes of a whole ipmask file to damage.
    IpAccessList built(scratch.path());
    built.replaceIpMasks({{"10.*", RefuseFlag::Refuse},
                          {"192.168.*", RefuseFlag::Allow},
                          {"*", RefuseFlag::Refuse}});
    const std::string whole = readFile(scratch.file("ipmask.wfd"));
    struct Case {
        std::string file;
        std::size_t entriesRead;
        std::string read;
    };
    // The cases are an empty file, a cut with no whole entry, a cut one byte short of the end, and
    // one byte appended to a whole file.
    const Case cases[] = {
        {"", 0, "the file is empty"},
        {whole.substr(0, 28 + 4 + 3), 0, "no entries read"},
        {whole.substr(0, whole.size() - 1), 2, "2 entries read"},
        {whole + "x", 3, "3 entries read, then 1 byte after the end of the data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.size());
        ServerFolder folder;
        const std::string path = folder.data + "ipmask.wfd";
        writeFile(path, c.file);
        folder.start();

        const auto aside = folder.keptAside("ipmask.wfd");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(aside[0].starts_with(path + ".damaged-")) << aside[0];
        std::vector<MaskEntry> entries;
        folder.controller->ipAccess().copyIpMasks(entries);
        EXPECT_EQ(entries.size(), c.entriesRead);
        const auto lines = folder.sink.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, MessageKind::Error);
        EXPECT_NE(lines[0].second.find("Data file " + path + " is damaged (" + c.read),
                  std::string::npos)
            << lines[0].second;

        // Refused networks that were read stay refused after the exit save.
        folder.stop();
        EXPECT_EQ(readFile(aside[0]), c.file);
        // loadIpMasks succeeding shows the saved file is whole, and its entries equal those read
        // from the damaged one.
        IpAccessList saved(folder.data);
        EXPECT_TRUE(saved.loadIpMasks());
        std::vector<MaskEntry> savedEntries;
        saved.copyIpMasks(savedEntries);
        EXPECT_EQ(savedEntries, entries);
    }
}

TEST(ControllerDataFiles, ForeignOrUnreadableFilesAreKeptAsideAndLoadNothing) {
    ServerFolder folder;
    const std::string users = folder.data + "user.wfd";
    // The file's header is not the users file's, and the log line quotes it back.
    const std::string foreign = std::string(1, 24) + "Tarvik Server Users Date" + "rest";
    writeFile(users, foreign);
    // A directory in place of ipmask.wfd cannot be read as a regular file, and it too is moved
    // aside.
    std::filesystem::create_directory(folder.data + "ipmask.wfd");
    folder.start();

    const auto usersAside = folder.keptAside("user.wfd");
    ASSERT_EQ(usersAside.size(), 1u);
    EXPECT_TRUE(usersAside[0].starts_with(users + ".foreign-")) << usersAside[0];
    // A foreign file is moved rather than copied, and nothing is saved in its place at start.
    EXPECT_FALSE(fileExists(users));
    const auto masksAside = folder.keptAside("ipmask.wfd");
    ASSERT_EQ(masksAside.size(), 1u);
    EXPECT_TRUE(masksAside[0].starts_with(folder.data + "ipmask.wfd.unreadable-"));

    const auto lines = folder.sink.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].second.find("Data file " + users +
                                   " is not a file of this kind (its header is \"Tarvik Server "
                                   "Users Date\"). It was moved to " +
                                   usersAside[0] + "; the server goes on without it."),
              std::string::npos)
        << lines[0].second;
    EXPECT_NE(lines[1].second.find(" cannot be read (not a regular file)"), std::string::npos)
        << lines[1].second;

    folder.stop();
    EXPECT_EQ(readFile(usersAside[0]), foreign);
    // After the exit save, the users file holds no accounts, while the aside copy still holds the
    // foreign bytes.
    EXPECT_EQ(accountsIn(folder.data), 0u);
}

TEST(ControllerDataFiles, DamagedStatisticsAndTaskFilesAreKeptAsideWithWhatWasRead) {
    ServerFolder folder;
    TempDir scratch;
    ServerStatistics statistics(scratch.path());
    statistics.loginCounted();
    statistics.loginCounted();
    statistics.save();
    // Two counted logins make the connections counter 2. The cut file still carries that counter,
    // and the controller reads it back.
    const std::string statisticsBytes = readFile(scratch.file("statis.wfd")).substr(0, 45);
    writeFile(folder.data + "statis.wfd", statisticsBytes);
    TaskSchedule tasks(scratch.path());
    tasks.replaceTasks({{"Everyday", "8-0-0", "Online"}, {"Monday", "9-0-0", "Offline"}});
    const std::string taskBytes = readFile(scratch.file("task.wfd"));
    // Dropping the last two bytes damages the second task, so only the first is read.
    writeFile(folder.data + "task.wfd", taskBytes.substr(0, taskBytes.size() - 2));
    folder.start();

    EXPECT_EQ(folder.controller->statistics().allRuns().connections, 2u);
    EXPECT_EQ(folder.controller->tasks().copyTasks().size(), 1u);
    const auto lines = folder.sink.lines();
    // Two lines, with the task file reported before the statistics file.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].second.find("task.wfd is damaged (1 task read"), std::string::npos)
        << lines[0].second;
    EXPECT_NE(lines[1].second.find("statis.wfd is damaged (3 of 7 counters read"),
              std::string::npos)
        << lines[1].second;
    ASSERT_EQ(folder.keptAside("task.wfd").size(), 1u);
    ASSERT_EQ(folder.keptAside("statis.wfd").size(), 1u);
    EXPECT_EQ(readFile(folder.keptAside("statis.wfd")[0]), statisticsBytes);
    // The task that was read is in the task file again, ready for the next start.
    TaskSchedule reread(folder.data);
    EXPECT_TRUE(reread.load());
    EXPECT_EQ(reread.copyTasks().size(), 1u);
}

TEST(ControllerDataFiles, WholeOrMissingFilesAreNeitherReportedNorMoved) {
    ServerFolder folder;
    // Only a whole users file is present. Across two starts, neither it nor any missing file is
    // reported or moved aside.
    writeFile(folder.data + "user.wfd", usersFileBytes({"alpha"}, true));
    folder.start();
    folder.stop();
    folder.start();
    EXPECT_TRUE(folder.sink.lines().empty());
    EXPECT_EQ(folder.controller->users().accountCount(), 1u);
    for (const char* name : {"user.wfd", "ipmask.wfd", "statis.wfd", "task.wfd"}) {
        EXPECT_TRUE(folder.keptAside(name).empty()) << name;
    }
}

TEST(ControllerDataFiles, DataFilesAreTheOwnersAloneAndTheSettingsFileKeepsItsMode) {
    ServerFolder folder;
    // Files of an older version, readable by everyone.
    writeFile(folder.data + "user.wfd", usersFileBytes({"alpha"}, false));
    writeFile(folder.dir.file("TarvikServer.xml"),
              "<TarvikServer>\r\n<Settings/>\r\n</TarvikServer>\r\n");
    // 0644 makes both files readable by everyone, so the checks after the saves show user.wfd
    // narrowed to 0600 while the settings file keeps 0644.
    for (const std::string& path :
         {folder.data + "user.wfd", folder.dir.file("TarvikServer.xml")}) {
        ::chmod(path.c_str(), 0644);
    }
    folder.start();
    // A task and a setting are changed so the exit save writes both the task file and the settings
    // file.
    folder.controller->replaceTasks({{"Everyday", "8-0-0", "Online"}});
    folder.controller->settings().setNumber(SettingKey::Serverport, 2121);
    folder.stop();

    for (const char* name : {"user.wfd", "ipmask.wfd", "statis.wfd", "task.wfd"}) {
        EXPECT_EQ(modeOf(folder.data + name), 0600u) << name;
    }
    EXPECT_EQ(modeOf(folder.dir.file("TarvikServer.xml")), 0644u);
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(folder.data)) {
        // No file whose name contains .tmp may remain in Data after the saves.
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }

    // A settings file the server creates is its owner's alone as well.
    ServerFolder fresh;
    // With no settings file present, the exit save creates one, and the check below expects mode
    // 0600.
    fresh.start();
    fresh.stop();
    EXPECT_EQ(modeOf(fresh.dir.file("TarvikServer.xml")), 0600u);
}
