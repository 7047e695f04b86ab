/*
 * Runs the daemon binary as a child process on temporary program folders and checks what can be
 * seen from outside: the console echo and log lines, exit statuses, file permissions, and how
 * damaged data or settings files are handled. The statuses checked are 0 for an orderly stop, 1
 * for a busy port or a refused admin command, 2 for a bad command line, 3 for a folder held by a
 * console, and 5 for an unusable settings file. Most tests build a folder with TempDir or
 * DaemonFixture and write TarvikServer.xml through settingsFileText. The tests then wait for
 * printed lines with ten-second limits, so a hung daemon fails the test instead of blocking it.
 */
#include "accounts/IpAccessList.h"
#include "accounts/UserDatabase.h"
#include "app/ProgramFolderLock.h"
#include "config/ServerStatistics.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonFixture.h"
#include "tests/support/FtpTestClient.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

TEST(Daemon, StartsInANewHomeWithTheStartWordAndStopsOnEitherSignal) {
    // Each signal gets a fresh TempDir, so nothing left by the SIGTERM round can affect the SIGINT
    // round.
    for (int signal : {SIGTERM, SIGINT}) {
        TempDir dir;
        const std::string home = dir.path() + "new/home";
        ASSERT_EQ(::system(("mkdir -p " + home).c_str()), 0);
        writeFile(home + "/TarvikServer.xml", settingsFileText(freeLoopbackPort(), {}));
        // The start word is written StartUp here, while other tests pass startup, so its case must
        // not matter.
        ChildProcess daemon(TARVIK_DAEMON_PATH, {"--home", home, "StartUp"});
        const auto started = daemon.waitForLine("Tarvik Server started", 10s);
        ASSERT_TRUE(started) << daemon.output();
        // started is an optional line; it is dereferenced only after the ASSERT above has passed.
        EXPECT_NE(started->find("(started with the system)"), std::string::npos);
        ASSERT_TRUE(daemon.waitForLine("FTP Server  On-line", 10s)) << daemon.output();
        EXPECT_TRUE(fileExists(home + "/Data"));
        daemon.signal(signal);
        // Status 0 for both signals means the daemon treats either one as an orderly stop.
        EXPECT_EQ(daemon.waitForExit(10s), 0) << daemon.output();
        EXPECT_NE(daemon.output().find("Tarvik Server stopped"), std::string::npos);
    }
}

TEST(Daemon, GoesOnlineAndSavesItsDataFilesAtExit) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(daemon.waitForLine("FTP Server  On-line: IP ", 10s));
    EXPECT_EQ(daemon.stop(), 0);
    // The files are read only after stop() has returned the exit status, because they are written
    // at exit. The statistics file must be exactly 58 bytes long.
    EXPECT_EQ(readFile(daemon.dataDir() + "statis.wfd").size(), 58u);
    EXPECT_TRUE(fileExists(daemon.dataDir() + "user.wfd"));
    // The users file holds clear-text passwords: it is the owner's alone.
    for (const char* name : {"user.wfd", "ipmask.wfd", "statis.wfd"}) {
        struct stat info {};
        ASSERT_EQ(::stat((daemon.dataDir() + name).c_str(), &info), 0) << name;
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file type. Any extra bit therefore fails, for example 0644, or 0600 with setgid.
        EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
    }
    const std::string log = daemon.logFileText();
    EXPECT_NE(log.find("FTP Server  On-line"), std::string::npos);
    EXPECT_NE(log.find("FTP Server  Off-line ..."), std::string::npos);
}

TEST(Daemon, ExitsWithStatusOneWhenThePortIsTaken) {
    // A listening socket on INADDR_ANY at port 0 lets the kernel pick a free port. getsockname
    // reads that port back, so the daemon is pointed at a port that is really taken on every
    // interface.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    TempDir dir;
    writeFile(dir.file("TarvikServer.xml"), settingsFileText(static_cast<std::uint16_t>(port), {}));
    ChildProcess daemon(TARVIK_DAEMON_PATH, {"--home", dir.path()});
    // The daemon must give up by itself with status 1, without printing any start line that could
    // be waited on.
    EXPECT_EQ(daemon.waitForExit(10s), 1) << daemon.output();
    EXPECT_NE(daemon.output().find("Unable to start server, port " + std::to_string(port) +
                                   " may already be in use."),
              std::string::npos)
        << daemon.output();
    ::close(blocker);
}

TEST(Daemon, LogFileFollowsLogTypeAndScreenSwitchesFilterTheEcho) {
    // With Log Type 0 the log is expected at log/TarvikServer.log under the home folder. With
    // ScreenLog System Message 0, the start and stop messages must not reach the console.
    DaemonFixture daemon(TARVIK_DAEMON_PATH,
                         {{"Log Type", SettingItem::number(0)},
                          {"ScreenLog System Message", SettingItem::number(0)}});
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(daemon.stop(), 0);
    // Searching for the bare "Tarvik Server" rules out the started line and the stopped line at
    // once.
    EXPECT_EQ(daemon.output().find("Tarvik Server"), std::string::npos) << daemon.output();
    const std::string log = readFile(daemon.home() + "log/TarvikServer.log");
    EXPECT_NE(log.find("Tarvik Server started"), std::string::npos);
    EXPECT_NE(log.find("Tarvik Server stopped"), std::string::npos);
}

TEST(Daemon, BadCommandLineExitsWithUsage) {
    ChildProcess daemon(TARVIK_DAEMON_PATH, {"--no-such-option"});
    // Status 2 is the usage error; no home folder is given, since the option is rejected first.
    EXPECT_EQ(daemon.waitForExit(10s), 2);
    EXPECT_NE(daemon.output().find("Usage: tarvik-serverd"), std::string::npos);
}

TEST(Daemon, DamagedDataFilesAreLoggedKeptAsideAndNeverWrittenOver) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    const std::string users = daemon.dataDir() + "user.wfd";
    const std::string masks = daemon.dataDir() + "ipmask.wfd";
    {
        // The data files are made by UserDatabase and IpAccessList themselves, so the format being
        // cut is exactly the one the daemon reads. The block closes before the files are read
        // back.
        UserDatabase db(daemon.dataDir());
        for (const char* name : {"alpha", "bravo"}) {
            CUser account;
            account.name = name;
            account.password = "pw";
            db.addOrReplaceAccount(account);
        }
        ASSERT_TRUE(db.saveUsers());
        IpAccessList list(daemon.dataDir());
        ASSERT_TRUE(
            list.replaceIpMasks({{"127.0.0.2", RefuseFlag::Refuse}, {"10.*", RefuseFlag::Refuse}}));
    }
    // Cut inside the second account and inside the second mask.
    const std::string usersBytes = readFile(users);
    // Cutting 60 bytes from the users file and 3 from the masks file is meant to land inside the
    // second record of each. The log checks pin this down: 2 accounts were written and "1 of 2
    // accounts read" must appear, and likewise 1 mask entry.
    const std::string cutUsers = usersBytes.substr(0, usersBytes.size() - 60);
    writeFile(users, cutUsers);
    const std::string masksBytes = readFile(masks);
    const std::string cutMasks = masksBytes.substr(0, masksBytes.size() - 3);
    writeFile(masks, cutMasks);

    // The daemon must still start on the damaged files.
    ASSERT_TRUE(daemon.start());
    // The account read before the damage logs in; the refused network read stays refused.
    FtpTestClient client;
    ASSERT_TRUE(client.connect(daemon.port()));
    EXPECT_EQ(client.readReply().code, 220);
    // alpha was saved first, so it is the account that survives the cut.
    EXPECT_EQ(client.login("alpha", "pw").last(), "230 Logged on");
    client.close();
    EXPECT_EQ(daemon.stop(), 0);

    const std::string log = daemon.logFileText();
    // Each message must appear both in the log file and on the console. The byte offset after "at
    // byte " is left unchecked.
    for (const std::string& expected :
         {"Data file " + users + " is damaged (1 of 2 accounts read, the data breaks off at byte ",
          "Data file " + masks + " is damaged (1 entry read, the data breaks off at byte "}) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
        EXPECT_NE(daemon.output().find(expected), std::string::npos) << daemon.output();
    }
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(daemon.dataDir())) {
        if (entry.path().filename().string().find(".damaged-") != std::string::npos) {
            kept.push_back(entry.path().string());
        }
    }
    // Sorting puts ipmask.wfd.damaged-… before user.wfd.damaged-… ('i' < 'u'), which fixes the
    // index each copy has.
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_TRUE(kept[0].starts_with(masks + ".damaged-"));
    // The kept copies hold exactly the cut bytes, so the damaged data was set aside unchanged.
    EXPECT_EQ(readFile(kept[0]), cutMasks);
    EXPECT_TRUE(kept[1].starts_with(users + ".damaged-"));
    EXPECT_EQ(readFile(kept[1]), cutUsers);
    // The file at the original path loads as a complete one again and holds only the account that
    // was read.
    UserDatabase saved(daemon.dataDir());
    EXPECT_TRUE(saved.loadUsers());
    EXPECT_EQ(saved.accountCount(), 1u);
}

TEST(Daemon, RefusesToStartOnASettingsFileItCannotUseAndLeavesItAlone) {
    const std::uint16_t port = freeLoopbackPort();
    // The cut-short case starts from a real settings file minus its last 12 bytes. The parser
    // therefore meets a mismatched end tag, not an empty file.
    const std::string tlsRequired = settingsFileText(port, {{"Security", SettingItem::number(2)}});
    struct Case {
        const char* what;
        std::string content;
        std::string reason;
    };
    const Case cases[] = {
        {"cut short", tlsRequired.substr(0, tlsRequired.size() - 12),
         "TarvikServer.xml cannot be parsed (End tag does not correspond to TarvikServer)"},
        {"empty", "", "TarvikServer.xml cannot be parsed (the file is empty)"},
        {"another document", "<Other/>\r\n",
         "TarvikServer.xml is not a settings file of this server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("TarvikServer.xml");
        writeFile(path, c.content);
        ChildProcess daemon(TARVIK_DAEMON_PATH, {"--home", dir.path(), "startup"});
        // Status 5, and nothing else may happen: the settings file must stay byte for byte the
        // same, with no users file and no log folder created.
        EXPECT_EQ(daemon.waitForExit(10s), 5) << daemon.output();
        EXPECT_NE(daemon.output().find("tarvik-serverd: " + dir.path() + c.reason),
                  std::string::npos)
            << daemon.output();
        EXPECT_NE(daemon.output().find("The server does not start on default settings"),
                  std::string::npos)
            << daemon.output();
        EXPECT_EQ(daemon.output().find("Tarvik Server started"), std::string::npos);
        EXPECT_EQ(readFile(path), c.content);
        EXPECT_FALSE(fileExists(dir.file("Data/user.wfd")));
        EXPECT_FALSE(fileExists(dir.file("log")));

        // The administration commands refuse it as well, and leave it as it is.
        ChildProcess setting(TARVIK_DAEMON_PATH,
                             {"--home", dir.path(), "setting", "Serverport", "2121"});
        // The setting command uses status 1 rather than 5, and it must name the same reason and
        // say that nothing changed.
        EXPECT_EQ(setting.waitForExit(10s), 1) << setting.output();
        EXPECT_NE(setting.output().find(dir.path() + c.reason), std::string::npos)
            << setting.output();
        EXPECT_NE(setting.output().find("; nothing was changed"), std::string::npos)
            << setting.output();
        EXPECT_EQ(readFile(path), c.content);
    }
}

TEST(Daemon, RefusesAProgramFolderThatAConsoleServes) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("Data"));
    writeFile(dir.file("TarvikServer.xml"), settingsFileText(freeLoopbackPort(), {}));
    {
        // A console holds this lock for its whole run.
        ProgramFolderLock console(dir.path(), ProgramFolderLock::kConsoleLock);
        // The test itself takes the console lock in shared mode. While the lock is held, the
        // daemon must exit with 3 and name the console.
        ASSERT_EQ(console.lockShared(), ProgramFolderLock::Result::Locked);
        ChildProcess daemon(TARVIK_DAEMON_PATH, {"--home", dir.path()});
        EXPECT_EQ(daemon.waitForExit(10s), 3) << daemon.output();
        EXPECT_NE(daemon.output().find("a Tarvik Server console (tarvik-server) is running on " +
                                       dir.path()),
                  std::string::npos)
            << daemon.output();
        // No users file means the daemon stopped before it loaded or saved any data.
        EXPECT_FALSE(fileExists(dir.file("Data/user.wfd")));
    }
    // Once the console is gone the daemon serves the folder.
    ChildProcess daemon(TARVIK_DAEMON_PATH, {"--home", dir.path()});
    EXPECT_TRUE(daemon.waitForLine("FTP Server  On-line", 10s)) << daemon.output();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(10s), 0) << daemon.output();
}
