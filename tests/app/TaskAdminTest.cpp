/*
 * Drives the admin tool's task subcommands against a program folder. Each call is checked three
 * ways: its exit status, a fragment of its output, and then either the tasks stored afterwards or
 * that task.wfd is byte for byte unchanged. The first test runs a fixed sequence of steps on one
 * folder, so each step's expected list and numbering depend on the steps before it. It then
 * damages the file and checks that every subcommand refuses it. The second test starts a daemon on
 * the folder and checks that edits are refused while list still works.
 */
#include "config/TaskSchedule.h"
#include "tests/app/AdminTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

// Reads the schedule back through TaskSchedule rather than comparing raw bytes, so a step is
// judged by the tasks it leaves. A failed load is reported, but the function still returns
// whatever copyTasks holds.
std::vector<CDateTimeAction> storedTasks(const std::string& home) {
    TaskSchedule schedule(home + "Data/");
    EXPECT_TRUE(schedule.load());
    return schedule.copyTasks();
}

} // namespace

// One program folder, one command after the other: exit status, output and the tasks stored
// afterwards. A refused or malformed request leaves the file byte for byte as it was.
TEST(TaskAdmin, CommandsEditTheTaskFileOrRefuseWithoutTouchingIt) {
    TempDir dir;
    const std::string home = dir.path() + "home/";
    using Tasks = std::vector<CDateTimeAction>;
    const CDateTimeAction closeNightly{"Everyday", "23-59-59", "Close Server"};
    const CDateTimeAction mondays{"monday", "8-0-0", "Online"};
    const CDateTimeAction dated{"2004-5-7", "9-0-0", "Offline+Exit"};
    // One command: its arguments, the expected exit status (0 done, 1 refused, 2 malformed), an
    // output fragment and, used only for successful changes, the whole task list afterwards.
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string output; // a fragment of the output ("" for any)
        Tasks after;
    };
    // Order matters because task numbers are positions in the list: after task 2 is removed, the
    // next add becomes task 3, not 4. Refused inputs include dates with leading zeros such as
    // 2004-05-07, 29 February in 2003, weekday abbreviations, times with leading zeros or hour 24,
    // and actions in the wrong case.
    const Step steps[] = {
        {{"task", "list"}, 0, "", {}},
        {{"task", "add", "Everyday", "23-59-59", "Close Server"},
         0,
         "Added task 1: Everyday 23-59-59 Close Server.",
         {closeNightly}},
        // The words of an action may come as separate arguments.
        {{"task", "add", "monday", "8-0-0", "Online"}, 0, "Added task 2:", {closeNightly, mondays}},
        {{"task", "add", "2004-5-7", "9-0-0", "Offline+Exit"},
         0,
         "",
         {closeNightly, mondays, dated}},
        {{"task", "add", "2004-05-07", "9-0-0", "Online"}, 1, "is not a date", {}},
        {{"task", "add", "2003-2-29", "9-0-0", "Online"}, 1, "is not a date", {}},
        {{"task", "add", "Mon", "9-0-0", "Online"}, 1, "is not a date", {}},
        {{"task", "add", "Everyday", "08-00-00", "Online"}, 1, "is not a time of day", {}},
        {{"task", "add", "Everyday", "24-0-0", "Online"}, 1, "is not a time of day", {}},
        {{"task", "add", "Everyday", "8-0-0", "online"}, 1, "unknown action \"online\"", {}},
        {{"task", "add", "Everyday", "8-0-0", "Close", "server"}, 1, "unknown action", {}},
        {{"task", "remove", "4"}, 1, "no such task: 4", {}},
        {{"task", "remove", "0"}, 1, "no such task: 0", {}},
        {{"task", "remove", "two"}, 1, "no such task: two", {}},
        {{"task", "list"},
         0,
         "1\tEveryday\t23-59-59\tClose Server\n2\tmonday\t8-0-0\tOnline\n3\t2004-5-7\t9-0-0\t"
         "Offline+Exit\n",
         {}},
        {{"task", "remove", "2"}, 0, "Removed task 2: monday 8-0-0 Online.", {closeNightly, dated}},
        {{"task", "add", "Saturday", "0-0-0", "Log", "Off"},
         0,
         "Added task 3: Saturday 0-0-0 Log Off.",
         {closeNightly, dated, {"Saturday", "0-0-0", "Log Off"}}},
        // Malformed requests: status 2 and the usage text.
        {{"task"}, 2, "task add DATE TIME ACTION", {}},
        {{"task", "add", "Everyday", "8-0-0"}, 2, "task add DATE TIME ACTION", {}},
        {{"task", "remove"}, 2, "task add DATE TIME ACTION", {}},
        {{"task", "list", "all"}, 2, "task add DATE TIME ACTION", {}},
        {{"task", "move", "1"}, 2, "task add DATE TIME ACTION", {}},
    };

    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::PrintToString(step.args));
        const std::string before = readFile(home + "Data/task.wfd");
        const AdminRun run = runAdmin(home, step.args);
        EXPECT_EQ(run.status, step.status) << run.output;
        EXPECT_NE(run.output.find(step.output), std::string::npos) << run.output;
        // Only a successful add or remove changes the file. The size check keeps the bare "task"
        // step from reading args[1].
        const bool changes = step.status == 0 && step.args.size() > 1 && step.args[1] != "list";
        if (changes) {
            EXPECT_EQ(storedTasks(home), step.after);
        } else {
            // Every other step, list included, must leave the exact bytes, which proves that a
            // refusal never rewrites the file.
            EXPECT_EQ(readFile(home + "Data/task.wfd"), before);
        }
    }

    // A damaged file is reported, listed up to the damage by nobody, and never overwritten.
    const std::string damaged = readFile(home + "Data/task.wfd") + "\x05" + "Onl";
    // The appended bytes are a string length of 5 followed by only three characters, so the last
    // record breaks off.
    writeFile(home + "Data/task.wfd", damaged);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"task", "list"},
          std::vector<std::string>{"task", "add", "Everyday", "1-0-0", "Online"},
          std::vector<std::string>{"task", "remove", "1"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const AdminRun run = runAdmin(home, args);
        // List is refused here as well as add and remove, and the file is compared byte for byte
        // after each command.
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("task.wfd is damaged"), std::string::npos) << run.output;
        EXPECT_EQ(readFile(home + "Data/task.wfd"), damaged);
    }
}

TEST(TaskAdmin, RefusesChangesWhileADaemonRunsOnTheFolder) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    const std::string home = daemon.home();
    // The task is added before the daemon starts, so task.wfd exists and holds one task when the
    // edits below are tried.
    ASSERT_EQ(runAdmin(home, {"task", "add", "Everyday", "3-0-0", "Offline"}).status, 0);
    ASSERT_TRUE(daemon.start());

    const std::string before = readFile(daemon.dataDir() + "task.wfd");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"task", "add", "Everyday", "4-0-0", "Online"},
          std::vector<std::string>{"task", "remove", "1"}}) {
        // Both add and remove must be refused with status 1 while the daemon runs on the folder.
        const AdminRun run = runAdmin(home, args);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("stop it before editing the task schedule"), std::string::npos)
            << run.output;
    }
    EXPECT_EQ(readFile(daemon.dataDir() + "task.wfd"), before);
    // Reading is still allowed while the daemon runs, and it shows the single task added before
    // the start.
    const AdminRun list = runAdmin(home, {"task", "list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.output, "1\tEveryday\t3-0-0\tOffline\n");
    EXPECT_EQ(daemon.stop(), 0);
}
