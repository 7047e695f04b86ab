#pragma once

#include "console/TrayIcon.h"

#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QListView;
class QMenu;
class QSplitter;
class QTimer;
class QToolBar;
class QToolBox;
class QTreeWidget;

namespace tarvik {

class AccountDialog;
class AccountWizard;
class ConsoleSink;
class ConsoleController;
class LogSink;
class MonitorRelay;
class MonitorWindow;
class OptionsDialog;
class ScreenLogModel;
class SoundPlayer;
class TipPresenter;
class UserList;

// What the main window needs from the desktop, replaceable in tests: sounds, the tip window,
// the yes/no questions, the non-blocking message boxes and the desktop's file handler.
struct ConsoleServices {
    SoundPlayer* sound = nullptr;                      // none: QtSoundPlayer
    TipPresenter* tip = nullptr;                       // none: the tray's messages or the pop-up
    std::function<bool(const QString& text)> confirm;  // none: a "Confirm" Yes/No box
    std::function<void(const QString& path)> openFile; // none: QDesktopServices
    bool useTray = true;                               // false: behave as on a host without a tray
};

// The console's main window: side bar, user list, screen log, status bar, toolbar, menus and
// the tray icon. It renders what the controller reports through the ConsoleSink's signals and
// sends the administrator's commands through the ConsoleController.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(ConsoleController& host, ConsoleSink& sink, LogSink& log, QString programFolder,
               ConsoleServices services = {});
    ~MainWindow() override;

    // Start-up: system information lines (when "Show System Info" is 1), placement and view
    // options from the settings, then shown or left hidden (in the tray).
    void logSystemInfo();
    void restorePlacement();
    void showAtStart(bool startedAtBoot);
    // True when the window was left hidden at start (only where a tray exists).
    bool hiddenAtStart() const { return hiddenAtStart_; }

    // The commands.
    void toggleOnline();
    void goOnline();
    void toggleOpen();
    void exitConsole();
    // The "Offline+Exit" task: no question, no placement stored.
    void exitForTask();
    // A stop signal (the session ends): no question, the placement is stored.
    void exitOnSignal();
    void showAndRaise();
    void minimizeToTray();
    void kickSelected();
    void blockSelected();
    void monitorSelected();
    void sendMessageToSelected();
    void broadcastMessage();
    void copyLogToClipboard();
    void clearLog();
    void openAccountWizard();
    void openUserAccounts();
    void openOptions();
    void openStatistics();
    void openMessageList();
    void openAbout();
    void openHelp();
    void openTipOfTheDay();
    void viewLogFile();

    // Views, for the tests and the tray.
    UserList& userList() { return *userList_; }
    ScreenLogModel& screenLog() { return *logModel_; }
    QListView* screenLogView() const { return logView_; }
    TrayIcon& tray() { return *tray_; }
    QString paneText(int pane) const;
    QAction* onlineButton() const { return onlineButton_; }
    QAction* openButton() const { return openButton_; }
    QMenu* userListMenu() const { return userMenu_; }
    QMenu* logMenu() const { return logMenu_; }
    QMenu* trayMenu() const { return trayMenu_; }
    QToolBar* toolBar() const { return toolBar_; }
    bool isServerOnline() const { return online_; }
    bool isExiting() const { return exiting_; }
    MonitorWindow* monitorOf(quint64 threadId) const;

signals:
    // The window has closed for good; the process may end.
    void exitRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    enum Pane { ClientsPane, ReceivedPane, ReceiveRatePane, SentPane, SendRatePane, StatePane };

    void buildViews();
    void buildActions();
    void buildMenus();
    void buildToolBar();
    void buildStatusBar();
    void buildSideBar();
    void connectSink();
    void applyLogSettings();
    void storePlacement();
    void finishExit(bool storePlacement);
    void onMainTimer();
    void onScreenLinesPending();
    void onServerOnline(const QString& address, int port);
    void onServerOffline();
    void onLoginAnnounced(quint64 threadId, const QString& user, const QString& address, int port);
    void onUserLoggedIn(quint64 threadId, const QString& user, const QString& address, int port);
    void onHostNameUnresolved(const QString& hostName);
    void playSound(int settingKey);
    void setPane(Pane pane, const QString& text);
    bool confirm(const QString& text);
    QWidget* message(const QString& caption, const QString& text, bool error);
    void openFile(const QString& path);
    QString programFile(const QString& name) const;
    void setAlwaysOnTop(bool on);

    ConsoleController& host_;
    ConsoleSink& sink_;
    LogSink& log_;
    QString programFolder_;
    ConsoleServices services_;
    std::unique_ptr<SoundPlayer> ownSound_;
    std::unique_ptr<TipPresenter> ownTip_;

    QSplitter* mainSplitter_ = nullptr; // side bar | the two panes
    QSplitter* paneSplitter_ = nullptr; // user list over screen log
    QToolBox* sideBar_ = nullptr;
    QTreeWidget* userTree_ = nullptr;
    QListView* logView_ = nullptr;
    ScreenLogModel* logModel_ = nullptr;
    UserList* userList_ = nullptr;
    QToolBar* toolBar_ = nullptr;
    std::array<QLabel*, 6> panes_{};
    TrayIcon* tray_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QMenu* userMenu_ = nullptr;
    QMenu* logMenu_ = nullptr;
    QTimer* mainTimer_ = nullptr;

    QAction* goOnlineAction_ = nullptr;
    QAction* closeServerAction_ = nullptr;
    QAction* minimizeAction_ = nullptr;
    QAction* exitAction_ = nullptr;
    QAction* wizardAction_ = nullptr;
    QAction* accountsAction_ = nullptr;
    QAction* optionsAction_ = nullptr;
    QAction* logScreenAction_ = nullptr;
    QAction* logFileAction_ = nullptr;
    QAction* viewLogAction_ = nullptr;
    QAction* toolbarAction_ = nullptr;
    QAction* statusbarAction_ = nullptr;
    QAction* onTopAction_ = nullptr;
    QAction* leftBarAction_ = nullptr;
    QAction* userListAction_ = nullptr;
    QAction* gridAction_ = nullptr;
    QAction* statisticsAction_ = nullptr;
    QAction* messageListAction_ = nullptr;
    QAction* helpAction_ = nullptr;
    QAction* tipAction_ = nullptr;
    QAction* aboutAction_ = nullptr;
    QAction* onlineButton_ = nullptr;
    QAction* openButton_ = nullptr;

    bool online_ = false;
    bool closed_ = false;
    bool exiting_ = false;
    bool hiddenAtStart_ = false;
    bool transferSeen_ = false;       // some connection moved bytes in the last rate report
    bool resolveBoxOpen_ = false;     // one box per run of resolver failures
    quint64 announcedThread_ = 0;     // the login whose tip is showing
    std::uint64_t receivedTotal_ = 0; // the server byte totals of the last rate report
    std::uint64_t sentTotal_ = 0;
    std::map<quint64, QPointer<MonitorWindow>> monitors_;
    QPointer<AccountWizard> wizard_;
    QPointer<AccountDialog> accountDialog_;
    QPointer<OptionsDialog> optionsDialog_;
    std::map<quint64, bool> activeTransfers_;
};

} // namespace tarvik
