/*
 * Keeps the planned tasks in a binary archive file that starts with a fixed header string, and
 * matches them against a local time on each check. load and save go through the shared data-file
 * reader and an atomic writer. dueActions builds date and time texts without leading zeros and
 * compares every task's rule and time with them. runDueTasks dispatches each due action by name
 * through a table of TaskActions member pointers, and the validators accept only forms those texts
 * can take.
 */
#include "config/TaskSchedule.h"

#include "common/ArchiveReader.h"
#include "common/ArchiveWriter.h"
#include "common/AtomicFile.h"
#include "common/StringUtil.h"

#include <array>
#include <charconv>
#include <optional>
#include <utility>

namespace tarvik {

namespace {

// The first string of the file; save writes it, and load hands it to the reader to check.
constexpr std::string_view kHeader = "Tarvik Server Task Data";

// By tm_wday: 0 is Sunday.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

struct NamedAction {
    std::string_view name;
    void (TaskActions::*run)();
};
// Each action name with the TaskActions operation it calls; the names are distinct, so the first
// match found is the only one.
constexpr NamedAction kActions[] = {
    {"Online", &TaskActions::goOnline},
    {"Offline", &TaskActions::goOffline},
    {"Open Server", &TaskActions::openServer},
    {"Close Server", &TaskActions::closeServer},
    {"Offline+Exit", &TaskActions::offlineAndExit},
    {"Log Off", &TaskActions::logOff},
    {"Reboot", &TaskActions::reboot},
    {"Shutdown", &TaskActions::shutDown},
};

// Joins with "-" and no padding, so 8, 5, 0 gives "8-5-0".
std::string threeNumbers(int a, int b, int c) {
    return std::to_string(a) + "-" + std::to_string(b) + "-" + std::to_string(c);
}

// "a-b-c" of three decimal numbers written without leading zeros (a lone "0" is allowed).
std::optional<std::array<int, 3>> parseThreeNumbers(std::string_view text) {
    std::array<int, 3> numbers{};
    const char* position = text.data();
    const char* const end = text.data() + text.size();
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) {
            if (position == end || *position != '-') {
                return std::nullopt;
            }
            ++position;
        }
        // A digit must start each number, so signs are rejected, and a 0 followed by another digit
        // is refused: "0-5-9" passes, while "00-5-9" and "08-0-0" do not.
        if (position == end || *position < '0' || *position > '9' ||
            (*position == '0' && position + 1 != end && position[1] >= '0' && position[1] <= '9')) {
            return std::nullopt;
        }
        // from_chars reports out of range for numbers beyond int, which rejects the text.
        const auto [next, error] = std::from_chars(position, end, numbers[i]);
        if (error != std::errc()) {
            return std::nullopt;
        }
        position = next;
    }
    // Trailing bytes after the third number, as in "1-2-3x", reject the text.
    if (position != end) {
        return std::nullopt;
    }
    return numbers;
}

// month must be 1 to 12, which isValidDateRule checks first; by the Gregorian rule 2000 is a leap
// year and 1900 is not.
int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

} // namespace

bool isTaskActionName(std::string_view action) {
    for (const NamedAction& named : kActions) {
        if (named.name == action) {
            return true;
        }
    }
    return false;
}

// Calls through the member pointer on the given object; the first matching name runs and true
// comes back.
bool runTaskAction(std::string_view action, TaskActions& actions) {
    for (const NamedAction& named : kActions) {
        if (named.name == action) {
            (actions.*named.run)();
            return true;
        }
    }
    return false;
}

// dataFolder must end with a separator, since the file name is appended directly.
TaskSchedule::TaskSchedule(std::string dataFolder) : path_(std::move(dataFolder) + "task.wfd") {}

bool TaskSchedule::load() {
    // The callback clears and refills the list, so the list changes only when the reader gets as
    // far as the records; on a damaged record it reports how many tasks came before it, and those
    // stay in the list.
    lastLoad_ = loadDataFile(path_, kHeader, [this](ArchiveReader& in) {
        tasks_.clear();
        while (!in.atEnd()) {
            CDateTimeAction task;
            if (!task.deserialize(in)) {
                return DataFileLoad::brokenOff(countText(tasks_.size(), "task", "tasks"), in);
            }
            tasks_.push_back(std::move(task));
        }
        return DataFileLoad::whole();
    });
    return lastLoad_.succeeded();
}

// Header first, then each record in list order; only a completed atomic write counts as success.
bool TaskSchedule::save() const {
    ArchiveWriter out;
    out.writeString(kHeader);
    for (const CDateTimeAction& task : tasks_) {
        task.serialize(out);
    }
    return writeFileAtomically(path_, out.bytes()) == AtomicWriteResult::Written;
}

bool TaskSchedule::replaceTasks(const std::vector<CDateTimeAction>& tasks) {
    // The list is replaced in memory even when the save fails.
    tasks_ = tasks;
    return save();
}

void TaskSchedule::runDueTasks(const std::tm& now, TaskActions& actions) const {
    // The due list is taken first: an action may not change the list it is run from.
    for (const std::string& action : dueActions(tasks_, now)) {
        // Names that match no action are skipped silently.
        runTaskAction(action, actions);
    }
}

std::string taskDateText(const std::tm& localTime) {
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted to calendar numbers.
    return threeNumbers(localTime.tm_year + 1900, localTime.tm_mon + 1, localTime.tm_mday);
}

std::string taskTimeText(const std::tm& localTime) {
    return threeNumbers(localTime.tm_hour, localTime.tm_min, localTime.tm_sec);
}

std::vector<std::string> dueActions(const std::vector<CDateTimeAction>& tasks, const std::tm& now) {
    const std::string today = taskDateText(now);
    const std::string time = taskTimeText(now);
    // A weekday number outside 0 to 6 gives an empty name, so only a dated or "Everyday" rule can
    // match.
    const std::string_view weekday = now.tm_wday >= 0 && now.tm_wday < 7
                                         ? kWeekdays[static_cast<std::size_t>(now.tm_wday)]
                                         : std::string_view();
    std::vector<std::string> due;
    for (const CDateTimeAction& task : tasks) {
        // The time of day must match first; then any one of the three date forms is enough.
        if (!equalsIgnoreCase(task.timeOfDay, time)) {
            continue;
        }
        if (equalsIgnoreCase(task.dateRule, today) || equalsIgnoreCase(task.dateRule, "Everyday") ||
            (!weekday.empty() && equalsIgnoreCase(task.dateRule, weekday))) {
            due.push_back(task.action);
        }
    }
    return due;
}

bool isValidDateRule(std::string_view dateRule) {
    if (equalsIgnoreCase(dateRule, "Everyday")) {
        return true;
    }
    for (const std::string_view weekday : kWeekdays) {
        if (equalsIgnoreCase(dateRule, weekday)) {
            return true;
        }
    }
    const auto date = parseThreeNumbers(dateRule);
    if (!date) {
        return false;
    }
    const auto [year, month, day] = *date;
    // Year at least 1, month 1 to 12 and the day within that month, so day 29 of month 2 passes
    // only in leap years.
    return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

bool isValidTimeOfDay(std::string_view timeOfDay) {
    const auto time = parseThreeNumbers(timeOfDay);
    if (!time) {
        return false;
    }
    const auto [hour, minute, second] = *time;
    // Negative parts cannot reach here, since parsing rejects signs.
    return hour <= 23 && minute <= 59 && second <= 59;
}

std::chrono::milliseconds delayToNextTaskCheck(std::chrono::system_clock::time_point now) {
    using std::chrono::milliseconds;
    const auto sinceEpoch =
        std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
    // The millisecond within the current second, kept in 0 to 999 even for times before the epoch.
    const auto intoSecond = ((sinceEpoch % 1000) + 1000) % 1000;
    // The result lies between 501 and 1500 ms: 200 ms into a second gives 1300 ms, which lands 500
    // ms into the next second.
    return milliseconds(1500 - intoSecond);
}

} // namespace tarvik
