// Screenshots of the console for review (not a test): the main window on-line with two
// clients, the tray menu, the tip pop-up and every operator dialog, each saved as a PNG.
// Run under a real X server (scripts/console-screenshots.sh uses Xvfb).
//
//     console_screenshots OUTPUT_DIR

#include "accounts/UserDatabase.h"
#include "console/ConsoleController.h"
#include "console/ConsoleSink.h"
#include "console/MainWindow.h"
#include "console/OperatorDialogs.h"
#include "console/ScreenLogModel.h"
#include "console/UserList.h"
#include "logging/LogSink.h"
#include "tests/console/DialogScreenshots.h"
#include "tests/engine/EndToEndSupport.h"
#include "tests/support/TempDir.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QTreeWidget>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

// Runs the event loop for the given span in slices of up to 20 ms with 5 ms sleeps between them,
// so posted events and repaints are handled before a shot is taken.
void settle(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
}

// Set once from argv[1] in main; save() writes every PNG under it.
QString outDir;

// With TARVIK_SHOT_SCREEN=1 a shown window is taken from the X server's screen as a person sees
// it (`import -window root`, cut to the window); otherwise, or for a widget not on screen, Qt
// renders the widget itself.
bool saveFromScreen(QWidget* widget, const QString& path) {
    // The whole top-level window is captured even when a child widget is passed.
    QWidget* window = widget->window();
    if (qEnvironmentVariable("TARVIK_SHOT_SCREEN") != QStringLiteral("1") || !window->isVisible()) {
        return false;
    }
    window->raise();
    window->activateWindow();
    // Gives the window time to come to the front before the screen is read.
    settle(200ms);
    // The window's place in logical pixels, the screen's in device pixels.
    const qreal ratio = window->devicePixelRatioF();
    const QRect logical = window->frameGeometry();
    const QRect frame(qRound(logical.x() * ratio), qRound(logical.y() * ratio),
                      qRound(logical.width() * ratio), qRound(logical.height() * ratio));
    const QString crop = QStringLiteral("%1x%2+%3+%4")
                             .arg(frame.width())
                             .arg(frame.height())
                             .arg(frame.x())
                             .arg(frame.y());
    QProcess import;
    import.start(QStringLiteral("import"),
                 {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"), crop,
                  QStringLiteral("+repage"), path});
    // Waits up to 20 s. A timeout, crash or nonzero exit gives false, and save() then falls back
    // to grab().
    return import.waitForFinished(20000) && import.exitStatus() == QProcess::NormalExit &&
           import.exitCode() == 0;
}

void save(QWidget* widget, const char* name) {
    settle(300ms);
    const QString path = outDir + "/" + name + ".png";
    // The screen capture is tried first; grab() runs only when that is off or fails. The path is
    // printed even when saving fails.
    if (!saveFromScreen(widget, path) && !widget->grab().save(path)) {
        std::cerr << "cannot save " << path.toStdString() << "\n";
    }
    std::cout << path.toStdString() << "\n";
}

// Returns the visible top-level widget of type T that comes last in topLevelWidgets(), or null
// when there is none. The dialogs the window opens are found this way.
template <typename T> T* newest() {
    T* found = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<T*>(widget); window && window->isVisible()) {
            found = window;
        }
    }
    return found;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // A missing output folder ends the run with exit code 2.
    if (argc < 2) {
        std::cerr << "usage: console_screenshots OUTPUT_DIR\n";
        return 2;
    }
    outDir = QString::fromLocal8Bit(argv[1]);
    TempDir dir;
    // The accounts file lives under Data/. It is saved and closed in its own scope before the
    // controller is created on the same folder.
    std::filesystem::create_directories(dir.path() + "Data");
    {
        UserDatabase accounts(dir.path() + "Data/");
        CUser anna = makeAccount("anna", "pw");
        anna.infoName = "Anna Berg";
        anna.infoEmail = "anna@example.org";
        accounts.addOrReplaceAccount(anna);
        accounts.addOrReplaceAccount(makeAccount("bob", "pw"));
        accounts.saveUsers();
    }
    // The tips as the build ships them beside the console.
    std::filesystem::copy_file(TARVIK_CONSOLE_DIR "/TIPS.TXT", dir.path() + "TIPS.TXT");
    const std::uint16_t port = freeLoopbackPort();
    ConsoleController host(dir.path());
    // The port is set before start() so the server listens on the free port the clients use.
    host.setNumber(SettingKey::Serverport, port);
    LogSink log(host.settings());
    ConsoleSink sink(log);
    ConsoleServices services;
    // Every confirmation is answered yes and opening a file does nothing, so no prompt or outside
    // program stops the run.
    services.confirm = [](const QString&) { return true; };
    services.openFile = [](const QString&) {};
    MainWindow window(host, sink, log, QString::fromStdString(dir.path()), services);
    window.logSystemInfo();
    host.start(&sink, "127.0.0.1", nullptr);
    window.show();
    window.goOnline();
    settle(500ms);

    FtpTestClient anna, bob;
    loggedIn(anna, port, "anna", "pw");
    loggedIn(bob, port, "bob", "pw");
    anna.command("SYST");
    anna.command("SITE MSG Could you add a folder for the photos?");
    bob.command("PWD");
    // Gives the server time to answer both clients so their sessions and anna's message appear in
    // the shot.
    settle(1500ms);
    save(&window, "main-window");
    // Grid lines on, two log lines selected (drawn on their kind's background).
    for (QAction* action : window.findChildren<QAction*>()) {
        // Matched by the menu text, ampersand shortcut marker included.
        if (action->text() == "&Grid") {
            action->setChecked(true);
        }
    }
    QListView* logView = window.screenLogView();
    const int rows = window.screenLog().rowCount();
    // Relies on at least three log lines; for example, with 10 rows, rows 8 and 7 are selected.
    logView->selectionModel()->select(window.screenLog().index(rows - 2),
                                      QItemSelectionModel::Select);
    logView->selectionModel()->select(window.screenLog().index(rows - 3),
                                      QItemSelectionModel::Select);
    save(&window, "main-window-grid-selection");

    window.trayMenu()->popup(window.geometry().center());
    save(window.trayMenu(), "tray-menu");
    window.trayMenu()->hide();
    window.userList().widget()->topLevelItem(0)->setSelected(true);
    window.userListMenu()->popup(window.geometry().center());
    save(window.userListMenu(), "user-list-menu");
    window.userListMenu()->hide();
    window.logMenu()->popup(window.geometry().center());
    save(window.logMenu(), "screen-log-menu");
    window.logMenu()->hide();
    // Hides any pop-up still active so it does not cover the following shots.
    if (QWidget* tip = QApplication::activePopupWidget()) {
        tip->hide();
    }
    // The tip window is found by its object name "tipWindow" and saved only if it is showing.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "tipWindow" && widget->isVisible()) {
            save(widget, "tip-window");
        }
    }

    window.openStatistics();
    save(newest<StatisticsDialog>(), "statistics");
    newest<StatisticsDialog>()->close();
    window.openMessageList();
    save(newest<MessageListDialog>(), "message-list");
    newest<MessageListDialog>()->close();
    window.sendMessageToSelected();
    // The text field is filled so the shot shows a message being written.
    newest<SendMessageDialog>()->textField()->setText("The server restarts at noon.");
    save(newest<SendMessageDialog>(), "send-message");
    newest<SendMessageDialog>()->close();
    window.broadcastMessage();
    save(newest<SendMessageDialog>(), "broadcast-message");
    newest<SendMessageDialog>()->close();
    window.monitorSelected();
    // The monitor window is given time to open before anna's next commands, so the shot shows
    // them.
    settle(200ms);
    anna.command("NOOP");
    anna.command("PWD");
    save(newest<MonitorWindow>(), "monitor-user");
    newest<MonitorWindow>()->close();
    window.blockSelected();
    save(newest<BlockIpDialog>(), "block-ip");
    newest<BlockIpDialog>()->reject();
    window.openAbout();
    save(newest<AboutDialog>(), "about");
    newest<AboutDialog>()->close();
    window.openTipOfTheDay();
    save(newest<TipOfTheDayDialog>(), "tip-of-the-day");
    newest<TipOfTheDayDialog>()->close();
    // The exit question is shown with show() rather than exec(), so the program does not wait for
    // an answer.
    QMessageBox confirm(QMessageBox::Question, "Confirm", "Really Exit Tarvik Server ?",
                        QMessageBox::Yes | QMessageBox::No, &window);
    confirm.show();
    save(&confirm, "confirm-exit");
    confirm.hide();

    // The editing dialogs, page by page.
    const SaveShot shot = [](QWidget* widget, const QString& name) {
        save(widget, name.toUtf8().constData());
    };
    shootAccountDialog(host, &window, shot);
    shootAccountWizard(host, &window, shot);
    shootOptionsDialog(host, &window, shot);

    // The window is closed and events are processed before the server is shut down.
    window.exitForTask();
    settle(200ms);
    host.shutdown();
    return 0;
}
