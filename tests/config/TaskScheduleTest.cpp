/*
 * Checks the task schedule: which stored date, time and action rules fall due at a given local
 * moment, how the runner turns action names into TaskActions calls, when the next check should
 * fire, which date and time strings count as valid, and how the list is written to and read back
 * from task.wfd in the schedule's directory. Local times come from moment() and expected file
 * bytes from counted(), so file contents are spelled out byte by byte. replaceTasks sets the list
 * and also rewrites the file, while load rereads that file and reports how it went through
 * lastLoad().
 */
#include "config/TaskSchedule.h"

#include "tests/support/TempDir.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;

namespace {

using Tasks = std::vector<CDateTimeAction>;

// A local time with its weekday filled in as the C library would.
std::tm moment(int year, int month, int day, int hour, int minute, int second) {
    using namespace std::chrono;
    // chrono works out the weekday from the civil date, so callers give only the date and time;
    // the std::tm fields then follow the C library's offsets, with years counted from 1900 and
    // months from zero.
    const year_month_day date{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                              std::chrono::day{unsigned(day)}};
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // c_encoding numbers the days from Sunday as 0 to Saturday as 6, the same range tm_wday uses,
    // so a Friday gives 5.
    tm.tm_wday = static_cast<int>(weekday{sys_days{date}}.c_encoding());
    return tm;
}

// A counted string of fewer than 255 bytes, written out by hand.
std::string counted(const std::string& text) {
    // One byte holds the length and the text follows it, so counted("Online") is a byte of 6
    // followed by the six letters.
    return std::string(1, static_cast<char>(text.size())) + text;
}

// Every task file starts with this counted text, and the file checks below compare against it byte
// for byte.
const std::string kHeader = counted("Tarvik Server Task Data");

// Notes every action it is asked to run.
class RecordingTaskActions final : public TaskActions {
public:
    void goOnline() override { calls.push_back("goOnline"); }
    void goOffline() override { calls.push_back("goOffline"); }
    void openServer() override { calls.push_back("openServer"); }
    void closeServer() override { calls.push_back("closeServer"); }
    void offlineAndExit() override { calls.push_back("offlineAndExit"); }
    void logOff() override { calls.push_back("logOff"); }
    void reboot() override { calls.push_back("reboot"); }
    void shutDown() override { calls.push_back("shutDown"); }

    // Names of the called methods in call order, compared whole against the expected sequence.
    std::vector<std::string> calls;
};

} // namespace

// 2004-5-7 was a Friday, 2004-5-10 a Monday.
TEST(TaskMatching, ATaskIsDueInItsExactSecondOnTheDaysItsRuleNames) {
    // Each case pairs a task list and a moment with the actions that dueActions should return, in
    // list order.
    struct Case {
        const char* what;
        Tasks tasks;
        std::tm now;
        std::vector<std::string> due;
    };
    const Tasks lastSecond = {{"Everyday", "23-59-59", "Close Server"}};
    const Tasks dated = {{"2004-5-7", "9-0-0", "Online"}};
    // The same weekday in three spellings shows that weekday names match whatever their letter
    // case; the cases below show that times, dates and blanks must match the unpadded form
    // exactly.
    const Tasks mondays = {{"Monday", "8-0-0", "Online"},
                           {"MONDAY", "8-0-0", "Offline"},
                           {"monDay", "8-0-0", "Reboot"}};
    const Case cases[] = {
        {"every day, last second", lastSecond, moment(2004, 5, 7, 23, 59, 59), {"Close Server"}},
        {"every day, another day", lastSecond, moment(2031, 12, 31, 23, 59, 59), {"Close Server"}},
        {"every day, a second early", lastSecond, moment(2004, 5, 7, 23, 59, 58), {}},
        {"every day, midnight", lastSecond, moment(2004, 5, 8, 0, 0, 0), {}},
        {"Everyday in other case",
         {{"EVERYDAY", "12-0-0", "Online"}},
         moment(2004, 5, 7, 12, 0, 0),
         {"Online"}},
        {"dated, its second", dated, moment(2004, 5, 7, 9, 0, 0), {"Online"}},
        {"dated, next second", dated, moment(2004, 5, 7, 9, 0, 1), {}},
        {"dated, next day", dated, moment(2004, 5, 8, 9, 0, 0), {}},
        {"dated, next year", dated, moment(2005, 5, 7, 9, 0, 0), {}},
        {"weekday in any case, on a Monday",
         mondays,
         moment(2004, 5, 10, 8, 0, 0),
         {"Online", "Offline", "Reboot"}},
        {"weekday, on a Tuesday", mondays, moment(2004, 5, 11, 8, 0, 0), {}},
        {"weekday, a week later",
         mondays,
         moment(2004, 5, 17, 8, 0, 0),
         {"Online", "Offline", "Reboot"}},
        {"Saturday is weekday 7",
         {{"Saturday", "0-0-0", "Online"}},
         moment(2004, 5, 8, 0, 0, 0),
         {"Online"}},
        {"Sunday is weekday 1",
         {{"Sunday", "0-0-0", "Online"}},
         moment(2004, 5, 9, 0, 0, 0),
         {"Online"}},
        {"leading zeros in the time",
         {{"Everyday", "08-00-00", "Online"}, {"Everyday", "13-05-00", "Online"}},
         moment(2004, 5, 7, 8, 0, 0),
         {}},
        {"leading zeros, the other time",
         {{"Everyday", "13-05-00", "Online"}},
         moment(2004, 5, 7, 13, 5, 0),
         {}},
        {"leading zeros in the date",
         {{"2004-05-07", "9-0-0", "Online"}},
         moment(2004, 5, 7, 9, 0, 0),
         {}},
        {"no normalisation of blanks",
         {{"Everyday ", "9-0-0", "Online"}},
         moment(2004, 5, 7, 9, 0, 0),
         {}},
        // The matching does not look at the action: it comes back as written.
        {"same second, list order",
         {{"Friday", "13-5-0", "Shutdown"},
          {"Everyday", "13-5-1", "Online"},
          {"2004-5-7", "13-5-0", "online"},
          {"Monday", "13-5-0", "Offline"},
          {"Everyday", "13-5-0", "Close Server"}},
         moment(2004, 5, 7, 13, 5, 0),
         {"Shutdown", "online", "Close Server"}},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE attaches the case label to any failure in this pass, so a failing row can
        // be told apart.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dueActions(c.tasks, c.now), c.due);
    }
}

TEST(TaskMatching, TheRunnerCallsTheNamedActionsInListOrderAndIgnoresOthers) {
    TempDir dir;
    TaskSchedule schedule(dir.path());
    Tasks tasks;
    // Thirteen tasks share one second, but only the eight whose action is spelled exactly as the
    // runner expects produce calls; lower case, a trailing blank, an empty action and an unknown
    // name are all skipped.
    for (const char* action :
         {"Shutdown", "online", "Reboot", "Log Off", "Offline+Exit", "Close Server", "Open Server",
          "Offline", "Online", "close server", "Restart", "", "Online "}) {
        tasks.push_back({"Everyday", "7-30-0", action});
    }
    // A known action one second later must not run at 7:30:00.
    tasks.push_back({"Everyday", "7-30-1", "Reboot"});
    ASSERT_TRUE(schedule.replaceTasks(tasks));

    RecordingTaskActions actions;
    schedule.runDueTasks(moment(2004, 5, 7, 7, 30, 0), actions);
    // Calls follow the list order of the recognised actions, not the order in which TaskActions
    // declares its methods.
    EXPECT_EQ(actions.calls,
              (std::vector<std::string>{"shutDown", "reboot", "logOff", "offlineAndExit",
                                        "closeServer", "openServer", "goOffline", "goOnline"}));
    // Running leaves the list as it was.
    EXPECT_EQ(schedule.copyTasks(), tasks);
}

TEST(TaskMatching, TheCheckIsAimedAtTheMiddleOfTheNextSecond) {
    using namespace std::chrono;
    // A whole second on the system clock; only the offsets added to it matter.
    const sys_seconds second{seconds{1'083'920'400}};
    for (int into = 0; into < 1000; into += 37) {
        SCOPED_TRACE(into);
        const system_clock::time_point now = second + milliseconds(into);
        // Example: 37 ms into the second the delay must be 1463 ms, so whatever the offset, the
        // next check lands 500 ms into the following second.
        const system_clock::time_point next = now + delayToNextTaskCheck(now);
        EXPECT_EQ(next, second + milliseconds(1500));
    }
}

TEST(TaskMatching, OnlyRulesThatCanMatchAreValid) {
    // Weekday names are accepted in any letter case, and February 29 is accepted in leap years,
    // including one divisible by 400.
    for (const char* rule : {"Everyday", "everyday", "Sunday", "SATURDAY", "wednesday", "2004-5-7",
                             "2004-12-31", "2004-2-29", "2000-2-29", "1-1-1"}) {
        EXPECT_TRUE(isValidDateRule(rule)) << rule;
    }
    // The rejected rules could never match a moment: padded fields, year zero, days past the
    // month's end, February 29 in a non-leap year including a century year, too few or too many
    // fields, signs, blanks, and an eleven-digit year.
    for (const char* rule :
         {"", "Every day", "Mon", "2004-05-07", "2004-5-07", "02004-5-7", "2003-2-29", "1900-2-29",
          "2004-13-1", "2004-0-1", "2004-4-31", "0-1-1", "2004-5", "2004-5-7-1", "2004-5-7 ",
          "+2004-5-7", "2004--5-7", "99999999999-1-1"}) {
        EXPECT_FALSE(isValidDateRule(rule)) << rule;
    }
    for (const char* time : {"0-0-0", "23-59-59", "13-5-0", "9-0-0"}) {
        EXPECT_TRUE(isValidTimeOfDay(time)) << time;
    }
    // A valid time has three unpadded, dash-separated fields within 0-23, 0-59 and 0-59, with
    // nothing before or after them.
    for (const char* time : {"", "24-0-0", "23-60-0", "23-0-60", "08-00-00", "8-00-0", "8-0",
                             "8-0-0-0", "-1-0-0", "8:0:0", " 8-0-0", "8-0-0x"}) {
        EXPECT_FALSE(isValidTimeOfDay(time)) << time;
    }
}

TEST(TaskSchedule, SavesHeaderAndRecordsInStoredOrderAndLoadsThemBack) {
    TempDir dir;
    const Tasks tasks = {
        {"Everyday", "23-59-59", "Close Server"}, {"2004-5-7", "9-0-0", "Online"}, {"", "", ""}};
    TaskSchedule schedule(dir.path());
    // The file name is appended directly to the directory path the schedule was given.
    EXPECT_EQ(schedule.filePath(), dir.path() + "task.wfd");
    ASSERT_TRUE(schedule.replaceTasks(tasks));
    EXPECT_EQ(schedule.copyTasks(), tasks);

    // Records are stored action first, then date, then time, although CDateTimeAction is built as
    // date, time, action. An empty record is three zero-length fields, hence the three zero bytes.
    const std::string expected = kHeader + counted("Close Server") + counted("Everyday") +
                                 counted("23-59-59") + counted("Online") + counted("2004-5-7") +
                                 counted("9-0-0") + std::string(3, '\0');
    EXPECT_EQ(readFile(dir.file("task.wfd")), expected);

    // A second schedule on the same directory reads the file back, so the bytes alone carry the
    // whole list.
    TaskSchedule loaded(dir.path());
    EXPECT_TRUE(loaded.load());
    EXPECT_EQ(loaded.copyTasks(), tasks);

    // Replacing empties the list first.
    ASSERT_TRUE(schedule.replaceTasks({tasks[1]}));
    // Each replaceTasks rewrites the whole file, so only the one remaining record follows the
    // header.
    EXPECT_EQ(readFile(dir.file("task.wfd")),
              kHeader + counted("Online") + counted("2004-5-7") + counted("9-0-0"));
    ASSERT_TRUE(schedule.replaceTasks({}));
    // An empty list still writes the header.
    EXPECT_EQ(readFile(dir.file("task.wfd")), kHeader);
}

TEST(TaskSchedule, LoadKeepsTheRecordsBeforeDamageAndIgnoresForeignFiles) {
    const CDateTimeAction first{"Monday", "8-0-0", "Online"};
    const CDateTimeAction second{"Everyday", "12-0-0", "Reboot"};
    const std::string firstBytes = counted("Online") + counted("Monday") + counted("8-0-0");
    const std::string secondBytes = counted("Reboot") + counted("Everyday") + counted("12-0-0");
    // These tasks are saved first, so each case shows whether a failed load keeps the old list or
    // replaces it.
    const Tasks before = {{"Sunday", "1-2-3", "Offline"}}; // in the list when load starts

    using State = DataFileLoad::State;
    struct Case {
        const char* what;
        std::string file;
        bool clean;
        Tasks after;
        State state;
    };
    // Damaged files keep the records read before the damage and make load return false, while
    // foreign or headerless files leave the earlier list untouched. In "length beyond the end" the
    // ten bytes hold counted("Reboot") (7 bytes), then a length byte of 8 with only two letters
    // after it.
    const Case cases[] = {
        {"two records", kHeader + firstBytes + secondBytes, true, {first, second}, State::Whole},
        {"only the header", kHeader, true, {}, State::Whole},
        {"record without its time",
         kHeader + firstBytes + counted("Reboot") + counted("Everyday"),
         false,
         {first},
         State::Damaged},
        {"length beyond the end",
         kHeader + firstBytes + secondBytes.substr(0, 10),
         false,
         {first},
         State::Damaged},
        {"one stray byte",
         kHeader + firstBytes + std::string(1, '\x05'),
         false,
         {first},
         State::Damaged},
        {"foreign header", counted("Tarvik Server User Data") + firstBytes, false, before,
         State::Foreign},
        {"header in other case", counted("tarvik server task data") + firstBytes, false, before,
         State::Foreign},
        {"header without its length", "Tarvik Server Task Data" + firstBytes, false, before,
         State::Damaged},
        {"empty file", "", false, before, State::Damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TaskSchedule schedule(dir.path());
        // replaceTasks writes its own file, which writeFile then overwrites with the case's bytes
        // before load reads them.
        ASSERT_TRUE(schedule.replaceTasks(before));
        writeFile(dir.file("task.wfd"), c.file);
        EXPECT_EQ(schedule.load(), c.clean);
        EXPECT_EQ(schedule.copyTasks(), c.after);
        EXPECT_EQ(schedule.lastLoad().state, c.state);
    }

    // With no file at all, load reports success with an empty list and does not create the file.
    TempDir empty;
    TaskSchedule missing(empty.path());
    EXPECT_TRUE(missing.load());
    EXPECT_EQ(missing.copyTasks(), Tasks{});
    EXPECT_FALSE(fileExists(empty.file("task.wfd")));
}
