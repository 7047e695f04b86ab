/*
 * Builds the console's main window and keeps it in step with the server. The constructor assembles
 * the views, actions, menus, toolbar, status bar and tray icon. It then wires the ConsoleSink's
 * signals to the panes, the user list and the tray. A 500 ms timer recounts clients, picks the
 * tray state and asks the controller for the live connections, whose snapshot goes back through
 * the sink. Placement is read from and written to the settings through the ConsoleController. Each
 * exit path ends in finishExit, which sets exiting_ so the closeEvent that follows is accepted
 * instead of being turned into a hide.
 */
#include "console/MainWindow.h"

#include "common/LogTimestamp.h"
#include "config/SettingKey.h"
#include "console/ConsoleController.h"
#include "console/ConsoleSink.h"
#include "console/ConsoleText.h"
#include "console/Notifications.h"
#include "console/OperatorDialogs.h"
#include "console/ScreenLogModel.h"
#include "console/SystemInfo.h"
#include "console/UserList.h"
#include "logging/LogSink.h"
#include "logging/Placeholders.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBox>
#include <QTreeWidget>
#include <QUrl>

namespace tarvik {

MainWindow::MainWindow(ConsoleController& host, ConsoleSink& sink, LogSink& log,
                       QString programFolder, ConsoleServices services)
    : host_(host), sink_(sink), log_(log), programFolder_(std::move(programFolder)),
      services_(std::move(services)) {
    setWindowTitle(QStringLiteral("Tarvik Server"));
    setWindowIcon(TrayIcon::stateIcon(TrayIcon::State::Online));
    // buildViews must run before buildMenus, because the context menus connect to logView_ and
    // userTree_. buildMenus creates trayMenu_, which the TrayIcon below needs, and buildToolBar
    // creates onlineButton_, which onServerOffline writes.
    buildViews();
    buildActions();
    buildMenus();
    buildToolBar();
    buildStatusBar();
    tray_ = new TrayIcon(trayMenu_, this);
    // With useTray false the icon object still exists, so every tray_ call stays valid; only its
    // icon is hidden.
    if (!services_.useTray) {
        tray_->icon()->hide();
    }
    connect(tray_, &TrayIcon::showHideRequested, this,
            [this] { isVisible() ? minimizeToTray() : showAndRaise(); });
    connect(tray_, &TrayIcon::activated, this, &MainWindow::showAndRaise);
    // Defaults fill only the services a caller left empty, so tests can inject their own sound
    // player and tip presenter.
    if (services_.sound == nullptr) {
        auto* player = new QtSoundPlayer(this);
        services_.sound = player;
    }
    if (services_.tip == nullptr) {
        ownTip_ =
            std::make_unique<DesktopTipPresenter>(services_.useTray ? tray_->icon() : nullptr);
        services_.tip = ownTip_.get();
    }
    applyLogSettings();
    connectSink();
    // Puts the panes, the toolbar button and the tray into the off-line state before any sink
    // signal arrives.
    onServerOffline();
    mainTimer_ = new QTimer(this);
    mainTimer_->setInterval(500);
    connect(mainTimer_, &QTimer::timeout, this, &MainWindow::onMainTimer);
    mainTimer_->start();
    resize(760, 520);
}

MainWindow::~MainWindow() {
    // Each closing monitor detaches itself from its connection (and edits the map).
    const auto monitors = monitors_;
    // The loop walks a copy of monitors_, because the erase made by each closing monitor would
    // otherwise invalidate this iterator. A QPointer whose window is already gone yields nullptr,
    // and deleting that does nothing.
    for (const auto& [threadId, window] : monitors) {
        delete window.data();
    }
}

void MainWindow::buildViews() {
    buildSideBar();
    // The user list is created after buildSideBar, because the splitters below need sideBar_ to
    // exist already.
    userTree_ = new QTreeWidget;
    userTree_->setObjectName(QStringLiteral("userList"));
    userList_ = new UserList(userTree_, this);
    userTree_->setContextMenuPolicy(Qt::CustomContextMenu);

    logModel_ = new ScreenLogModel(this);
    logView_ = new QListView;
    logView_->setObjectName(QStringLiteral("screenLog"));
    logView_->setModel(logModel_);
    logView_->setItemDelegate(new ScreenLogDelegate(logView_));
    logView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Uniform sizes let the view skip measuring every row, which matters because the log can hold
    // up to ScreenLogMaxLine lines.
    logView_->setUniformItemSizes(true);
    logView_->setContextMenuPolicy(Qt::CustomContextMenu);
    QFont tahoma = logView_->font();
    tahoma.setFamily(QStringLiteral("Tahoma"));
    logView_->setFont(tahoma);

    paneSplitter_ = new QSplitter(Qt::Vertical);
    paneSplitter_->addWidget(userTree_);
    paneSplitter_->addWidget(logView_);
    paneSplitter_->setStretchFactor(0, 1);
    paneSplitter_->setStretchFactor(1, 1);
    mainSplitter_ = new QSplitter(Qt::Horizontal);
    mainSplitter_->addWidget(sideBar_);
    mainSplitter_->addWidget(paneSplitter_);
    mainSplitter_->setStretchFactor(1, 1);
    // The starting split of 150 + 610 matches the 760 pixel width set by resize at the end of the
    // constructor.
    mainSplitter_->setSizes({150, 610});
    setCentralWidget(mainSplitter_);
}

void MainWindow::buildStatusBar() {
    const QString initial[] = {QStringLiteral("0 Clients"), QStringLiteral("0 Bytes Received"),
                               QStringLiteral("0 B/s"),     QStringLiteral("0 Bytes Sent"),
                               QStringLiteral("0 B/s"),     QStringLiteral("Server Offline")};
    for (std::size_t i = 0; i < panes_.size(); ++i) {
        panes_[i] = new QLabel(initial[i]);
        panes_[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        // Only the state pane stretches (factor 1) and gets a 150 pixel minimum; the five counters
        // keep 70 pixels each.
        panes_[i]->setMinimumWidth(i == StatePane ? 150 : 70);
        statusBar()->addPermanentWidget(panes_[i], i == StatePane ? 1 : 0);
    }
}

void MainWindow::connectSink() {
    // The connection is queued, so the slot runs later in the window's event loop. takeScreenLines
    // drains everything pending, so later queued calls from the same burst find an empty vector
    // and return early.
    connect(&sink_, &ConsoleSink::screenLinesPending, this, &MainWindow::onScreenLinesPending,
            Qt::QueuedConnection);
    connect(&sink_, &ConsoleSink::serverOnline, this, &MainWindow::onServerOnline);
    connect(&sink_, &ConsoleSink::portChanged, this, [this](const QString& address, int port) {
        // A port change rewrites only the state pane and the button; online_, the tip and the
        // sound are left alone.
        setPane(StatePane, toQString(statePaneText(true, address.toStdString(), port)));
        onlineButton_->setText(QStringLiteral("Off-line"));
    });
    connect(&sink_, &ConsoleSink::serverOffline, this, &MainWindow::onServerOffline);
    connect(&sink_, &ConsoleSink::serverOpened, this, [this] {
        closed_ = false;
        openButton_->setText(QStringLiteral("Close"));
    });
    connect(&sink_, &ConsoleSink::serverClosed, this, [this] {
        closed_ = true;
        openButton_->setText(QStringLiteral("Open"));
    });
    connect(&sink_, &ConsoleSink::goingOnlineFailed, this,
            [this] { playSound(static_cast<int>(SettingKey::ErrorSound)); });
    connect(&sink_, &ConsoleSink::hostNameUnresolved, this, &MainWindow::onHostNameUnresolved);
    connect(&sink_, &ConsoleSink::lastCommand, userList_, &UserList::setLastCommand);
    connect(&sink_, &ConsoleSink::directory, userList_, &UserList::setDirectory);
    connect(&sink_, &ConsoleSink::loginAnnounced, this, &MainWindow::onLoginAnnounced);
    connect(&sink_, &ConsoleSink::userLoggedIn, this, &MainWindow::onUserLoggedIn);
    // When a connection closes, its row and its transfer flag are removed together, so onMainTimer
    // no longer counts that connection as moving bytes.
    connect(&sink_, &ConsoleSink::connectionClosed, this, [this](quint64 threadId, const QString&) {
        userList_->remove(threadId);
        activeTransfers_.erase(threadId);
    });
    connect(&sink_, &ConsoleSink::connectionsListed, this, [this](const QList<quint64>& ids) {
        // The listed ids are the complete live set, so prune drops any row whose connection is not
        // among them.
        const QSet<quint64> live(ids.begin(), ids.end());
        userList_->prune(live);
        for (auto it = activeTransfers_.begin(); it != activeTransfers_.end();) {
            // erase returns the next iterator, so entries can be removed from the map during the
            // walk. For example, with live {3, 7} and entries {3, 5, 7}, only 5 is dropped.
            it = live.contains(it->first) ? std::next(it) : activeTransfers_.erase(it);
        }
    });
    connect(&sink_, &ConsoleSink::administratorMessage, this,
            [this](const QString& user, const QString& text) {
                // Shown whatever "Show Tip Window" says.
                services_.tip->show(
                    QStringLiteral("Tarvik Server"),
                    toQString(expandMessageTip("%u send message %m to Administrator",
                                               user.toStdString(), text.toStdString())));
            });
    connect(&sink_, &ConsoleSink::serverReceiveRate, this,
            [this](quint64 total, quint64 delta, quint64 ms) {
                setPane(ReceivedPane,
                        toQString(byteCountText(total)) + QStringLiteral(" Received"));
                // With zero elapsed milliseconds the rate pane keeps its previous text; the total
                // is still updated.
                if (ms > 0) {
                    setPane(ReceiveRatePane, toQString(transferRateText(delta, ms)));
                }
                receivedTotal_ = total;
            });
    connect(&sink_, &ConsoleSink::serverSendRate, this,
            [this](quint64 total, quint64 delta, quint64 ms) {
                setPane(SentPane, toQString(byteCountText(total)) + QStringLiteral(" Sent"));
                if (ms > 0) {
                    setPane(SendRatePane, toQString(transferRateText(delta, ms)));
                }
                sentTotal_ = total;
            });
    connect(&sink_, &ConsoleSink::connectionReceiveRate, this,
            [this](quint64 threadId, quint64 total, quint64 delta, quint64 ms) {
                userList_->setReceived(threadId, total, delta, ms);
                // The receive report sets the flag from scratch, and the send report below can
                // only turn it on. A connection that sent bytes but received none therefore still
                // counts as active.
                activeTransfers_[threadId] = delta > 0;
            });
    connect(&sink_, &ConsoleSink::connectionSendRate, this,
            [this](quint64 threadId, quint64 total, quint64 delta, quint64 ms) {
                userList_->setSent(threadId, total, delta, ms);
                // operator[] inserts false for an id not seen yet, so a send report alone also
                // creates the entry.
                activeTransfers_[threadId] = activeTransfers_[threadId] || delta > 0;
            });
}

void MainWindow::applyLogSettings() {
    struct Kind {
        MessageKind kind;
        SettingKey text;
        SettingKey back;
    };
    // The four message kinds each map to a text color key and a background color key. The option
    // dialog's logOptionsChanged signal calls this function again, so edits apply to the log
    // already on screen.
    const Kind kinds[] = {
        {MessageKind::System, SettingKey::ColorSystemMessage, SettingKey::BackColorSystemMessage},
        {MessageKind::Error, SettingKey::ColorErrorMessage, SettingKey::BackColorErrorMessage},
        {MessageKind::Client, SettingKey::ColorClientMessage, SettingKey::BackColorClientMessage},
        {MessageKind::Server, SettingKey::ColorServerMessage, SettingKey::BackColorServerMessage},
    };
    for (const Kind& k : kinds) {
        logModel_->setColors(k.kind, static_cast<std::uint32_t>(host_.number(k.text)),
                             static_cast<std::uint32_t>(host_.number(k.back)));
    }
    logModel_->setLineLimit(host_.number(SettingKey::ScreenLogMaxLine));
}

void MainWindow::logSystemInfo() {
    // Only the exact value 1 turns the system information on.
    if (host_.number(SettingKey::ShowSystemInfo) != 1) {
        return;
    }
    for (const std::string& line : systemInfoLines()) {
        log_.logMessage(MessageKind::System, line);
    }
}

void MainWindow::setPane(Pane pane, const QString& text) {
    // The timer calls this function every 500 ms; the comparison skips setText when the text is
    // unchanged.
    if (panes_[pane]->text() != text) {
        panes_[pane]->setText(text);
    }
}

QString MainWindow::paneText(int pane) const {
    return panes_.at(static_cast<std::size_t>(pane))->text();
}

void MainWindow::onScreenLinesPending() {
    std::vector<ConsoleSink::ScreenLine> lines = sink_.takeScreenLines();
    if (lines.empty()) {
        return;
    }
    QScrollBar* bar = logView_->verticalScrollBar();
    // Whether the view was at the bottom is checked before the append. A user who scrolled up to
    // read older lines is not pulled down; a view at the end follows the new lines.
    const bool atEnd = bar->value() >= bar->maximum();
    logModel_->appendLines(std::move(lines));
    if (atEnd) {
        logView_->scrollToBottom();
    }
}

void MainWindow::onServerOnline(const QString& address, int port) {
    online_ = true;
    setPane(StatePane, toQString(statePaneText(true, address.toStdString(), port)));
    onlineButton_->setText(QStringLiteral("Off-line"));
    // Going online picks the tray state from the rows already listed, and onMainTimer refines it
    // every tick.
    tray_->setState(userList_->rowCount() > 0 ? TrayIcon::State::OnlineWithClients
                                              : TrayIcon::State::Online);
    if (host_.number(SettingKey::ShowTipWindow) == 1) {
        services_.tip->show(
            QStringLiteral("Tarvik Server"),
            toQString(expandOnlineTip(host_.text(SettingKey::OnlineTip), address.toStdString(),
                                      port, logTimestamp())));
    }
    if (host_.number(SettingKey::PlaySound) == 1) {
        playSound(static_cast<int>(SettingKey::OnlineSound));
    }
}

void MainWindow::onServerOffline() {
    online_ = false;
    setPane(StatePane, QStringLiteral("Server Offline"));
    onlineButton_->setText(QStringLiteral("On-line"));
    tray_->setState(TrayIcon::State::Offline);
    // The controller empties its list of announced users as it goes off-line.
}

void MainWindow::onLoginAnnounced(quint64 threadId, const QString& user, const QString& address,
                                  int port) {
    // Here any nonzero value plays the sound and shows the tip, while onServerOnline requires
    // exactly 1.
    if (host_.number(SettingKey::PlaySound) != 0) {
        playSound(static_cast<int>(SettingKey::ConnectedSound));
    }
    // The previous tip is hidden first, so that tip is removed even when ShowTipWindow is off.
    services_.tip->hide();
    if (host_.number(SettingKey::ShowTipWindow) != 0) {
        services_.tip->show(
            QStringLiteral("Tarvik Server"),
            toQString(expandConnectedTip(host_.text(SettingKey::ConnectedTip), user.toStdString(),
                                         address.toStdString(), port, logTimestamp())));
    }
    // announcedThread_ records which connection owns the tip now showing, so onUserLoggedIn can
    // tell whether that tip is its own.
    announcedThread_ = threadId;
}

void MainWindow::onUserLoggedIn(quint64 threadId, const QString& user, const QString& address,
                                int) {
    // If the login is the one just announced, its tip stays up; otherwise the tip belongs to
    // another connection and is removed. In either case the record is reset to 0.
    if (announcedThread_ != threadId) {
        services_.tip->hide(); // a login announced before: the tip of another goes
    }
    announcedThread_ = 0;
    userList_->addLogin(threadId, user, address, localTimeNow());
    // The account fields arrive later through the callback, with this as its context, and are
    // written into the row by thread id.
    host_.accountInfo(user.toStdString(), this, [this, threadId](std::vector<std::string> fields) {
        userList_->setAccountInfo(threadId, fields);
    });
}

void MainWindow::onHostNameUnresolved(const QString& hostName) {
    if (resolveBoxOpen_) {
        return; // the box of this run of failures is still up
    }
    resolveBoxOpen_ = true;
    // message() sets WA_DeleteOnClose on the box, so its destroyed signal fires when the box is
    // dismissed. The next failure after that may open a new box.
    QWidget* box = message(QStringLiteral("Tarvik Server"),
                           QStringLiteral("Can not resolve hostname %1").arg(hostName), true);
    connect(box, &QObject::destroyed, this, [this] { resolveBoxOpen_ = false; });
}

void MainWindow::playSound(int settingKey) {
    // The int is the numeric value of a SettingKey, so playSound can be called with any of the
    // sound keys.
    QString file = toQString(host_.text(static_cast<SettingKey>(settingKey)));
    // A relative sound path is looked up through programFile, in the program folder or beside the
    // executable. An absolute path is used as it is.
    if (QFileInfo(file).isRelative()) {
        file = programFile(file);
    }
    services_.sound->play(file);
}

void MainWindow::onMainTimer() {
    const int clients = userList_->rowCount();
    setPane(ClientsPane, QStringLiteral("%1 Clients").arg(clients));
    bool transfer = false;
    for (const auto& [threadId, active] : activeTransfers_) {
        transfer = transfer || active;
    }
    // Tray states in order of priority: off-line, then any connection moving bytes, then clients
    // present, then plain online.
    if (!online_) {
        tray_->setState(TrayIcon::State::Offline);
    } else if (transfer) {
        tray_->setState(TrayIcon::State::Transfer);
    } else {
        tray_->setState(clients > 0 ? TrayIcon::State::OnlineWithClients : TrayIcon::State::Online);
    }
    tray_->setToolTip(toQString(trayToolTipText(clients, receivedTotal_, sentTotal_)));
    // Disconnects sent while the server was off-line never arrive: the controller's list
    // decides which rows stay.
    ConsoleSink* sink = &sink_;
    host_.listConnections(
        [sink](const std::vector<ConnectionRecord>& records) { sink->publishSnapshot(records); });
}

void MainWindow::restorePlacement() {
    // A FrameStatus of -1 means no placement has been stored. A stored frame smaller than 200 by
    // 150 is ignored; for example, left 100 and right 250 gives a width of 150, so the default
    // size stays.
    if (host_.number(SettingKey::FrameStatus) != -1) {
        const int left = host_.number(SettingKey::FrameLeft);
        const int top = host_.number(SettingKey::FrameTop);
        const int right = host_.number(SettingKey::FrameRight);
        const int bottom = host_.number(SettingKey::FrameBottom);
        if (right - left >= 200 && bottom - top >= 150) {
            setGeometry(left, top, right - left, bottom - top);
        }
    }
    const int leftBar = host_.number(SettingKey::LeftBarWidth);
    if (leftBar >= 0) {
        const QList<int> sizes = mainSplitter_->sizes();
        // The side bar gets the stored width and the panes get the rest of the current total, but
        // never less than 200. With a total of 760 and leftBar 200 the sizes become {200, 560};
        // with leftBar 700 they become {700, 200}.
        mainSplitter_->setSizes(
            {leftBar, std::max(200, sizes.value(0) + sizes.value(1) - leftBar)});
    }
    const int logHeight = host_.number(SettingKey::StatusHeight);
    if (logHeight >= 0) {
        const QList<int> sizes = paneSplitter_->sizes();
        // StatusHeight is the height of the screen log, the lower pane. The user list above it
        // keeps at least 60 pixels.
        paneSplitter_->setSizes(
            {std::max(60, sizes.value(0) + sizes.value(1) - logHeight), logHeight});
    }
    // setChecked emits toggled only on a change, which then shows or hides the side bar and the
    // user list through the connections made in buildActions.
    leftBarAction_->setChecked(host_.number(SettingKey::ShowLeftBar) != 0);
    userListAction_->setChecked(host_.number(SettingKey::ShowUserList) != 0);
}

void MainWindow::showAtStart(bool startedAtBoot) {
    const bool trayExists = services_.useTray && TrayIcon::available();
    const bool placementStored = host_.number(SettingKey::FrameStatus) != -1;
    const bool wantsHidden =
        startedAtBoot || (placementStored && host_.number(SettingKey::Minimized) != 0);
    hiddenAtStart_ = wantsHidden && trayExists; // without a tray it could not be reached
    // The tray is told the window state even when the window stays hidden, so its show/hide entry
    // starts out right.
    tray_->setWindowShown(!hiddenAtStart_);
    if (hiddenAtStart_) {
        return;
    }
    // A FrameStatus of 3 is the value storePlacement writes for a maximized window.
    if (host_.number(SettingKey::FrameStatus) == 3) {
        showMaximized();
    } else {
        show();
    }
}

void MainWindow::storePlacement() {
    // normalGeometry gives the restored frame even while the window is maximized, so un-maximizing
    // after the next start returns to the old size. Right and bottom are stored as left plus width
    // and top plus height, which restorePlacement subtracts back.
    const QRect frame = normalGeometry();
    host_.setNumber(SettingKey::FrameStatus, isMaximized() ? 3 : 1);
    host_.setNumber(SettingKey::FrameLeft, frame.left());
    host_.setNumber(SettingKey::FrameTop, frame.top());
    host_.setNumber(SettingKey::FrameRight, frame.left() + frame.width());
    host_.setNumber(SettingKey::FrameBottom, frame.top() + frame.height());
    // A window hidden in the tray is stored as minimized (1), which showAtStart uses to start
    // hidden.
    host_.setNumber(SettingKey::Minimized, isVisible() ? 0 : 1);
    host_.setNumber(SettingKey::LeftBarWidth, mainSplitter_->sizes().value(0));
    host_.setNumber(SettingKey::StatusHeight, paneSplitter_->sizes().value(1));
    host_.setNumber(SettingKey::ShowLeftBar, leftBarAction_->isChecked() ? 1 : 0);
    host_.setNumber(SettingKey::ShowUserList, userListAction_->isChecked() ? 1 : 0);
}

void MainWindow::exitConsole() {
    // The guard stops a second exit from running after finishExit has begun.
    if (exiting_) {
        return;
    }
    if (host_.number(SettingKey::ConfirmExit) == 1 &&
        !confirm(QStringLiteral("Really Exit Tarvik Server ?"))) {
        return;
    }
    finishExit(true);
}

void MainWindow::exitForTask() {
    if (!exiting_) {
        finishExit(false);
    }
}

void MainWindow::exitOnSignal() {
    if (!exiting_) {
        finishExit(true);
    }
}

void MainWindow::finishExit(bool storePlacementNow) {
    // exiting_ is set first so that close() below passes through closeEvent and showAndRaise
    // refuses to bring the window back. The timer is stopped so no more rounds of listConnections
    // start.
    exiting_ = true;
    mainTimer_->stop();
    if (storePlacementNow) {
        storePlacement();
    }
    // The server goes off-line before the monitor windows close and the window itself goes.
    host_.goOffline();
    for (auto& [threadId, window] : monitors_) {
        // The QPointer is null for a monitor that is already gone; only windows still open are
        // closed.
        if (window) {
            window->close();
        }
    }
    close();
    // The icon is hidden so it does not stay behind in the system tray after the window closes.
    tray_->icon()->hide();
    emit exitRequested();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (exiting_) {
        event->accept();
        return;
    }
    // Unless an exit is under way, closing the window is a hide where a tray exists; without a
    // tray it becomes an exit, with the usual confirmation.
    event->ignore();
    if (services_.useTray && TrayIcon::available()) {
        minimizeToTray();
    } else {
        exitConsole();
    }
}

void MainWindow::showEvent(QShowEvent* event) {
    // The tray's record of whether the window is shown follows every real show and hide, including
    // those the window system starts.
    QMainWindow::showEvent(event);
    tray_->setWindowShown(true);
}

void MainWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    tray_->setWindowShown(false);
}

void MainWindow::showAndRaise() {
    if (exiting_) {
        return;
    }
    // showNormal also brings back a window that was minimized or hidden.
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::minimizeToTray() {
    hide();
}

bool MainWindow::confirm(const QString& text) {
    // A confirm callback given in the services answers instead of a dialog box.
    if (services_.confirm) {
        return services_.confirm(text);
    }
    return QMessageBox::question(this, QStringLiteral("Confirm"), text,
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

QWidget* MainWindow::message(const QString& caption, const QString& text, bool error) {
    // Not modal: the window keeps drawing and the controller is never waited for.
    auto* box = new QMessageBox(error ? QMessageBox::Critical : QMessageBox::Warning, caption, text,
                                QMessageBox::Ok, this);
    // The box deletes itself when dismissed, so callers may watch its destroyed signal, as
    // onHostNameUnresolved does.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
    return box;
}

void MainWindow::openFile(const QString& path) {
    if (services_.openFile) {
        services_.openFile(path);
        return;
    }
    // The default opens the file with whatever handler the desktop has for its type.
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

QString MainWindow::programFile(const QString& name) const {
    // The help page and the tips ship beside the executable; a program folder given with
    // --home may have its own.
    const QString inFolder = programFolder_ + name;
    const QString beside = QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
    // The program folder wins when it holds the file, or when neither place does. The copy beside
    // the executable is used only when it alone exists.
    return QFileInfo::exists(inFolder) || !QFileInfo::exists(beside) ? inFolder : beside;
}

} // namespace tarvik
