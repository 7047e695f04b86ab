#include "config/ServerStatistics.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonFixture.h"
#include "tests/support/FtpTestClient.h"
#include "tests/support/TempDir.h"

#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tarvik::test;
using namespace std::chrono_literals;

TEST(Daemon, StartsInANewHomeWithTheStartWordAndStopsOnEitherSignal) {
    for (int signal : {SIGTERM, SIGINT}) {
        TempDir dir;
        const std::string home = dir.path() + "new/home";
        ASSERT_EQ(::system(("mkdir -p " + home).c_str()), 0);
        writeFile(home + "/TarvikServer.xml", settingsFileText(freeLoopbackPort(), {}));
        ChildProcess daemon(TARVIK_DAEMON_PATH, {"--home", home, "StartUp"});
        const auto started = daemon.waitForLine("Tarvik Server started", 10s);
        ASSERT_TRUE(started) << daemon.output();
        EXPECT_NE(started->find("(started with the system)"), std::string::npos);
        ASSERT_TRUE(daemon.waitForLine("FTP Server  On-line", 10s)) << daemon.output();
        EXPECT_TRUE(fileExists(home + "/Data"));
        daemon.signal(signal);
        EXPECT_EQ(daemon.waitForExit(10s), 0) << daemon.output();
        EXPECT_NE(daemon.output().find("Tarvik Server stopped"), std::string::npos);
    }
}

TEST(Daemon, GoesOnlineAndSavesItsDataFilesAtExit) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(daemon.waitForLine("FTP Server  On-line: IP ", 10s));
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(readFile(daemon.dataDir() + "statis.wfd").size(), 58u);
    EXPECT_TRUE(fileExists(daemon.dataDir() + "user.wfd"));
    const std::string log = daemon.logFileText();
    EXPECT_NE(log.find("FTP Server  On-line"), std::string::npos);
    EXPECT_NE(log.find("FTP Server  Off-line ..."), std::string::npos);
}

TEST(Daemon, ExitsWithStatusOneWhenThePortIsTaken) {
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
    EXPECT_EQ(daemon.waitForExit(10s), 1) << daemon.output();
    EXPECT_NE(daemon.output().find("Unable to start server, port " + std::to_string(port) +
                                   " may already be in use."),
              std::string::npos)
        << daemon.output();
    ::close(blocker);
}

TEST(Daemon, LogFileFollowsLogTypeAndScreenSwitchesFilterTheEcho) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH,
                         {{"Log Type", SettingItem::number(0)},
                          {"ScreenLog System Message", SettingItem::number(0)}});
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(daemon.output().find("Tarvik Server"), std::string::npos) << daemon.output();
    const std::string log = readFile(daemon.home() + "log/TarvikServer.log");
    EXPECT_NE(log.find("Tarvik Server started"), std::string::npos);
    EXPECT_NE(log.find("Tarvik Server stopped"), std::string::npos);
}

TEST(Daemon, BadCommandLineExitsWithUsage) {
    ChildProcess daemon(TARVIK_DAEMON_PATH, {"--no-such-option"});
    EXPECT_EQ(daemon.waitForExit(10s), 2);
    EXPECT_NE(daemon.output().find("Usage: tarvik-serverd"), std::string::npos);
}
