#pragma once

#include <string_view>

namespace tarvik {

// What the task schedule can make happen. The controller implements it; each operation runs
// on the controller thread, inside the schedule's tick.
class TaskActions {
public:
    virtual ~TaskActions() = default;

    virtual void goOnline() = 0;       // "Online"
    virtual void goOffline() = 0;      // "Offline"
    virtual void openServer() = 0;     // "Open Server"
    virtual void closeServer() = 0;    // "Close Server"
    virtual void offlineAndExit() = 0; // "Offline+Exit"
    virtual void logOff() = 0;         // "Log Off"
    virtual void reboot() = 0;         // "Reboot"
    virtual void shutDown() = 0;       // "Shutdown"
};

// True when action is one of the eight names above, compared exactly (case-sensitive).
bool isTaskActionName(std::string_view action);

// Calls the operation named by action; any other text does nothing and gives false.
bool runTaskAction(std::string_view action, TaskActions& actions);

} // namespace tarvik
