#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

using namespace tarvik::test;
using namespace std::chrono_literals;

TEST(Daemon, FirstStartWritesTheSkeletonLogsAndStopsOnSignal) {
    for (int signal : {SIGTERM, SIGINT}) {
        TempDir dir;
        const std::string home = dir.path() + "home";
        ChildProcess daemon(TARVIK_DAEMON_PATH, {"--home", home, "StartUp"});
        const auto started = daemon.waitForLine("Tarvik Server started", 10s);
        ASSERT_TRUE(started) << daemon.output();
        EXPECT_NE(started->find("(started with the system)"), std::string::npos);

        EXPECT_EQ(readFile(home + "/TarvikServer.xml"),
                  "<TarvikServer>\r\n<Settings/>\r\n</TarvikServer>\r\n");
        EXPECT_TRUE(fileExists(home + "/Data"));

        daemon.signal(signal);
        EXPECT_EQ(daemon.waitForExit(10s), 0) << daemon.output();
        EXPECT_NE(daemon.output().find("Tarvik Server stopped"), std::string::npos);
    }
}

TEST(Daemon, LogFileFollowsLogTypeAndScreenSwitchesFilterTheEcho) {
    TempDir dir;
    writeFile(dir.file("TarvikServer.xml"),
              "<TarvikServer>\r\n<Settings>\r\n"
              "<Item name=\"Log Type\" type=\"numeric\">0</Item>\r\n"
              "<Item name=\"ScreenLog System Message\" type=\"numeric\">0</Item>\r\n"
              "</Settings>\r\n</TarvikServer>\r\n");
    {
        ChildProcess daemon(TARVIK_DAEMON_PATH, {"--home", dir.path()});
        // The echo is filtered like the screen log, so wait for the file instead.
        for (int i = 0; i < 200 && readFile(dir.file("log/TarvikServer.log")).empty(); ++i) {
            std::this_thread::sleep_for(25ms);
        }
        daemon.signal(SIGTERM);
        ASSERT_EQ(daemon.waitForExit(10s), 0);
        EXPECT_EQ(daemon.output().find("Tarvik Server"), std::string::npos) << daemon.output();
    }
    const std::string log = readFile(dir.file("log/TarvikServer.log"));
    EXPECT_NE(log.find("Tarvik Server started"), std::string::npos);
    EXPECT_NE(log.find("Tarvik Server stopped"), std::string::npos);
}

TEST(Daemon, BadCommandLineExitsWithUsage) {
    ChildProcess daemon(TARVIK_DAEMON_PATH, {"--no-such-option"});
    EXPECT_EQ(daemon.waitForExit(10s), 2);
    EXPECT_NE(daemon.output().find("Usage: tarvik-serverd"), std::string::npos);
}
