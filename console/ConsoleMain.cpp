// tarvik-server: the administration console. Start-up order: command line and program folder,
// settings and the single-instance hand-over, the data files (with the controller), the log
// file, the main window, on-line when asked, the tip of the day.

#include "app/CommandLine.h"
#include "app/ControlClient.h"
#include "app/HostIntegration.h"
#include "app/ProgramFolderLock.h"
#include "app/SystemPowerActions.h"
#include "common/HostAddress.h"
#include "common/LogTimestamp.h"
#include "common/ProgramFolder.h"
#include "config/SettingsStore.h"
#include "console/ConsoleController.h"
#include "console/ConsoleSink.h"
#include "console/MainWindow.h"
#include "console/SingleInstance.h"
#include "logging/LogSink.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarvik;

namespace {

// A refusal before the window exists: on standard error, and in a box where a screen is.
int refuse(const std::string& text, int status) {
    std::cerr << "tarvik-server: " << text << "\n";
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        QMessageBox::critical(nullptr, QStringLiteral("Tarvik Server"), toQString(text));
    }
    return status;
}

// SIGTERM and SIGINT end the console in order (off-line, files saved): the handler only
// writes a byte that the event loop reads.
int signalPipe[2] = {-1, -1};

void onStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarvik Server"));
    QApplication::setQuitOnLastWindowClosed(false); // the tray keeps the console alive

    std::vector<std::string> args;
    for (const QString& arg : QApplication::arguments().mid(1)) {
        args.push_back(arg.toStdString());
    }
    const CommandLine commandLine = parseCommandLine(args);
    if (commandLine.showHelp) {
        std::cout << usageText("tarvik-server");
        return 0;
    }
    if (!commandLine.error.empty() || !commandLine.command.empty()) {
        std::cerr << "tarvik-server: "
                  << (commandLine.error.empty()
                          ? "administration commands are run with tarvik-serverd"
                          : commandLine.error)
                  << "\n"
                  << usageText("tarvik-server");
        return 2;
    }
    if (commandLine.home) {
        makeFolders(*commandLine.home);
        setProgramFolder(*commandLine.home);
    }
    setStartedAtBoot(commandLine.startedAtBoot);
    const std::string folder = programFolder();

    // The settings decide the hand-over before any data file is read. Without a settings
    // file the default (several instances) applies; reading one that exists writes nothing.
    const bool singleInstance = ::access((folder + "TarvikServer.xml").c_str(), F_OK) == 0 &&
                                SettingsStore(folder).getNumber(SettingKey::MultiInstance) == 0;
    if (singleInstance && InstanceServer::askToShow(toQString(folder))) {
        return 0;
    }

    makeFolders(folder + "Data");
    // A settings file that cannot be used stops the console before anything is written:
    // serving on the defaults could drop the TLS the file asks for.
    if (::access((folder + "TarvikServer.xml").c_str(), F_OK) == 0) {
        const std::string error = SettingsStore(folder).fileError();
        if (!error.empty()) {
            return refuse(error + ". " + std::string(kUnusableSettingsText),
                          kUnusableSettingsStatus);
        }
    }
    // Held for the whole run: a daemon started later on this folder refuses to run.
    ProgramFolderLock consoleLock(folder, ProgramFolderLock::kConsoleLock);
    consoleLock.lockShared();
    // The daemon and the console never serve the same program folder at once.
    const ControlResponse::Status daemon = sendControlRequest(folder, "status").status;
    if (daemon == ControlResponse::Status::Ok || daemon == ControlResponse::Status::Error) {
        return refuse("a Tarvik Server daemon (tarvik-serverd) is running on " + folder +
                          "; stop it before starting the console.",
                      3);
    }
    ProgramFolderLock serverLock(folder);
    if (serverLock.lockShared() != ProgramFolderLock::Result::Locked) {
        std::cerr << "tarvik-server: " << serverLock.errorText() << "\n";
    }

    ConsoleController host(folder);
    LogSink log(host.settings());
    ConsoleSink sink(log);
    const bool logOpened = log.openLogFile(folder, localTimeNow());

    MainWindow window(host, sink, log, toQString(folder));
    InstanceServer instance(toQString(folder));
    QObject::connect(&instance, &InstanceServer::showRequested, &window, &MainWindow::showAndRaise);
    instance.listen();
    QObject::connect(&window, &MainWindow::exitRequested, &app, &QApplication::quit,
                     Qt::QueuedConnection);

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &window);
        QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
            char byte = 0;
            while (::read(signalPipe[0], &byte, 1) > 0) {
            }
            window.exitOnSignal();
        });
        std::signal(SIGTERM, onStopSignal);
        std::signal(SIGINT, onStopSignal);
    }
    window.logSystemInfo();
    SystemPowerActions power(
        [&log](MessageKind kind, const std::string& text) { log.logMessage(kind, text); });
    host.setExitHandler([&window] {
        // On the controller thread, the server already off-line: end the console in order.
        QMetaObject::invokeMethod(&window, &MainWindow::exitForTask, Qt::QueuedConnection);
    });
    host.start(&sink, primaryIpv4Address(), &power);
    // Data files that did not load whole were moved aside; say so now that the log is open.
    host.post([](ServerController& c) { c.logLoadProblems(); });
    window.restorePlacement();
    if (host.number(SettingKey::AutoActive) == 1 || StartedAtBoot()) {
        window.goOnline();
    }
    window.showAtStart(StartedAtBoot());
    if (!logOpened) {
        QMessageBox* box =
            new QMessageBox(QMessageBox::Critical, QStringLiteral("Error"),
                            toQString("Cannot create or open file: '" + log.logFilePath() + "'"),
                            QMessageBox::Ok, &window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    }
    if (!StartedAtBoot()) {
        QTimer::singleShot(0, &window, &MainWindow::openTipOfTheDay);
    }

    const int status = QApplication::exec();
    host.shutdown();
    return status;
}
