// The main window's commands: actions, menus, toolbar, side bar, context menus and the
// operator dialogs they open.

#include "config/SettingKey.h"
#include "console/AccountDialog.h"
#include "console/AccountWizard.h"
#include "console/ConsoleController.h"
#include "console/ConsoleSink.h"
#include "console/ConsoleText.h"
#include "console/MainWindow.h"
#include "console/OperatorDialogs.h"
#include "console/OptionsDialog.h"
#include "console/ScreenLogModel.h"
#include "console/UserList.h"
#include "logging/LogSink.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolBox>
#include <QTreeWidget>

namespace tarvik {

namespace {

// An ApplicationShortcut works while any of the application's windows is active, not only the main
// window.
QAction* makeAction(QObject* parent, const QString& text, const QString& shortcut = {}) {
    auto* action = new QAction(text, parent);
    if (!shortcut.isEmpty()) {
        action->setShortcut(QKeySequence(shortcut));
        action->setShortcutContext(Qt::ApplicationShortcut);
    }
    return action;
}

QAction* makeToggle(QObject* parent, const QString& text, bool checked) {
    auto* action = new QAction(text, parent);
    action->setCheckable(true);
    action->setChecked(checked);
    return action;
}

} // namespace

// These actions are shared by the menu bar, the tray menu and the toolbar mirrors, so they must
// exist before buildMenus and buildToolBar run. The checked values match the window's initial
// state, and restorePlacement changes them later.
void MainWindow::buildActions() {
    goOnlineAction_ = makeAction(this, QStringLiteral("&Go Online"), QStringLiteral("Ctrl+S"));
    closeServerAction_ =
        makeAction(this, QStringLiteral("&Close Server"), QStringLiteral("Ctrl+P"));
    minimizeAction_ = makeAction(this, QStringLiteral("&Minimize To Tray"));
    exitAction_ = makeAction(this, QStringLiteral("E&xit"), QStringLiteral("Ctrl+Q"));
    wizardAction_ = makeAction(this, QStringLiteral("&Wizard"), QStringLiteral("Ctrl+W"));
    accountsAction_ =
        makeAction(this, QStringLiteral("&User Accounts    "), QStringLiteral("Ctrl+U"));
    optionsAction_ = makeAction(this, QStringLiteral("&Option"), QStringLiteral("Ctrl+O"));
    logScreenAction_ = makeToggle(this, QStringLiteral("Logging To S&creen"), true);
    logFileAction_ = makeToggle(this, QStringLiteral("Logging To &File"), true);
    viewLogAction_ = makeAction(this, QStringLiteral("&View Log File"));
    toolbarAction_ = makeToggle(this, QStringLiteral("&Toolbar"), true);
    statusbarAction_ = makeToggle(this, QStringLiteral("&Statusbar"), true);
    onTopAction_ = makeToggle(this, QStringLiteral("&Always On Top"), false);
    leftBarAction_ = makeToggle(this, QStringLiteral("Show &Left Bar"), true);
    userListAction_ = makeToggle(this, QStringLiteral("Show &User List"), true);
    gridAction_ = makeToggle(this, QStringLiteral("&Grid"), false);
    statisticsAction_ = makeAction(this, QStringLiteral("Statistics"));
    messageListAction_ = makeAction(this, QStringLiteral("Message List"));
    helpAction_ = makeAction(this, QStringLiteral("&Help"));
    tipAction_ = makeAction(this, QStringLiteral("Tip of the day"));
    aboutAction_ = makeAction(this, QStringLiteral("&About..."));

    // "Go Online" toggles: when already online it asks before going off-line. "Close Server"
    // toggles in the same way.
    connect(goOnlineAction_, &QAction::triggered, this, &MainWindow::toggleOnline);
    connect(closeServerAction_, &QAction::triggered, this, &MainWindow::toggleOpen);
    connect(minimizeAction_, &QAction::triggered, this, &MainWindow::minimizeToTray);
    connect(exitAction_, &QAction::triggered, this, &MainWindow::exitConsole);
    // The logging toggles switch the LogSink directly; nothing is written to the settings here.
    connect(logScreenAction_, &QAction::toggled, this,
            [this](bool on) { log_.setScreenLogOn(on); });
    connect(logFileAction_, &QAction::toggled, this, [this](bool on) { log_.setFileLogOn(on); });
    connect(viewLogAction_, &QAction::triggered, this, &MainWindow::viewLogFile);
    connect(toolbarAction_, &QAction::toggled, this, [this](bool on) { toolBar_->setVisible(on); });
    connect(statusbarAction_, &QAction::toggled, this,
            [this](bool on) { statusBar()->setVisible(on); });
    connect(onTopAction_, &QAction::toggled, this, &MainWindow::setAlwaysOnTop);
    connect(leftBarAction_, &QAction::toggled, this, [this](bool on) { sideBar_->setVisible(on); });
    connect(userListAction_, &QAction::toggled, this,
            [this](bool on) { userTree_->setVisible(on); });
    connect(gridAction_, &QAction::toggled, this, [this](bool on) {
        // The grid is drawn with a style sheet that gives each item a right and bottom border.
        // Turning it off clears the sheet to an empty string.
        userTree_->setStyleSheet(on ? QStringLiteral("QTreeView::item { border: 1px solid #d0d0d0; "
                                                     "border-top: none; border-left: none; }")
                                    : QString());
    });
    connect(wizardAction_, &QAction::triggered, this, &MainWindow::openAccountWizard);
    connect(accountsAction_, &QAction::triggered, this, &MainWindow::openUserAccounts);
    connect(optionsAction_, &QAction::triggered, this, &MainWindow::openOptions);
    connect(statisticsAction_, &QAction::triggered, this, &MainWindow::openStatistics);
    connect(messageListAction_, &QAction::triggered, this, &MainWindow::openMessageList);
    connect(helpAction_, &QAction::triggered, this, &MainWindow::openHelp);
    connect(tipAction_, &QAction::triggered, this, &MainWindow::openTipOfTheDay);
    connect(aboutAction_, &QAction::triggered, this, &MainWindow::openAbout);
}

void MainWindow::buildMenus() {
    QMenu* server = menuBar()->addMenu(QStringLiteral("&Server"));
    server->addAction(goOnlineAction_);
    server->addAction(closeServerAction_);
    server->addSeparator();
    server->addAction(minimizeAction_);
    server->addSeparator();
    server->addAction(exitAction_);

    QMenu* setup = menuBar()->addMenu(QStringLiteral("Se&tup"));
    setup->addAction(wizardAction_);
    setup->addAction(accountsAction_);
    setup->addAction(optionsAction_);
    setup->addSeparator();
    QMenu* logging = setup->addMenu(QStringLiteral("&Log"));
    logging->addAction(logScreenAction_);
    logging->addAction(logFileAction_);
    logging->addAction(viewLogAction_);

    QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
    for (QAction* action : {toolbarAction_, statusbarAction_, onTopAction_, leftBarAction_,
                            userListAction_, gridAction_}) {
        view->addAction(action);
    }

    QMenu* tools = menuBar()->addMenu(QStringLiteral("T&ools"));
    tools->addAction(statisticsAction_);
    tools->addAction(messageListAction_);

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(helpAction_);
    help->addAction(tipAction_);
    help->addSeparator();
    help->addAction(aboutAction_);

    // The tray menu holds the same QAction objects as the Server and Setup menus, so text,
    // shortcuts and enabled states are shared.
    trayMenu_ = new QMenu(this);
    trayMenu_->addAction(goOnlineAction_);
    trayMenu_->addAction(closeServerAction_);
    trayMenu_->addSeparator();
    trayMenu_->addAction(wizardAction_);
    trayMenu_->addAction(accountsAction_);
    trayMenu_->addAction(optionsAction_);
    trayMenu_->addSeparator();
    trayMenu_->addAction(exitAction_);

    // The screen log's context menu.
    logMenu_ = new QMenu(this);
    QAction* copy = logMenu_->addAction(QStringLiteral("C&opy to Clipboard"));
    QAction* clear = logMenu_->addAction(QStringLiteral("&Clear All"));
    QAction* toScreen = logMenu_->addAction(QStringLiteral("Log to Screen"));
    QAction* toFile = logMenu_->addAction(QStringLiteral("Log to File"));
    QAction* viewFile = logMenu_->addAction(QStringLiteral("View Log File"));
    // These two entries are separate checkable actions. They mirror the logging state only through
    // the aboutToShow refresh below.
    toScreen->setCheckable(true);
    toFile->setCheckable(true);
    connect(copy, &QAction::triggered, this, &MainWindow::copyLogToClipboard);
    connect(clear, &QAction::triggered, this, &MainWindow::clearLog);
    // Triggering the entry triggers the main toggle, which flips the logging. The entry's own
    // check state is set again from the LogSink the next time the menu opens.
    connect(toScreen, &QAction::triggered, logScreenAction_, &QAction::trigger);
    connect(toFile, &QAction::triggered, logFileAction_, &QAction::trigger);
    connect(viewFile, &QAction::triggered, this, &MainWindow::viewLogFile);
    // Reading the LogSink each time the menu opens keeps the checks right whichever toolbar button
    // or menu last changed the logging.
    connect(logMenu_, &QMenu::aboutToShow, this, [this, toScreen, toFile] {
        toScreen->setChecked(log_.screenLogOn());
        toFile->setChecked(log_.fileLogOn());
    });
    connect(logView_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { logMenu_->popup(logView_->viewport()->mapToGlobal(at)); });

    // The user list's context menu.
    userMenu_ = new QMenu(this);
    connect(userMenu_->addAction(QStringLiteral("Kick User")), &QAction::triggered, this,
            &MainWindow::kickSelected);
    connect(userMenu_->addAction(QStringLiteral("Block IP")), &QAction::triggered, this,
            &MainWindow::blockSelected);
    connect(userMenu_->addAction(QStringLiteral("Monitor User")), &QAction::triggered, this,
            &MainWindow::monitorSelected);
    connect(userMenu_->addAction(QStringLiteral("Send Message")), &QAction::triggered, this,
            &MainWindow::sendMessageToSelected);
    connect(userMenu_->addAction(QStringLiteral("Broadcast Message")), &QAction::triggered, this,
            &MainWindow::broadcastMessage);
    QMenu* tipInfo = userMenu_->addMenu(QStringLiteral("Tip Info"));
    // Action i of the submenu stands for tip field i. The index is the link between the actions
    // and the tipFields vector.
    const QStringList& fields = UserList::tipFieldNames();
    for (int i = 0; i < fields.size(); ++i) {
        QAction* field = tipInfo->addAction(fields[i]);
        field->setCheckable(true);
        connect(field, &QAction::toggled, this, [this, i](bool on) {
            // The whole vector is copied, one entry is changed and the vector is written back;
            // setTipFields receives the full list each time.
            std::vector<bool> shown = userList_->tipFields();
            shown[static_cast<std::size_t>(i)] = on;
            userList_->setTipFields(shown);
        });
    }
    connect(tipInfo, &QMenu::aboutToShow, this, [this, tipInfo] {
        const std::vector<bool>& shown = userList_->tipFields();
        const QList<QAction*> items = tipInfo->actions();
        for (int i = 0; i < items.size(); ++i) {
            // The blocker stops setChecked from emitting toggled, which would otherwise write each
            // value back through the handler above while only syncing it.
            const QSignalBlocker quiet(items[i]);
            items[i]->setChecked(shown[static_cast<std::size_t>(i)]);
        }
    });
    connect(userTree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const bool any = !userList_->selectedRows().empty();
        const QList<QAction*> items = userMenu_->actions();
        // The first four entries (Kick, Block IP, Monitor, Send Message) act on the selection and
        // are disabled when nothing is selected. Broadcast Message and the Tip Info submenu stay
        // usable.
        for (int i = 0; i < 4 && i < items.size(); ++i) {
            items[i]->setEnabled(any); // the commands on selected rows
        }
        userMenu_->popup(userTree_->viewport()->mapToGlobal(at));
    });
}

void MainWindow::buildToolBar() {
    toolBar_ = addToolBar(QStringLiteral("Toolbar"));
    toolBar_->setObjectName(QStringLiteral("toolBar"));
    toolBar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolBar_->setMovable(false);
    QFont tahoma = toolBar_->font();
    tahoma.setFamily(QStringLiteral("Tahoma"));
    toolBar_->setFont(tahoma);
    QStyle* look = style();
    // The On-line and Close labels are rewritten by the sink handlers in MainWindow.cpp as the
    // server state changes.
    onlineButton_ =
        toolBar_->addAction(look->standardIcon(QStyle::SP_MediaPlay), QStringLiteral("On-line"));
    openButton_ = toolBar_->addAction(look->standardIcon(QStyle::SP_DialogCloseButton),
                                      QStringLiteral("Close"));
    QAction* onTop = toolBar_->addAction(look->standardIcon(QStyle::SP_TitleBarShadeButton),
                                         QStringLiteral("On-top"));
    QAction* logScreen = toolBar_->addAction(look->standardIcon(QStyle::SP_FileDialogDetailedView),
                                             QStringLiteral("Log-SCR"));
    QAction* logFile = toolBar_->addAction(look->standardIcon(QStyle::SP_DialogSaveButton),
                                           QStringLiteral("Log-File"));
    toolBar_->addSeparator();
    QAction* help = toolBar_->addAction(look->standardIcon(QStyle::SP_DialogHelpButton),
                                        QStringLiteral("Help"));
    QAction* about = toolBar_->addAction(look->standardIcon(QStyle::SP_MessageBoxInformation),
                                         QStringLiteral("About"));
    QAction* exitButton = toolBar_->addAction(look->standardIcon(QStyle::SP_DialogCancelButton),
                                              QStringLiteral("Exit"));
    for (QAction* toggle : {onTop, logScreen, logFile}) {
        toggle->setCheckable(true);
    }
    logScreen->setChecked(true);
    logFile->setChecked(true);
    connect(onlineButton_, &QAction::triggered, this, &MainWindow::toggleOnline);
    connect(openButton_, &QAction::triggered, this, &MainWindow::toggleOpen);
    // Each toolbar toggle and its menu action are linked both ways. setChecked emits toggled only
    // when the state changes, so the echo stops after one round.
    connect(onTop, &QAction::toggled, onTopAction_, &QAction::setChecked);
    connect(onTopAction_, &QAction::toggled, onTop, &QAction::setChecked);
    connect(logScreen, &QAction::toggled, logScreenAction_, &QAction::setChecked);
    connect(logScreenAction_, &QAction::toggled, logScreen, &QAction::setChecked);
    connect(logFile, &QAction::toggled, logFileAction_, &QAction::setChecked);
    connect(logFileAction_, &QAction::toggled, logFile, &QAction::setChecked);
    connect(help, &QAction::triggered, this, &MainWindow::openHelp);
    connect(about, &QAction::triggered, this, &MainWindow::openAbout);
    connect(exitButton, &QAction::triggered, this, &MainWindow::exitConsole);
}

// Each group is a list in a QToolBox page. An item with no function is shown disabled and does
// nothing when activated.
void MainWindow::buildSideBar() {
    sideBar_ = new QToolBox;
    sideBar_->setObjectName(QStringLiteral("sideBar"));
    struct Item {
        const char* text;
        std::function<void()> run;
    };
    const auto addGroup = [this](const QString& title, const std::vector<Item>& items) {
        auto* list = new QListWidget;
        list->setViewMode(QListView::ListMode);
        list->setIconSize(QSize(24, 24));
        for (const Item& item : items) {
            auto* entry = new QListWidgetItem(style()->standardIcon(QStyle::SP_ArrowRight),
                                              QString::fromLatin1(item.text), list);
            if (!item.run) {
                entry->setFlags(entry->flags() & ~Qt::ItemIsEnabled);
            }
        }
        // items is captured by value, so each list keeps its own copy. The clicked row's index
        // picks the matching function.
        connect(list, &QListWidget::itemActivated, this, [items, list](QListWidgetItem* entry) {
            const auto& run = items[static_cast<std::size_t>(list->row(entry))].run;
            if (run) {
                run();
            }
        });
        // A single click is forwarded to itemActivated, so one click runs the entry as well as the
        // platform's activate gesture.
        connect(list, &QListWidget::itemClicked, list, &QListWidget::itemActivated);
        sideBar_->addItem(list, title);
    };
    addGroup(QStringLiteral("Main"), {{"Account Wizard", [this] { openAccountWizard(); }},
                                      {"User Account", [this] { openUserAccounts(); }},
                                      {"Option", [this] { openOptions(); }},
                                      {"Tip of the day", [this] { openTipOfTheDay(); }}});
    addGroup(QStringLiteral("Tools"), {{"Server Statistics", [this] { openStatistics(); }},
                                       {"Message List", [this] { openMessageList(); }}});
    addGroup(QStringLiteral("Links"), {{"Online help", [this] { openHelp(); }}});
}

void MainWindow::toggleOnline() {
    // Going online needs no question; going off-line asks first.
    if (!online_) {
        goOnline();
        return;
    }
    if (confirm(QStringLiteral("Do you really want to take the server off-line?"))) {
        host_.goOffline();
    }
}

void MainWindow::goOnline() {
    // A failure is answered by the sink (its Error line), whoever asked for the start.
    host_.goOnline(this, [](bool) {});
}

void MainWindow::toggleOpen() {
    // closed_ changes only when the sink reports serverOpened or serverClosed, not here. Closing
    // to new connections asks first; reopening does not.
    if (!closed_) {
        if (!confirm(QStringLiteral("Warning: you are about to close your server from new "
                                    "connection!\r\n Do you really want to close it?"))) {
            return;
        }
        host_.setOpen(false);
    } else {
        host_.setOpen(true);
    }
}

void MainWindow::kickSelected() {
    // Each selected row is kicked by its thread id; with no selection nothing happens.
    for (const UserList::Row& row : userList_->selectedRows()) {
        host_.kick(row.threadId);
    }
}

void MainWindow::blockSelected() {
    for (const UserList::Row& row : userList_->selectedRows()) {
        // One non-blocking dialog opens for each selected row, prefilled with that row's address.
        auto* dialog = new BlockIpDialog(row.address, this);
        connect(dialog, &QDialog::accepted, this, [this, dialog] {
            const std::string address = dialog->address().toStdString();
            // An address cleared in the dialog sends no block request.
            if (address.empty()) {
                return;
            }
            host_.block(address, this, [this](const std::string& warning) {
                // The controller returns an empty string on success. Any other text is shown in a
                // non-modal warning box.
                if (!warning.empty()) {
                    message(QStringLiteral("TarvikServer"), toQString(warning), false);
                }
            });
        });
        dialog->open();
    }
}

void MainWindow::monitorSelected() {
    for (const UserList::Row& row : userList_->selectedRows()) {
        // A monitor already open for the connection is brought forward instead of a second one
        // being made.
        if (MonitorWindow* open = monitorOf(row.threadId)) {
            open->showNormal();
            open->raise();
            open->activateWindow();
            continue;
        }
        auto* window = new MonitorWindow(row.userName, this);
        // The relay is shared with the controller through attachMonitor. After detach it passes no
        // more lines to the window, even while the controller still holds it.
        auto relay = std::make_shared<MonitorRelay>(window);
        const quint64 threadId = row.threadId;
        connect(window, &QObject::destroyed, this, [this, relay, threadId] {
            // No line reaches the window from now on, and the connection forgets it.
            relay->detach();
            host_.detachMonitor(threadId);
            monitors_.erase(threadId);
        });
        // Finishing the dialog closes it, which leads to the destroyed cleanup above.
        connect(window, &QDialog::finished, window, &QWidget::close);
        // The entry is recorded before attachMonitor, so monitorOf finds the window from the
        // moment the controller starts sending lines.
        monitors_[threadId] = window;
        host_.attachMonitor(threadId, relay);
        window->show();
    }
}

MonitorWindow* MainWindow::monitorOf(quint64 threadId) const {
    const auto it = monitors_.find(threadId);
    // The QPointer yields nullptr once the window is destroyed, so a stale entry reads as no
    // monitor.
    return it == monitors_.end() ? nullptr : it->second.data();
}

void MainWindow::sendMessageToSelected() {
    // One message dialog opens for each selected row, and each captures its own thread id.
    for (const UserList::Row& row : userList_->selectedRows()) {
        const quint64 threadId = row.threadId;
        auto* dialog = new SendMessageDialog(
            QStringLiteral("Send Message To User %1").arg(row.userName),
            QStringLiteral("&Reply Notice"),
            [this, threadId](const QString& text, bool withTime, bool withNotice) {
                host_.sendMessage(threadId, text.toStdString(), withTime, withNotice);
            },
            this);
        dialog->show();
    }
}

void MainWindow::broadcastMessage() {
    // The users listed now, selected or not; later logins are not among them.
    std::vector<ControllerSink::ThreadId> threadIds;
    // The ids are taken once, when the dialog opens, and captured by value in the send function.
    for (const UserList::Row& row : userList_->rows()) {
        threadIds.push_back(row.threadId);
    }
    auto* dialog = new SendMessageDialog(
        QStringLiteral("Broadcast Message"), QStringLiteral("&Replay Notice"),
        [this, threadIds](const QString& text, bool withTime, bool withNotice) {
            host_.broadcast(threadIds, text.toStdString(), withTime, withNotice);
        },
        this);
    dialog->show();
}

void MainWindow::copyLogToClipboard() {
    std::vector<int> rows;
    // Only the selected log rows are copied; the model builds the clipboard text from their row
    // numbers.
    for (const QModelIndex& index : logView_->selectionModel()->selectedRows()) {
        rows.push_back(index.row());
    }
    QApplication::clipboard()->setText(logModel_->copyText(std::move(rows)));
}

void MainWindow::clearLog() {
    logModel_->clear();
}

// The editing dialogs are one at a time each: asking again raises the open one.
template <typename Dialog, typename... Args>
Dialog* raiseOrOpen(QPointer<Dialog>& slot, Args&&... args) {
    // When the dialog is already open it is raised and nullptr is returned, so the caller skips
    // its connections and open(). The QPointer slot becomes null again when the dialog deletes
    // itself on close.
    if (slot) {
        slot->raise();
        slot->activateWindow();
        return nullptr;
    }
    slot = new Dialog(std::forward<Args>(args)...);
    slot->setAttribute(Qt::WA_DeleteOnClose);
    return slot;
}

void MainWindow::openAccountWizard() {
    if (auto* wizard = raiseOrOpen(wizard_, host_, this)) {
        // The wizard's request to start the server goes online only when the server is off-line.
        connect(wizard, &AccountWizard::startServerRequested, this, [this] {
            if (!online_) {
                goOnline();
            }
        });
        wizard->open();
    }
}

void MainWindow::openUserAccounts() {
    if (auto* dialog = raiseOrOpen(accountDialog_, host_, this)) {
        dialog->open();
    }
}

void MainWindow::openOptions() {
    if (auto* dialog = raiseOrOpen(optionsDialog_, host_, this)) {
        // Color and line-limit edits from the options dialog reach the screen log at once through
        // applyLogSettings.
        connect(dialog, &OptionsDialog::logOptionsChanged, this, &MainWindow::applyLogSettings);
        dialog->open();
    }
}

void MainWindow::openStatistics() {
    // Statistics and message list dialogs are not limited to one; each request opens a new one,
    // deleted on close.
    auto* dialog = new StatisticsDialog(host_, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void MainWindow::openMessageList() {
    auto* dialog = new MessageListDialog(host_, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void MainWindow::openAbout() {
    (new AboutDialog(this))->open();
}

void MainWindow::openHelp() {
    openFile(programFile(QStringLiteral("HELP.html")));
}

void MainWindow::openTipOfTheDay() {
    (new TipOfTheDayDialog(loadTips(programFile(QStringLiteral("TIPS.TXT"))), this))->show();
}

void MainWindow::viewLogFile() {
    const std::string path = log_.logFilePath();
    // An empty path from the LogSink opens nothing.
    if (!path.empty()) {
        openFile(toQString(path));
    }
}

void MainWindow::setAlwaysOnTop(bool on) {
    // Visibility is read before the flag changes, so a window hidden in the tray stays hidden.
    const bool shown = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (shown) {
        show(); // changing the flags hides the window
    }
}

} // namespace tarvik
