// The task schedule's side of the controller: the once-a-second check and the actions it runs.

#include "common/LogTimestamp.h"
#include "engine/ServerController.h"

namespace tarvik {

namespace {

// Turns each task action into a controller or power call. A fresh object is made for every
// runTasks call, and without power actions the log-off, reboot and shutdown actions do nothing.
class ControllerTaskActions final : public TaskActions {
public:
    ControllerTaskActions(ServerController& controller, PowerActions* power,
                          std::function<void()> exitHandler)
        : controller_(controller), power_(power), exitHandler_(std::move(exitHandler)) {}

    void goOnline() override { controller_.startServer(); }
    void goOffline() override { controller_.stopServer(); }
    void openServer() override { controller_.openServer(); }
    void closeServer() override { controller_.closeServer(); }
    // The task checks stop before the exit handler runs, so no later check can start another task
    // during the exit.
    void offlineAndExit() override {
        controller_.stopServer();
        controller_.stopTaskChecks();
        if (exitHandler_) {
            exitHandler_();
        }
    }
    void logOff() override {
        if (power_) {
            power_->logOff();
        }
    }
    void reboot() override {
        if (power_) {
            power_->reboot();
        }
    }
    void shutDown() override {
        if (power_) {
            power_->shutDown();
        }
    }

private:
    ServerController& controller_;
    PowerActions* power_;
    std::function<void()> exitHandler_;
};

} // namespace

void ServerController::runTasks(const std::tm& now) {
    assertControllerThread();
    ControllerTaskActions actions(*this, powerActions_, exitHandler_);
    tasks_.runDueTasks(now, actions);
}

bool ServerController::replaceTasks(const std::vector<CDateTimeAction>& tasks) {
    assertControllerThread();
    return tasks_.replaceTasks(tasks);
}

// The flag is set as well as the cancel, because a wait that has already completed still runs its
// handler, and that handler checks the flag.
void ServerController::stopTaskChecks() {
    assertControllerThread();
    taskChecksStopped_ = true;
    taskTimer_.cancel();
}

void ServerController::startTaskTimer() {
    if (taskChecksStopped_) {
        return;
    }
    taskTimer_.expires_after(delayToNextTaskCheck(std::chrono::system_clock::now()));
    taskTimer_.async_wait([this](const boost::system::error_code& error) {
        if (error || taskChecksStopped_) {
            return;
        }
        // Tasks run before the timer is armed again, and the next delay is computed from the clock
        // after they ran; checks go on until stopTaskChecks.
        runTasks(localTimeNow());
        startTaskTimer();
    });
}

} // namespace tarvik
