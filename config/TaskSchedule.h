#pragma once

#include "common/DataFileLoad.h"
#include "config/CDateTimeAction.h"
#include "config/TaskActions.h"

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// The planned tasks of the server, kept in "task.wfd" in the data folder: an ordered list of
// date, time of day and action. The controller owns one and checks it once per second; the
// list, the check and the actions belong to the controller thread. An administration command
// may use an instance of its own on the file.
class TaskSchedule {
public:
    // dataFolder ends with "/"; the file is dataFolder + "task.wfd".
    explicit TaskSchedule(std::string dataFolder);

    // Reads the file. A missing or unreadable file leaves the list as it is; so does a foreign
    // header. Otherwise the list is emptied and filled with the records up to the end of the
    // file or up to the first damaged record (the records before it stay). False when the file
    // exists but has a foreign header or a damaged record, or cannot be read; lastLoad() says
    // which.
    bool load();
    // How the last load went.
    const DataFileLoad& lastLoad() const { return lastLoad_; }
    // Writes the header and every record atomically. False when the file could not be written;
    // the controller ignores it.
    bool save() const;

    std::vector<CDateTimeAction> copyTasks() const { return tasks_; }
    // Replaces the list with copies of tasks, in order, then saves; the save's result.
    bool replaceTasks(const std::vector<CDateTimeAction>& tasks);

    // Runs the actions due at now (local time), one after another in list order.
    void runDueTasks(const std::tm& now, TaskActions& actions) const;

    const std::string& filePath() const { return path_; }

private:
    std::string path_;
    std::vector<CDateTimeAction> tasks_;
    DataFileLoad lastLoad_;
};

// The actions of the tasks due at now (local time), in list order; a task is due when its time
// of day is now's "hour-minute-second" and its date rule is now's "year-month-day",
// "Everyday" or now's weekday name. Texts compare ignoring case and without any
// normalisation: "08-00-00" never equals "8-0-0". The actions come back as written.
std::vector<std::string> dueActions(const std::vector<CDateTimeAction>& tasks, const std::tm& now);

// The texts the check compares with: "year-month-day" and "hour-minute-second" of a local
// time, without leading zeros.
std::string taskDateText(const std::tm& localTime);
std::string taskTimeText(const std::tm& localTime);

// Whether a task with this date rule or time of day can ever be due (the forms above, with
// numbers in range and without leading zeros; weekday names and "Everyday" in any case).
bool isValidDateRule(std::string_view dateRule);
bool isValidTimeOfDay(std::string_view timeOfDay);

// The wait from now until the next check: until the middle of the next wall-clock second.
// A timer that simply waited 1000 ms would drift and now and then skip a second (a task due in
// it would not run) or check one twice; aimed so, every second is checked once unless a check
// comes more than half a second late.
std::chrono::milliseconds delayToNextTaskCheck(std::chrono::system_clock::time_point now);

} // namespace tarvik
