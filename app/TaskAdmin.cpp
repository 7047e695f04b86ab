/*
 * Handles the setting and task commands of the administration command line. runSetting finds a
 * setting by its stored key name, checks that numeric settings get a whole number, and prints the
 * line that the edit target returns for the change. runTask lists, adds or removes entries of the
 * task schedule in the Data folder. Listing reads the file without a lock. Adding and removing
 * check their arguments first, then take the program-folder lock, reload the schedule, edit a copy
 * of the list and write the whole list back.
 */
#include "app/TaskAdmin.h"

#include "app/AccountAdmin.h"
#include "app/AdminSupport.h"
#include "app/EditTarget.h"
#include "config/SettingKey.h"
#include "config/SettingsStore.h"
#include "config/TaskSchedule.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarvik::admin {

namespace {

// Passed to holdAdminLock as the reason given when the program-folder lock cannot be taken.
const char* const kServerRunningTasks =
    "A server is running on this program folder; stop it before editing the task schedule (it "
    "reads task.wfd only when it starts).";

// Tries key ids 1 through kSettingKeyCount in turn and compares each key's stored name exactly, so
// letter case matters; a name that matches none gives nullopt.
std::optional<SettingKey> findSettingKey(std::string_view name) {
    for (int id = 1; id <= kSettingKeyCount; ++id) {
        const auto key = static_cast<SettingKey>(id);
        if (name == SettingsStore::keyName(key)) {
            return key;
        }
    }
    return std::nullopt;
}

} // namespace

void runSetting(EditTarget& target, const std::vector<std::string>& args, std::ostream& out) {
    requireArgumentCount(args, 2, 2, "setting NAME VALUE");
    const std::string& name = args[0];
    const std::string& value = args[1];
    const std::optional<SettingKey> key = findSettingKey(name);
    if (!key) {
        refuse("unknown setting \"" + name + "\"");
    }
    // Stays 0 for settings that are not numeric; the raw value text goes to changeSetting in
    // either case.
    std::int32_t number = 0;
    if (SettingsStore::isNumericKey(*key)) {
        const std::optional<std::int32_t> parsed = parseNumber(value);
        if (!parsed) {
            refuse("the setting \"" + name + "\" takes a whole number, not \"" + value + "\"");
        }
        number = *parsed;
    }
    // Prints whatever line changeSetting returns for the change.
    out << target.changeSetting(*key, number, value) << "\n";
}

void runTask(const std::string& folder, std::string_view programName,
             const std::vector<std::string>& words, std::ostream& out) {
    if (words.empty()) {
        usageError("task needs an action");
    }
    const std::string& action = words.front();
    const std::vector<std::string> args(words.begin() + 1, words.end());
    // The folder is joined without a separator, so it must already end in '/'.
    const std::string dataFolder = folder + "Data/";
    // Numbers tasks from 1, as list prints them, e.g. "task 2: Everyday 8-5-0 Online".
    const auto describe = [](std::size_t index, const CDateTimeAction& task) {
        return "task " + std::to_string(index) + ": " + task.dateRule + " " + task.timeOfDay + " " +
               task.action;
    };

    if (action == "list") {
        requireArgumentCount(args, 0, 0, "task list");
        // Reading needs no lock: the file is always replaced whole.
        TaskSchedule schedule(dataFolder);
        if (!schedule.load()) {
            refuse(schedule.filePath() + " is damaged");
        }
        // Pre-increment makes the first task 1, the number that task remove expects.
        std::size_t index = 0;
        for (const CDateTimeAction& task : schedule.copyTasks()) {
            out << ++index << '\t' << task.dateRule << '\t' << task.timeOfDay << '\t' << task.action
                << '\n';
        }
        return;
    }

    std::optional<CDateTimeAction> added;
    std::size_t removeIndex = 0;
    if (action == "add") {
        // The upper bound follows the argument count once there are at least three, so any count
        // of 3 or more passes; with fewer, the bound is 3 and the check fails.
        requireArgumentCount(args, 3, args.size() < 3 ? 3 : args.size(),
                             "task add DATE TIME ACTION");
        // The action may come as one argument or as its words ("Close Server").
        CDateTimeAction task{args[0], args[1], args[2]};
        for (std::size_t i = 3; i < args.size(); ++i) {
            task.action += " " + args[i];
        }
        // A task the check can never match would wait for ever without a word.
        if (!isValidDateRule(task.dateRule)) {
            refuse("\"" + task.dateRule +
                   "\" is not a date: use Everyday, a weekday name or YEAR-MONTH-DAY without "
                   "leading zeros, e.g. 2004-5-7");
        }
        if (!isValidTimeOfDay(task.timeOfDay)) {
            refuse("\"" + task.timeOfDay +
                   "\" is not a time of day: use HOUR-MINUTE-SECOND without leading zeros, "
                   "e.g. 8-5-0");
        }
        if (!isTaskActionName(task.action)) {
            refuse("unknown action \"" + task.action +
                   "\" (use Online, Offline, Open Server, Close Server, Offline+Exit, Log Off, "
                   "Reboot or Shutdown, in this letter case)");
        }
        added = std::move(task);
    } else if (action == "remove") {
        requireArgumentCount(args, 1, 1, "task remove INDEX");
        // Only 0, negative or unparsable numbers are refused here; an index above the task count
        // is refused later, after the schedule is loaded under the lock.
        const std::optional<std::int32_t> number = parseNumber(args[0]);
        if (!number || *number < 1) {
            refuse("no such task: " + args[0] + " (task list shows the numbers)");
        }
        removeIndex = static_cast<std::size_t>(*number);
    } else if (action == "--help" || action == "-h" || action == "help") {
        out << AccountAdmin::usageText(programName);
        return;
    } else {
        usageError("unknown task action: " + action);
    }

    // The lock is taken only after the arguments are checked, so a bad command is refused before
    // the folder is touched.
    ProgramFolderLock lock(folder);
    holdAdminLock(lock, kServerRunningTasks);
    requireWritableFolder(dataFolder);
    TaskSchedule schedule(dataFolder);
    // Reloading under the lock makes the edit apply to the file as it is now, not as it was at
    // list time.
    if (!schedule.load()) {
        refuse(schedule.filePath() + " is damaged; nothing was changed");
    }
    std::vector<CDateTimeAction> tasks = schedule.copyTasks();
    std::string done;
    if (added) {
        tasks.push_back(*added);
        // The new task is last, so its number is the new size: with 3 tasks it becomes task 4.
        done = "Added " + describe(tasks.size(), *added) + ".";
    } else {
        // removeIndex counts from 1, so removeIndex - 1 is the vector position; for example, 3
        // with only 2 tasks is refused.
        if (removeIndex > tasks.size()) {
            refuse("no such task: " + args[0] + " (task list shows the numbers)");
        }
        // The text is built before the erase, while the task is still at that position.
        done = "Removed " + describe(removeIndex, tasks[removeIndex - 1]) + ".";
        tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(removeIndex - 1));
    }
    // The whole list is written back; if this fails, the "done" line is never printed.
    if (!schedule.replaceTasks(tasks)) {
        refuse("cannot write " + schedule.filePath());
    }
    out << done << "\n";
}

} // namespace tarvik::admin
