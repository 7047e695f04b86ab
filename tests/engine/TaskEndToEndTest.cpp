// End-to-end tests of the task schedule against the daemon: tasks a few seconds ahead of the
// local time close and open the server, and an "Offline+Exit" task ends the daemon in order.

#include "accounts/UserDatabase.h"
#include "config/ServerStatistics.h"
#include "config/TaskSchedule.h"
#include "tests/engine/EndToEndSupport.h"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::system_clock;

// The schedule's rules are written in local time, so each moment is broken down with localtime_r,
// the reentrant form of localtime.
std::tm localTm(Clock::time_point moment) {
    const std::time_t t = Clock::to_time_t(moment);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// The rule texts written by hand: no leading zeros.
std::string dateText(const std::tm& tm) {
    return std::to_string(tm.tm_year + 1900) + "-" + std::to_string(tm.tm_mon + 1) + "-" +
           std::to_string(tm.tm_mday);
}

// The fields are joined by hyphens without padding, so a time of 9:05:07 gives "9-5-7".
std::string timeText(const std::tm& tm) {
    return std::to_string(tm.tm_hour) + "-" + std::to_string(tm.tm_min) + "-" +
           std::to_string(tm.tm_sec);
}

// "HH:MM:SS", as the log line's time stamp shows it.
std::string clockText(const std::tm& tm) {
    // Sixteen bytes hold the eight characters and the terminating zero with room to spare.
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

// C counts tm_wday from Sunday as 0, which matches the order of this table.
std::string lowerWeekday(const std::tm& tm) {
    static const char* const names[] = {"sunday",   "monday", "tuesday", "wednesday",
                                        "thursday", "friday", "saturday"};
    return names[tm.tm_wday];
}

void saveTasks(const DaemonFixture& daemon, const std::vector<CDateTimeAction>& tasks) {
    // The tasks are written into the data directory, so they must be saved before the daemon
    // starts.
    ASSERT_TRUE(TaskSchedule(daemon.dataDir()).replaceTasks(tasks));
}

// Drains the daemon's output until it has ended by itself; its status, or nothing in time.
std::optional<int> waitForOwnExit(DaemonFixture& daemon, std::chrono::milliseconds bound) {
    // Output is drained on every pass, so the daemon's lines are collected while it shuts down.
    // The status is empty if the daemon is still running at the deadline.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (daemon.running() && std::chrono::steady_clock::now() < deadline) {
        daemon.drainOutput();
    }
    return daemon.exitStatus();
}

} // namespace

TEST(ControllerTasks, CloseAndOpenTasksSwitchTheGreetingInTheirSecond) {
    const std::string closedText = "Closed for the night.";
    DaemonFixture daemon(TARVIK_DAEMON_PATH,
                         {{"Server Closed Message", SettingItem::text(closedText)}});
    const Clock::time_point now = Clock::now();
    // Closing three seconds ahead and opening two seconds after that leaves time for one greeted
    // client before the close and one refused client between the two tasks.
    const std::tm closeAt = localTm(now + 3s);
    const std::tm openAt = localTm(now + 5s);
    // A dated task, and a weekday written in lower case.
    saveTasks(daemon, {{dateText(closeAt), timeText(closeAt), "Close Server"},
                       {lowerWeekday(openAt), timeText(openAt), "Open Server"}});
    ASSERT_TRUE(daemon.start());

    {
        FtpTestClient before;
        EXPECT_TRUE(greeted(before, daemon.port()));
    }
    // The client before the close must have been greeted at least a second before the close task
    // is due; otherwise the test stops here.
    ASSERT_LT(Clock::now(), now + 2s) << "the daemon started too late for the check before";

    const auto closed = daemon.waitForLine("FTP Server  closed. No more connection", 5s);
    ASSERT_TRUE(closed) << daemon.output();
    // The log line's time stamp shows the very second the close task was set for.
    EXPECT_NE(closed->find(clockText(closeAt)), std::string::npos) << *closed;
    {
        FtpTestClient refused;
        ASSERT_TRUE(refused.connect(daemon.port()));
        // While closed, a new client gets a single 421 line with the configured text, and then its
        // connection is closed.
        EXPECT_EQ(refused.readReply().lines, std::vector<std::string>{"421 " + closedText});
        EXPECT_TRUE(refused.waitForClose(2s));
    }

    const auto opened = daemon.waitForLine("FTP Server  opened to new connections.", 5s);
    ASSERT_TRUE(opened) << daemon.output();
    // Opening also happens in its own second, and after it a client is greeted again.
    EXPECT_NE(opened->find(clockText(openAt)), std::string::npos) << *opened;
    FtpTestClient after;
    EXPECT_TRUE(greeted(after, daemon.port()));
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(ControllerTasks, OfflineExitTaskEndsTheDaemonInOrderWithStatusZero) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    saveAccounts(daemon, {makeAccount("anna", "pw")});
    const std::tm exitAt = localTm(Clock::now() + 2s);
    // An "Everyday" rule fires at the given time on any date. Two seconds is enough for the client
    // to log in first.
    saveTasks(daemon, {{"Everyday", timeText(exitAt), "Offline+Exit"}});
    // The task file is read before the daemon starts so it can be compared with the file left
    // after the exit.
    const std::string taskFile = readFile(daemon.dataDir() + "task.wfd");
    ASSERT_TRUE(daemon.start());

    FtpTestClient client;
    ASSERT_TRUE(loggedIn(client, daemon.port(), "anna", "pw"));

    // The daemon must end by itself within 6 s. Nothing in this test stops it.
    const std::optional<int> status = waitForOwnExit(daemon, 6s);
    ASSERT_TRUE(status) << "the daemon did not end by itself; its output:\n" << daemon.output();
    EXPECT_EQ(*status, 0) << daemon.output();
    // The logged-in client's connection is closed, with no final bytes sent.
    EXPECT_TRUE(client.waitForClose(2s));
    EXPECT_EQ(client.bytesBeforeClose(), "");

    // Off-line first, then the ordered exit of a stop signal.
    const std::string log = daemon.output();
    const std::size_t offline = log.find("FTP Server  Off-line ...");
    const std::size_t stopping = log.find("Tarvik Server stopping (Offline+Exit task).");
    const std::size_t stopped = log.find("Tarvik Server stopped.");
    ASSERT_NE(offline, std::string::npos) << log;
    ASSERT_NE(stopping, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(offline, stopping);
    EXPECT_LT(stopping, stopped);
    // The Off-line line carries the task's second in its time stamp.
    EXPECT_NE(log.find(clockText(exitAt) + " FTP Server  Off-line ..."), std::string::npos) << log;

    // The data files were saved at the exit.
    ServerStatistics statistics(daemon.dataDir());
    // The statistics saved at exit count the single connection of this run.
    statistics.load();
    EXPECT_EQ(statistics.allRuns().connections, 1u);
    UserDatabase users(daemon.dataDir());
    ASSERT_TRUE(users.loadUsers());
    EXPECT_EQ(users.userEventCount("anna", 6), 1);
    EXPECT_TRUE(fileExists(daemon.dataDir() + "ipmask.wfd"));
    // The exit leaves the task file exactly as it was written before the start.
    EXPECT_EQ(readFile(daemon.dataDir() + "task.wfd"), taskFile);
}
