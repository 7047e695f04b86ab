#include "app/SystemPowerActions.h"

#include "common/LogTimestamp.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarvik {

bool SystemPowerActions::disabledByEnvironment() {
    const char* value = std::getenv("TARVIK_NO_POWER_ACTIONS");
    return value != nullptr && std::string_view(value) == "1";
}

void SystemPowerActions::logOff() {
    const char* session = std::getenv("XDG_SESSION_ID");
    if (session != nullptr && *session != '\0') {
        run("Log Off", {"loginctl", "terminate-session", session});
    } else {
        run("Log Off", {"loginctl", "terminate-user", std::to_string(::getuid())});
    }
}

void SystemPowerActions::reboot() {
    run("Reboot", {"systemctl", "reboot"});
}

void SystemPowerActions::shutDown() {
    run("Shutdown", {"systemctl", "poweroff"});
}

void SystemPowerActions::run(std::string_view name, const std::vector<std::string>& command) {
    if (disabledByEnvironment()) {
        if (log_) {
            log_(MessageKind::System, logTimestamp() + " Power action " + std::string(name) +
                                          " skipped (TARVIK_NO_POWER_ACTIONS=1).");
        }
        return;
    }
    // Everything the child needs is prepared before the fork: between fork and exec only
    // async-signal-safe calls are made.
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);

    // The daemon's threads run with the stop signals blocked; the command gets a clean mask.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return;
    }
    if (pid == 0) {
        ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
        ::close_range(3, ~0U, 0); // sockets and data files stay with the server
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // Reaped aside, so that the controller thread does not wait for the command.
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread: the child stays a zombie until the process ends.
    }
}

} // namespace tarvik
