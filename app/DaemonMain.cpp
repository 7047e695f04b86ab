// tarvik-serverd: the headless server. Goes on-line at start, echoes every log line to
// standard output, and exits in order on SIGTERM or SIGINT, or when an "Offline+Exit" task runs.

#include "app/AccountAdmin.h"
#include "app/CommandLine.h"
#include "app/ControlChannel.h"
#include "app/ControlClient.h"
#include "app/DaemonSink.h"
#include "app/HostIntegration.h"
#include "app/ProgramFolderLock.h"
#include "app/SystemPowerActions.h"
#include "common/HostAddress.h"
#include "common/LogTimestamp.h"
#include "common/ProgramFolder.h"
#include "engine/ControllerHost.h"
#include "logging/LogSink.h"
#include "logging/LogWriter.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarvik;

namespace {

// Lines echoed to standard output wait in a queue of at most this many; a terminal or pipe that
// does not keep up loses the lines beyond it (the log file keeps them) instead of holding up the
// server.
constexpr std::size_t kEchoQueueLines = 10000;

void echoLines(const std::deque<std::string>& lines) {
    for (const std::string& text : lines) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
}

std::string droppedEchoText(std::size_t dropped) {
    return logTimestamp() + " " + std::to_string(dropped) +
           " log lines were not echoed: standard output did not keep up (the log file has them).";
}

// Raises the soft descriptor limit to the hard one: every connection costs a few descriptors,
// and the common soft limit of 1,024 would cap the server at a few hundred of them.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int runServer(const std::string& folder) {
    raiseDescriptorLimit();
    // The main thread waits for a stop signal; the controller runs on the host's thread. The
    // stop signals are blocked from here on in every thread (all are started later and inherit
    // the mask) and taken by the main thread with sigwait, also when one came during start-up.
    // SIGUSR2 is how an "Offline+Exit" task wakes the main thread.
    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGTERM);
    sigaddset(&stopSet, SIGINT);
    sigaddset(&stopSet, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
    std::atomic<bool> exitTask{false};
    ControllerHost host(folder);
    LogWriter echo(echoLines, kEchoQueueLines, droppedEchoText);
    LogSink log(host.controller().settings());
    log.setScreenObserver([&echo](MessageKind, const std::string& text) { echo.push(text); });
    DaemonSink sink(log, host.controller().settings());
    SystemPowerActions power(
        [&log](MessageKind kind, const std::string& text) { log.logMessage(kind, text); });
    // Administration of the running server from the command line ("ctl ..." and the account
    // commands); lives on the controller thread and is closed before the ordered exit.
    std::optional<ControlChannel> control;

    // The start-up in one turn of the controller thread, so that no task check runs half-way.
    const bool online =
        host.call([&](ServerController& controller) {
                log.openLogFile(folder, localTimeNow());
                log.logMessage(MessageKind::System,
                               logTimestamp() + " Tarvik Server started in " + folder +
                                   (StartedAtBoot() ? " (started with the system)." : "."));
                // A TLS key that cannot be made is logged when it is known.
                controller.attachSink(&sink);
                controller.setDisplayAddress(primaryIpv4Address());
                controller.setPowerActions(&power);
                // An "Offline+Exit" task ends the daemon in the same order as a
                // stop signal.
                controller.setExitHandler([&log, &exitTask, server = &controller] {
                    log.logMessage(MessageKind::System,
                                   logTimestamp() + " Tarvik Server stopping (Offline+Exit task).");
                    server->stopServer();
                    exitTask = true;
                    ::kill(::getpid(), SIGUSR2);
                });
                controller.logLoadProblems();
                control.emplace(controller, folder);
                if (!control->open()) {
                    log.logMessage(MessageKind::Error, logTimestamp() + " " + control->errorText());
                    control.reset();
                }
                return controller.startServer();
            })
            .get();

    int status = 0;
    if (online) {
        for (;;) {
            int signal = 0;
            if (::sigwait(&stopSet, &signal) != 0 || (signal == SIGUSR2 && !exitTask)) {
                continue;
            }
            if (signal != SIGUSR2) {
                log.logMessage(MessageKind::System, logTimestamp() + " Tarvik Server stopping (" +
                                                        (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                                                        ").");
                host.call([](ServerController& controller) { controller.stopServer(); }).wait();
            }
            break;
        }
    } else {
        status = 1;
    }
    host.call([&](ServerController& controller) {
            control.reset();
            controller.setExitHandler({});
            controller.setPowerActions(nullptr);
        })
        .wait();

    // Off-line, the connection threads joined, then statistics, users and IP masks saved.
    if (!host.shutdown(std::chrono::seconds(10))) {
        log.logMessage(MessageKind::Error,
                       logTimestamp() + " Some connections did not end in time.");
    }
    log.logMessage(MessageKind::System, logTimestamp() + " Tarvik Server stopped.");
    return status;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);

    const CommandLine commandLine =
        parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (commandLine.showHelp) {
        std::cout << usageText("tarvik-serverd") << AccountAdmin::usageText("tarvik-serverd");
        return 0;
    }
    if (!commandLine.error.empty()) {
        std::cerr << "tarvik-serverd: " << commandLine.error << "\n" << usageText("tarvik-serverd");
        return 2;
    }
    if (commandLine.home) {
        makeFolders(*commandLine.home);
        setProgramFolder(*commandLine.home);
    }
    setStartedAtBoot(commandLine.startedAtBoot);

    const std::string folder = programFolder();
    makeFolders(folder + "Data");
    if (!commandLine.command.empty()) {
        if (commandLine.command.front() == "ctl") {
            return runControlCommand(folder,
                                     {commandLine.command.begin() + 1, commandLine.command.end()},
                                     std::cout, std::cerr);
        }
        if (commandLine.command.front() == "autorun") {
            return runAutoRunCommand(folder,
                                     {commandLine.command.begin() + 1, commandLine.command.end()},
                                     std::cout, std::cerr);
        }
        return AccountAdmin(folder).run(commandLine.command, std::cout, std::cerr);
    }
    // A settings file that cannot be used stops the server before anything is written or a
    // port is bound: serving on the defaults could drop TLS. With "MultiInstance" 0 a second
    // server of the same folder ends at once as well. Without a settings file the default (1)
    // applies; reading a file that exists writes it only to correct it.
    SingleInstanceLock instanceLock(folder);
    bool singleInstance = false;
    if (::access((folder + "TarvikServer.xml").c_str(), F_OK) == 0) {
        SettingsStore settings(folder);
        if (!settings.fileError().empty()) {
            std::cerr << "tarvik-serverd: " << settings.fileError() << ".\n"
                      << kUnusableSettingsText << "\n";
            return kUnusableSettingsStatus;
        }
        singleInstance = settings.getNumber(SettingKey::MultiInstance) == 0;
    }
    if (singleInstance && instanceLock.tryAcquire() == SingleInstanceLock::Result::AlreadyHeld) {
        std::cerr << kAnotherInstanceText << "\n";
        return kAnotherInstanceStatus;
    }
    // The console and the daemon never serve the same program folder at once.
    if (ProgramFolderLock(folder, ProgramFolderLock::kConsoleLock).tryLockExclusive() ==
        ProgramFolderLock::Result::Busy) {
        std::cerr << "tarvik-serverd: a Tarvik Server console (tarvik-server) is running on "
                  << folder << "; stop it before starting the daemon.\n";
        return kAnotherInstanceStatus;
    }
    // Held until the process ends, so that administration commands leave the data files alone.
    ProgramFolderLock serverLock(folder);
    if (serverLock.lockShared() != ProgramFolderLock::Result::Locked) {
        std::cerr << "tarvik-serverd: " << serverLock.errorText() << "\n";
    }
    return runServer(folder);
}
