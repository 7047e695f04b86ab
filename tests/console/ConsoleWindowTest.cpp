// The console's main window driven against a real controller on a free loopback port, on the
// offscreen platform: the on-line switch, the user list fed by real FTP clients, the login
// announcement, the operator commands on connections, the dialogs and the single-instance
// hand-over. Sounds and tips go to recording fakes; every wait is bounded.

#include "accounts/UserDatabase.h"
#include "console/ConsoleController.h"
#include "console/ConsoleSink.h"
#include "console/MainWindow.h"
#include "console/Notifications.h"
#include "console/OperatorDialogs.h"
#include "console/ScreenLogModel.h"
#include "console/SingleInstance.h"
#include "console/UserList.h"
#include "logging/LogSink.h"
#include "tests/console/ConsoleTestSupport.h"
#include "tests/engine/EndToEndSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RecordingPowerActions.h"
#include "tests/support/TempDir.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QToolBar>
#include <QTreeWidget>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

// Keeps every sound file the window asks to play, in order, so tests can count how often each
// sound was played.
class RecordingSound : public SoundPlayer {
public:
    void play(const QString& file) override { played.push_back(file); }
    // Matches by suffix, so a played path that ends in a configured name such as "online.wav"
    // still counts.
    int count(const QString& name) const {
        return static_cast<int>(std::count_if(played.begin(), played.end(),
                                              [&](const QString& f) { return f.endsWith(name); }));
    }
    std::vector<QString> played;
};

// Keeps each tip the window shows as "title|text", so one string holds both parts.
class RecordingTip : public TipPresenter {
public:
    void show(const QString& title, const QString& text) override {
        shown.push_back(title + "|" + text);
    }
    void hide() override { ++hidden; }
    // Matches by substring, so a test can look for the text part alone without knowing the title.
    int count(const QString& part) const {
        return static_cast<int>(std::count_if(shown.begin(), shown.end(),
                                              [&](const QString& t) { return t.contains(part); }));
    }
    std::vector<QString> shown;
    int hidden = 0;
};

// A console on a temporary program folder with the accounts anna, bob and carl (password
// "pw"; anna has a home folder with the subfolder "sub"), its controller on a free port.
class ConsoleFixture : public ::testing::Test {
protected:
    // The accounts are saved to Data/ before the controller is built and started, so they are on
    // disk when it first needs them. If saving fails, the test stops here.
    void SetUp() override {
        std::filesystem::create_directories(dir_.path() + "Data");
        std::filesystem::create_directories(dir_.path() + "home/sub");
        UserDatabase accounts(dir_.path() + "Data/");
        CUser anna = accountWithHome("anna", "pw", dir_.path() + "home");
        anna.infoEmail = "anna@example.org";
        accounts.addOrReplaceAccount(anna);
        accounts.addOrReplaceAccount(makeAccount("bob", "pw"));
        // carl's password differs from "pw" so that the password-hiding test can look for
        // "secretpw" in the Last Command cell without matching other text.
        accounts.addOrReplaceAccount(makeAccount("carl", "secretpw"));
        ASSERT_TRUE(accounts.saveUsers());

        host_.emplace(dir_.path());
        // Each test gets its own free port, so tests do not depend on one another's sockets.
        port_ = freeLoopbackPort();
        host_->setNumber(SettingKey::Serverport, port_);
        host_->setNumber(SettingKey::ShowSystemInfo, 0);
        // Naming the three sounds lets RecordingSound tell apart the on-line, login and error
        // events by suffix.
        host_->settings().setText(SettingKey::OnlineSound, "online.wav");
        host_->settings().setText(SettingKey::ConnectedSound, "connected.wav");
        host_->settings().setText(SettingKey::ErrorSound, "error.wav");
        log_.emplace(host_->settings());
        sink_.emplace(*log_);
        ConsoleServices services;
        services.sound = &sound_;
        services.tip = &tip_;
        // Every confirmation is answered yes, and its question is recorded, so tests can both go
        // through the guarded actions and check the wording asked.
        services.confirm = [this](const QString& text) {
            questions_.push_back(text);
            return true;
        };
        services.openFile = [this](const QString& path) { opened_.push_back(path); };
        // Without a tray the window behaves differently at start and on close;
        // WithoutATrayTheWindowIsShownEvenWhenStartedAtBoot relies on this.
        services.useTray = false;
        window_.emplace(*host_, *sink_, *log_, QString::fromStdString(dir_.path()), services);
        // exitRequested only sets a flag here, so the test run itself is not ended when a test
        // exits the console.
        QObject::connect(&*window_, &MainWindow::exitRequested, [this] { exited_ = true; });
        // The window is connected before the controller starts, so it sees the controller's first
        // events.
        host_->start(&*sink_, "127.0.0.1", &power_);
        window_->show();
    }

    // The window is built on references to host_, sink_ and log_, so it is destroyed first. The
    // controller is shut down before the sink and log it writes to are reset. Finally, no test may
    // have triggered a power action.
    void TearDown() override {
        window_.reset();
        host_->shutdown();
        sink_.reset();
        log_.reset();
        host_.reset();
        EXPECT_TRUE(power_.calls.empty());
    }

    // Goes on-line through the window itself, not the controller, so the window's own state change
    // is what the test waits for.
    void goOnline() {
        window_->goOnline();
        ASSERT_TRUE(waitUntil([this] { return window_->isServerOnline(); }));
    }

    // Logs a client in and waits for its row; its thread id.
    quint64 loginRow(FtpTestClient& client, const std::string& user,
                     const std::string& password = "pw") {
        EXPECT_TRUE(loggedIn(client, port_, user, password));
        quint64 threadId = 0;
        EXPECT_TRUE(waitUntil([&] {
            for (const UserList::Row& row : window_->userList().rows()) {
                if (row.userName.compare(QString::fromStdString(user), Qt::CaseInsensitive) == 0 &&
                    std::none_of(known_.begin(), known_.end(),
                                 [&](quint64 id) { return id == row.threadId; })) {
                    threadId = row.threadId;
                    return true;
                }
            }
            return false;
        })) << "no row for "
            << user;
        known_.push_back(threadId);
        return threadId;
    }

    // Relies on rows() being in the same order as the tree's top-level items, since row i's thread
    // id decides whether item i is selected.
    void select(quint64 threadId) {
        QTreeWidget* tree = window_->userList().widget();
        tree->clearSelection();
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            if (window_->userList().rows()[static_cast<std::size_t>(i)].threadId == threadId) {
                tree->topLevelItem(i)->setSelected(true);
            }
        }
    }

    UserList& users() { return window_->userList(); }

    TempDir dir_;
    std::uint16_t port_ = 0;
    RecordingSound sound_;
    RecordingTip tip_;
    RecordingPowerActions power_;
    std::vector<QString> questions_;
    std::vector<QString> opened_;
    std::vector<quint64> known_;
    bool exited_ = false;
    std::optional<ConsoleController> host_;
    std::optional<LogSink> log_;
    std::optional<ConsoleSink> sink_;
    std::optional<MainWindow> window_;
};

// The form clockText produces, for example "09:03:41", used to check the Login Time cell.
const std::regex kClock(R"(\d\d:\d\d:\d\d)");

} // namespace

// Pane 5 holds the server state. The first toolbar button names the action it would take next, so
// it reads "On-line" while the server is off-line.
TEST_F(ConsoleFixture, GoingOnlineAndOfflineFlipsStatePaneToolbarAndTray) {
    EXPECT_EQ(window_->paneText(5), "Server Offline");
    EXPECT_EQ(window_->onlineButton()->text(), "On-line");
    EXPECT_EQ(window_->tray().state(), TrayIcon::State::Offline);

    goOnline();
    EXPECT_EQ(window_->paneText(5), QString("Online-127.0.0.1-%1").arg(port_));
    EXPECT_EQ(window_->onlineButton()->text(), "Off-line");
    // The tray state is waited for rather than checked at once, because it can change after
    // isServerOnline already reports true.
    ASSERT_TRUE(waitUntil([this] { return window_->tray().state() == TrayIcon::State::Online; }));
    EXPECT_EQ(sound_.count("online.wav"), 1);
    EXPECT_EQ(tip_.count(QString("Ftp Server started at 127.0.0.1 %1").arg(port_)), 1);

    // Going off-line asks first. The recorded confirm answers yes, and its question is checked
    // below.
    window_->toggleOnline(); // asks first
    ASSERT_TRUE(waitUntil([this] { return !window_->isServerOnline(); }));
    EXPECT_EQ(questions_.back(), "Do you really want to take the server off-line?");
    EXPECT_EQ(window_->paneText(5), "Server Offline");
    EXPECT_EQ(window_->onlineButton()->text(), "On-line");
    EXPECT_EQ(window_->tray().state(), TrayIcon::State::Offline);
    // Pane 0 counts the clients, and going off-line sets it back to zero.
    EXPECT_EQ(window_->paneText(0), "0 Clients");
}

// The second toolbar button stops or allows new connections. Only closing asks for confirmation,
// and its question contains a CRLF.
TEST_F(ConsoleFixture, ClosingAndOpeningFlipsTheSecondToolbarLabel) {
    EXPECT_EQ(window_->openButton()->text(), "Close");
    window_->toggleOpen();
    ASSERT_TRUE(waitUntil([this] { return window_->openButton()->text() == "Open"; }));
    EXPECT_EQ(questions_.back(), "Warning: you are about to close your server from new "
                                 "connection!\r\n Do you really want to close it?");
    window_->toggleOpen();
    ASSERT_TRUE(waitUntil([this] { return window_->openButton()->text() == "Close"; }));
    EXPECT_EQ(questions_.size(), 1u); // opening asks nothing
}

// A listener bound to every address on the fixture's port makes the controller's own bind fail, so
// going on-line fails.
TEST_F(ConsoleFixture, AFailedStartPlaysTheErrorSound) {
    // Another socket holds the port.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    window_->goOnline();
    ASSERT_TRUE(waitUntil([this] { return sound_.count("error.wav") == 1; }));
    EXPECT_FALSE(window_->isServerOnline());
    EXPECT_EQ(window_->paneText(5), "Server Offline");
    // A start that the console did not ask for (a scheduled task calls the controller the
    // same way) is answered alike.
    host_->post([](ServerController& controller) { controller.startServer(); });
    ASSERT_TRUE(waitUntil([this] { return sound_.count("error.wav") == 2; }));
    ::close(holder);
}

// The row starts with the client's address, a clock-form login time and the root folder, and later
// commands update it.
TEST_F(ConsoleFixture, ALoginAddsARowThatCommandsUpdateAndTheDisconnectRemoves) {
    goOnline();
    FtpTestClient anna;
    const quint64 id = loginRow(anna, "anna");
    EXPECT_EQ(users().cell(id, UserList::Address), "127.0.0.1");
    EXPECT_TRUE(std::regex_match(users().cell(id, UserList::LoginTime).toStdString(), kClock));
    EXPECT_EQ(users().cell(id, UserList::Directory), "/");
    ASSERT_TRUE(waitUntil([this] { return window_->paneText(0) == "1 Clients"; }));
    EXPECT_TRUE(window_->tray().toolTip().startsWith("Tarvik Server 1 Clients Recv "))
        << window_->tray().toolTip().toStdString();
    // Either tray state is accepted, since traffic from the login can leave the icon showing a
    // transfer.
    EXPECT_EQ(window_->tray().state() == TrayIcon::State::OnlineWithClients ||
                  window_->tray().state() == TrayIcon::State::Transfer,
              true);

    EXPECT_EQ(anna.command("CWD sub").code, 250);
    EXPECT_EQ(anna.command("NOOP").code, 200);
    ASSERT_TRUE(waitUntil([&] { return users().cell(id, UserList::Directory) == "/sub"; }));
    ASSERT_TRUE(
        waitUntil([&] { return users().cell(id, UserList::LastCommand).startsWith("NOOP"); }));
    // The hover tip shows the chosen account fields.
    window_->userList().setTipFields(
        {false, false, false, false, false, false, false, false, true, false});
    ASSERT_TRUE(waitUntil([&] {
        QTreeWidget* tree = users().widget();
        return tree->topLevelItemCount() == 1 &&
               tree->topLevelItem(0)->toolTip(0) == "Email: anna@example.org";
    }));

    // After QUIT, both the row and the client count go back to zero.
    anna.command("QUIT");
    ASSERT_TRUE(waitUntil([this] { return users().rowCount() == 0; }));
    ASSERT_TRUE(waitUntil([this] { return window_->paneText(0) == "0 Clients"; }));
}

// The Last Command cell keeps the command word but never the password. This holds for PASS and
// also for SITE PSWD, which carries both the old and the new password.
TEST_F(ConsoleFixture, TheLastCommandCellNeverShowsAPassword) {
    goOnline();
    FtpTestClient carl;
    ASSERT_TRUE(greeted(carl, port_));
    ASSERT_EQ(carl.login("carl", "secretpw").last(), "230 Logged on");
    ASSERT_TRUE(waitUntil([&] {
        return users().rowCount() == 1 &&
               !users().cell(users().rows()[0].threadId, UserList::LastCommand).isEmpty();
    }));
    const quint64 id = users().rows()[0].threadId;
    const QString shown = users().cell(id, UserList::LastCommand);
    EXPECT_TRUE(shown.startsWith("PASS")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("secretpw")) << shown.toStdString();
    // Checking for "secret" rules out both "secretpw" and "newsecret".
    carl.command("SITE PSWD secretpw newsecret");
    ASSERT_TRUE(
        waitUntil([&] { return users().cell(id, UserList::LastCommand).startsWith("SITE"); }));
    EXPECT_FALSE(users().cell(id, UserList::LastCommand).contains("secret"))
        << users().cell(id, UserList::LastCommand).toStdString();
}

// anna logs in twice and bob once, but only two connected sounds and tips follow, one per name.
// Going off-line clears that memory, so a new login after going back on-line is announced again,
// making a third.
TEST_F(ConsoleFixture, ALoginIsAnnouncedOncePerNameUntilTheServerWasOffline) {
    goOnline();
    for (int round = 0; round < 2; ++round) {
        FtpTestClient anna;
        loginRow(anna, "anna");
        anna.command("QUIT");
        ASSERT_TRUE(waitUntil([this] { return users().rowCount() == 0; }));
    }
    FtpTestClient bob;
    loginRow(bob, "bob");
    // Lets any late announcements arrive before counting, so a duplicate would be caught.
    processFor(200ms);
    EXPECT_EQ(sound_.count("connected.wav"), 2); // anna once, bob once
    EXPECT_EQ(tip_.count("anna Connected from 127.0.0.1"), 1);
    EXPECT_EQ(tip_.count("bob Connected from 127.0.0.1"), 1);

    window_->toggleOnline();
    ASSERT_TRUE(waitUntil([this] { return !window_->isServerOnline(); }));
    // Disconnects sent while off-line are dropped; the rows go with the controller's list.
    ASSERT_TRUE(waitUntil([this] { return users().rowCount() == 0; }));
    goOnline();
    FtpTestClient again;
    loginRow(again, "ANNA");
    ASSERT_TRUE(waitUntil([this] { return sound_.count("connected.wav") == 3; }));
    EXPECT_EQ(tip_.count("Connected from 127.0.0.1"), 3);
}

// Kicking closes only the selected connection, and the client receives nothing before the close.
TEST_F(ConsoleFixture, KickEndsTheConnectionWithoutAReply) {
    goOnline();
    FtpTestClient anna, bob;
    const quint64 annaId = loginRow(anna, "anna");
    loginRow(bob, "bob");
    select(annaId);
    window_->kickSelected();
    ASSERT_TRUE(anna.waitForClose(10s));
    EXPECT_EQ(anna.bytesBeforeClose(), "");
    ASSERT_TRUE(waitUntil([this] { return users().rowCount() == 1; }));
    EXPECT_EQ(bob.command("NOOP").code, 200); // the other connection is untouched
}

TEST_F(ConsoleFixture, BlockIpRefusesTheNextConnectionFromThatAddress) {
    goOnline();
    FtpTestClient anna;
    const quint64 id = loginRow(anna, "anna");
    select(id);
    window_->blockSelected();
    std::vector<BlockIpDialog*> dialogs;
    ASSERT_TRUE(waitUntil([&] { return !(dialogs = openWindows<BlockIpDialog>()).empty(); }));
    EXPECT_EQ(dialogs[0]->windowTitle(), "Add IP address or range");
    EXPECT_EQ(dialogs[0]->address(), "127.0.0.1");
    dialogs[0]->accept();

    bool refused = false;
    ASSERT_TRUE(waitUntil([&] {
        FtpTestClient next;
        if (!next.connect(port_)) {
            return false;
        }
        refused = next.readReply().code == 421;
        return refused;
    }));
    EXPECT_EQ(anna.command("NOOP").code, 200); // a block refuses new connections only

    // The same address again is reported, not added twice.
    select(id);
    window_->blockSelected();
    ASSERT_TRUE(waitUntil([&] { return !(dialogs = openWindows<BlockIpDialog>()).empty(); }));
    dialogs[0]->accept();
    ASSERT_TRUE(waitUntil([] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() &&
                w->property("text").toString() == "127.0.0.1 is already in blocked list") {
                return true;
            }
        }
        return false;
    }));
}

// With the notice box checked, the message ends with the SITE MSG hint. Both anna and bob get it
// as one 214 line.
TEST_F(ConsoleFixture, ABroadcastReachesTheListedUsersAsA214Line) {
    goOnline();
    FtpTestClient anna, bob;
    loginRow(anna, "anna");
    loginRow(bob, "bob");
    window_->broadcastMessage();
    std::vector<SendMessageDialog*> dialogs;
    ASSERT_TRUE(waitUntil([&] { return !(dialogs = openWindows<SendMessageDialog>()).empty(); }));
    SendMessageDialog* dialog = dialogs[0];
    EXPECT_EQ(dialog->windowTitle(), "Broadcast Message");
    EXPECT_EQ(dialog->noticeBox()->text(), "&Replay Notice");
    // The time box starts unchecked, so the first send has no timestamp.
    EXPECT_FALSE(dialog->timeBox()->isChecked());
    dialog->textField()->setText("Server restarts at noon");
    dialog->noticeBox()->setChecked(true);
    dialog->send();
    for (FtpTestClient* client : {&anna, &bob}) {
        const std::optional<std::string> line = client->readLine();
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line,
                  "214 Server restarts at noon You can reply using : SITE MSG <your message>");
    }
    // A user who logs in after the window opened is not among its addressees.
    FtpTestClient carl;
    loginRow(carl, "carl", "secretpw");
    dialog->timeBox()->setChecked(true);
    dialog->send();
    const std::optional<std::string> again = anna.readLine();
    ASSERT_TRUE(again.has_value());
    // With the time box checked, the line starts with the date, two spaces and the time, followed
    // directly by the message with no space in between.
    EXPECT_TRUE(std::regex_search(
        *again, std::regex(R"(^214 \d{4}-\d{1,2}-\d{1,2}  \d\d:\d\d:\d\dServer restarts)")))
        << *again;
    EXPECT_TRUE(carl.expectNoDataWithin(300ms));
}

// Only the selected connection receives the message. The dialog's title names that user.
TEST_F(ConsoleFixture, SendMessageReachesTheSelectedUserOnly) {
    goOnline();
    FtpTestClient anna, bob;
    const quint64 annaId = loginRow(anna, "anna");
    loginRow(bob, "bob");
    select(annaId);
    window_->sendMessageToSelected();
    std::vector<SendMessageDialog*> dialogs;
    ASSERT_TRUE(waitUntil([&] { return !(dialogs = openWindows<SendMessageDialog>()).empty(); }));
    EXPECT_EQ(dialogs[0]->windowTitle(), "Send Message To User anna");
    EXPECT_EQ(dialogs[0]->noticeBox()->text(), "&Reply Notice");
    dialogs[0]->textField()->setText("Hi");
    dialogs[0]->send();
    EXPECT_EQ(anna.readLine().value_or(""), "214 Hi");
    EXPECT_TRUE(bob.expectNoDataWithin(300ms));
}

// Monitoring the same connection twice brings back the window already open, not a second one.
// Closing the window detaches it, and the connection carries on.
TEST_F(ConsoleFixture, AMonitorShowsTheConnectionsLinesOneWindowPerConnection) {
    goOnline();
    FtpTestClient anna;
    const quint64 id = loginRow(anna, "anna");
    select(id);
    window_->monitorSelected();
    MonitorWindow* monitor = window_->monitorOf(id);
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->windowTitle(), "Monitor User anna");
    // The controller attaches the monitor in its own time, so the wait gives it time to do so
    // before NOOP is sent. Otherwise the NOOP line could be missed.
    processFor(100ms); // the controller attaches the monitor
    EXPECT_EQ(anna.command("NOOP").code, 200);
    ASSERT_TRUE(waitUntil([&] { return monitor->text().contains("NOOP"); }));

    window_->monitorSelected(); // the same connection again: the open window
    EXPECT_EQ(window_->monitorOf(id), monitor);
    EXPECT_EQ(openWindows<MonitorWindow>().size(), 1u);

    monitor->close();
    ASSERT_TRUE(waitUntil([&] { return window_->monitorOf(id) == nullptr; }));
    EXPECT_EQ(anna.command("NOOP").code, 200); // the connection goes on without its monitor
}

// ShowTipWindow is 0, yet a message from a user still brings up a tip.
TEST_F(ConsoleFixture, MessagesFromUsersShowATipAndFillTheMessageList) {
    host_->setNumber(SettingKey::ShowTipWindow, 0); // this tip shows anyway
    goOnline();
    FtpTestClient anna;
    loginRow(anna, "anna");
    EXPECT_EQ(anna.command("SITE MSG hello there").code / 100, 2);
    ASSERT_TRUE(waitUntil(
        [this] { return tip_.count("anna send message hello there to Administrator") == 1; }));

    window_->openMessageList();
    std::vector<MessageListDialog*> lists;
    ASSERT_TRUE(waitUntil([&] { return !(lists = openWindows<MessageListDialog>()).empty(); }));
    QTreeWidget* list = lists[0]->list();
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "anna");
    EXPECT_EQ(list->topLevelItem(0)->text(2), "127.0.0.1");
    EXPECT_EQ(list->topLevelItem(0)->text(3), "hello there");
    EXPECT_EQ(anna.command("SITE MSG second").code / 100, 2);
    processFor(200ms);
    // The list shows what it had when it was opened. A second message only appears after
    // refurbish().
    EXPECT_EQ(list->topLevelItemCount(), 1); // only "Refurbish" reloads
    lists[0]->refurbish();
    EXPECT_EQ(list->topLevelItemCount(), 2);
    lists[0]->close();
}

// The 17 rows hold two sets of statistics: all sessions from row 0, a blank spacer at row 8, and
// the current session from row 9. Row 10 already counts anna's login. The kilobyte rows use
// kilobyteText's format.
TEST_F(ConsoleFixture, TheStatisticsWindowShowsBothSetsAndResets) {
    goOnline();
    FtpTestClient anna;
    loginRow(anna, "anna");
    window_->openStatistics();
    std::vector<StatisticsDialog*> dialogs;
    ASSERT_TRUE(waitUntil([&] { return !(dialogs = openWindows<StatisticsDialog>()).empty(); }));
    QTreeWidget* list = dialogs[0]->list();
    ASSERT_EQ(list->topLevelItemCount(), 17);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "---All Sessions---");
    EXPECT_EQ(list->topLevelItem(5)->text(0), "Fail Uploads");
    EXPECT_EQ(list->topLevelItem(8)->text(0), " ");
    EXPECT_EQ(list->topLevelItem(9)->text(0), "---This Sessions---");
    EXPECT_EQ(list->topLevelItem(13)->text(0), "Failed Downloads");
    EXPECT_EQ(list->topLevelItem(10)->text(1), "1"); // anna is logged in now
    ASSERT_TRUE(waitUntil([&] { return list->topLevelItem(15)->text(1) != "0.000000 KB"; }));
    EXPECT_TRUE(std::regex_match(list->topLevelItem(15)->text(1).toStdString(),
                                 std::regex(R"(\d+\.\d{6} KB)")));
    // Resetting through the controller must reach the open window, so row 16 shows zero again.
    host_->resetStatistics();
    ASSERT_TRUE(waitUntil([&] { return list->topLevelItem(16)->text(1) == "0.000000 KB"; }));
    dialogs[0]->close();
}

// With nothing selected, copy takes every line. Each line ends with CRLF.
TEST_F(ConsoleFixture, CopyTakesTheSelectedLinesOrAllAndClearEmptiesTheLog) {
    log_->logMessage(MessageKind::System, "first line");
    log_->logMessage(MessageKind::Error, "second line");
    log_->logMessage(MessageKind::System, "third line");
    ASSERT_TRUE(waitUntil([this] { return window_->screenLog().rowCount() == 3; }));
    window_->copyLogToClipboard();
    EXPECT_EQ(QApplication::clipboard()->text(), "first line\r\nsecond line\r\nthird line\r\n");

    QListView* view = window_->screenLogView();
    // Rows 2 and 0 are selected in that order, but the copy lists them in log order.
    view->selectionModel()->select(window_->screenLog().index(2), QItemSelectionModel::Select);
    view->selectionModel()->select(window_->screenLog().index(0), QItemSelectionModel::Select);
    window_->copyLogToClipboard();
    EXPECT_EQ(QApplication::clipboard()->text(), "first line\r\nthird line\r\n");

    // The log menu's check marks follow the two switches.
    window_->logMenu()->actions()[2]->trigger(); // "Log to Screen" off
    log_->logMessage(MessageKind::System, "not shown");
    processFor(100ms);
    EXPECT_EQ(window_->screenLog().rowCount(), 3);
    window_->logMenu()->actions()[2]->trigger();
    EXPECT_TRUE(log_->screenLogOn());

    window_->clearLog();
    EXPECT_EQ(window_->screenLog().rowCount(), 0);
}

// An exit made for a task asks nothing and stores no window placement, so FrameStatus keeps -1.
TEST_F(ConsoleFixture, ExitStoresPlacementAndTheOfflineExitTaskDoesNot) {
    window_->exitForTask();
    EXPECT_TRUE(exited_);
    // The test waits for an empty call on the controller, so that whatever the exit handed to the
    // controller is done before the settings are read.
    host_->call([](ServerController&) {}).wait();
    EXPECT_EQ(host_->number(SettingKey::FrameStatus), -1);
    EXPECT_TRUE(questions_.empty());
}

// A normal exit asks its question once and stores the placement: not minimized, user list shown.
TEST_F(ConsoleFixture, ExitAsksWhenConfirmExitIsOneAndStoresThePlacement) {
    window_->exitConsole();
    EXPECT_TRUE(exited_);
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0], "Really Exit Tarvik Server ?");
    host_->call([](ServerController&) {}).wait();
    EXPECT_NE(host_->number(SettingKey::FrameStatus), -1);
    EXPECT_EQ(host_->number(SettingKey::Minimized), 0);
    EXPECT_EQ(host_->number(SettingKey::ShowUserList), 1);
}

// TIPS.TXT is read from the program folder. The ';' line is a comment and the blank line separates
// the two tips. Which tip comes first is not fixed, but nextTip must show a different one.
TEST_F(ConsoleFixture, HelpTipsAboutAndTheLogFileOpenFromTheProgramFolder) {
    {
        std::ofstream tips(dir_.path() + "TIPS.TXT");
        tips << "; a comment\nFirst tip.\n\nSecond tip.\n";
    }
    window_->openTipOfTheDay();
    std::vector<TipOfTheDayDialog*> tips;
    ASSERT_TRUE(waitUntil([&] { return !(tips = openWindows<TipOfTheDayDialog>()).empty(); }));
    const QString first = tips[0]->currentTip();
    EXPECT_TRUE(first == "First tip." || first == "Second tip.") << first.toStdString();
    tips[0]->nextTip();
    EXPECT_NE(tips[0]->currentTip(), first);
    tips[0]->close();

    window_->openAbout();
    std::vector<AboutDialog*> about;
    ASSERT_TRUE(waitUntil([&] { return !(about = openWindows<AboutDialog>()).empty(); }));
    bool versionShown = false;
    for (QLabel* label : about[0]->findChildren<QLabel*>()) {
        versionShown = versionShown || label->text() == "Tarvik Server Version 1.6.8";
    }
    EXPECT_TRUE(versionShown);
    about[0]->close();

    window_->openHelp();
    // Only the help file is handed to openFile. viewLogFile adds nothing because no log file is
    // open.
    window_->viewLogFile(); // no log file opened in this fixture: nothing to open
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_TRUE(opened_[0].endsWith("/HELP.html")) << opened_[0].toStdString();
}

// Each action is compared as its text, a tab, then its shortcut text. Actions without a shortcut
// therefore end with a bare tab, and trailing spaces in a text must match exactly.
TEST_F(ConsoleFixture, MenusCarryTheirTextsAndShortcuts) {
    QStringList seen;
    for (QAction* action : window_->findChildren<QAction*>()) {
        seen << action->text() + "\t" + action->shortcut().toString();
    }
    for (const char* expected : {"&Go Online\tCtrl+S",
                                 "&Close Server\tCtrl+P",
                                 "&Minimize To Tray\t",
                                 "E&xit\tCtrl+Q",
                                 "&Wizard\tCtrl+W",
                                 "&User Accounts    \tCtrl+U",
                                 "&Option\tCtrl+O",
                                 "Logging To S&creen\t",
                                 "Logging To &File\t",
                                 "&View Log File\t",
                                 "&Toolbar\t",
                                 "&Statusbar\t",
                                 "&Always On Top\t",
                                 "Show &Left Bar\t",
                                 "Show &User List\t",
                                 "&Grid\t",
                                 "Statistics\t",
                                 "Message List\t",
                                 "&Help\t",
                                 "Tip of the day\t",
                                 "&About...\t"}) {
        EXPECT_TRUE(seen.contains(expected)) << expected;
    }
    QStringList toolbar;
    for (QAction* action : window_->toolBar()->actions()) {
        if (!action->isSeparator()) {
            toolbar << action->text();
        }
    }
    // Separators are left out, so only the eight labelled buttons are compared, in order.
    EXPECT_EQ(toolbar, QStringList({"On-line", "Close", "On-top", "Log-SCR", "Log-File", "Help",
                                    "About", "Exit"}));
    QStringList userMenu;
    for (QAction* action : window_->userListMenu()->actions()) {
        userMenu << action->text();
    }
    EXPECT_EQ(userMenu, QStringList({"Kick User", "Block IP", "Monitor User", "Send Message",
                                     "Broadcast Message", "Tip Info"}));
    QStringList logMenu;
    for (QAction* action : window_->logMenu()->actions()) {
        logMenu << action->text();
    }
    EXPECT_EQ(logMenu, QStringList({"C&opy to Clipboard", "&Clear All", "Log to Screen",
                                    "Log to File", "View Log File"}));
    QStringList columns;
    QTreeWidget* tree = users().widget();
    for (int i = 0; i < tree->columnCount(); ++i) {
        columns << tree->headerItem()->text(i);
    }
    EXPECT_EQ(columns, QStringList({"name", "Ip Adress", "Login Time", "Last Command", "Directory",
                                    "Received", "Receive Speed", "Sent", "Send Speed"}));
    EXPECT_EQ(window_->windowTitle(), "Tarvik Server");
}

// The two failures come from another thread, as the controller's would. Together they bring up one
// box. A further failure after that box is closed brings up a new one.
TEST_F(ConsoleFixture, AnUnresolvableHostNameIsReportedByOneBoxPerRunOfFailures) {
    const auto boxes = [] {
        int count = 0;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() &&
                widget->property("text").toString() == "Can not resolve hostname nowhere.invalid") {
                ++count;
            }
        }
        return count;
    };
    // The resolver's Error line, as the controller logs it from its own thread.
    std::thread([this] {
        sink_->logMessage(MessageKind::Error, "Can not resolve hostname nowhere.invalid");
        sink_->logMessage(MessageKind::Error, "Can not resolve hostname nowhere.invalid");
    }).join();
    ASSERT_TRUE(waitUntil([&] { return boxes() == 1; }));
    // Gives a possible second box time to appear before the count is checked again.
    processFor(100ms);
    EXPECT_EQ(boxes(), 1);
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->property("text").toString().startsWith("Can not resolve")) {
            widget->close();
        }
    }
    ASSERT_TRUE(waitUntil([&] { return boxes() == 0; }));
    std::thread([this] {
        sink_->logMessage(MessageKind::Error, "Can not resolve hostname nowhere.invalid");
    }).join();
    ASSERT_TRUE(waitUntil([&] { return boxes() == 1; })); // a new run of failures
}

// Even with start-at-boot asked for, a window without a tray is shown. Its close button then leads
// to the exit question.
TEST_F(ConsoleFixture, WithoutATrayTheWindowIsShownEvenWhenStartedAtBoot) {
    window_->hide();
    window_->showAtStart(true);
    EXPECT_FALSE(window_->hiddenAtStart());
    EXPECT_TRUE(window_->isVisible());
    // The close button then acts as Exit (with its question).
    window_->close();
    EXPECT_TRUE(exited_);
    EXPECT_EQ(questions_.back(), "Really Exit Tarvik Server ?");
}

// Tested without a server. Thread id 7 is given to a new login while its old row is still listed,
// so that row is replaced and the count stays at 2. prune keeps only the ids it is given.
TEST(ConsoleUserList, AThreadIdSeenAgainReplacesItsStaleRowAndPruningKeepsLiveRows) {
    QTreeWidget tree;
    UserList list(&tree);
    const std::tm now{};
    list.addLogin(7, "anna", "10.0.0.1", now);
    list.addLogin(8, "bob", "10.0.0.2", now);
    const std::uint64_t first = list.rows()[0].number;
    // Thread 7 ended while the server was off-line (its disconnect dropped); the system gave
    // its id to a new connection.
    list.addLogin(7, "carl", "10.0.0.3", now);
    ASSERT_EQ(list.rowCount(), 2);
    EXPECT_EQ(list.cell(7, UserList::Name), "carl");
    for (const UserList::Row& row : list.rows()) {
        EXPECT_NE(row.number, first); // numbers are never reused
    }
    list.prune({7});
    EXPECT_EQ(list.rowCount(), 1);
    // A thread id with no row gives an empty cell.
    EXPECT_EQ(list.cell(8, UserList::Name), "");
}

// With MultiInstance 0 and a first console's InstanceServer listening, a second console sends one
// show request and exits with 0. It touches nothing in the program folder.
TEST(ConsoleSingleInstance, ASecondConsoleWithMultiInstanceZeroRaisesTheFirstAndExits) {
    TempDir dir;
    {
        SettingsStore settings(dir.path());
        settings.setNumber(SettingKey::MultiInstance, 0);
    }
    InstanceServer first(QString::fromStdString(dir.path()));
    ASSERT_TRUE(first.listen());
    int requests = 0;
    QObject::connect(&first, &InstanceServer::showRequested, [&] { ++requests; });

    ChildProcess second(TARVIK_CONSOLE_PATH, {"--home", dir.path()});
    std::optional<int> status;
    // The exit is polled in 10 ms steps inside waitUntil, so Qt events keep running and the show
    // request can be delivered.
    ASSERT_TRUE(waitUntil([&] { return (status = second.waitForExit(10ms)).has_value(); }, 20s));
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(requests, 1);
    // It wrote nothing: no data folder, no log folder.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "Data"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "log"));
}

// The daemon first writes its port setting, then goes on-line. A console started on the same
// folder must exit with 3, and its output must name the daemon.
TEST(ConsoleStartUp, TheConsoleRefusesAProgramFolderThatTheDaemonServes) {
    TempDir dir;
    const std::string port = std::to_string(freeLoopbackPort());
    {
        ChildProcess setting(TARVIK_DAEMON_PATH,
                             {"--home", dir.path(), "setting", "Serverport", port});
        ASSERT_EQ(setting.waitForExit(10s), 0);
    }
    ChildProcess daemon(TARVIK_DAEMON_PATH, {"--home", dir.path()});
    ASSERT_TRUE(daemon.waitForLine("On-line", 10s).has_value()) << daemon.output();
    ChildProcess console(TARVIK_CONSOLE_PATH, {"--home", dir.path()});
    EXPECT_EQ(console.waitForExit(20s), 3);
    EXPECT_NE(console.output().find("tarvik-serverd"), std::string::npos) << console.output();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(20s), 0);
}

// The settings file is cut off in the middle of an element. The console exits with 5, reports the
// file, leaves it byte for byte as it was, and creates no account file.
TEST(ConsoleStartUp, AnUnusableSettingsFileStopsTheConsoleAndIsLeftAlone) {
    TempDir dir;
    const std::string cut = "<TarvikServer>\r\n<Settings>\r\n<Item name=\"Security\"";
    writeFile(dir.file("TarvikServer.xml"), cut);
    ChildProcess console(TARVIK_CONSOLE_PATH, {"--home", dir.path(), "startup"});
    EXPECT_EQ(console.waitForExit(20s), 5) << console.output();
    EXPECT_NE(console.output().find("TarvikServer.xml cannot be parsed"), std::string::npos)
        << console.output();
    EXPECT_EQ(readFile(dir.file("TarvikServer.xml")), cut);
    EXPECT_FALSE(fileExists(dir.file("Data/user.wfd")));
}

// The "startup" word takes the console on-line at once. The loop reconnects until the 220 greeting
// arrives.
TEST(ConsoleStartUp, AStopSignalEndsTheConsoleInOrder) {
    TempDir dir;
    const std::string port = std::to_string(freeLoopbackPort());
    {
        ChildProcess setting(TARVIK_DAEMON_PATH,
                             {"--home", dir.path(), "setting", "Serverport", port});
        ASSERT_EQ(setting.waitForExit(10s), 0);
    }
    // Started with the start word: on-line at once, no tip of the day.
    ChildProcess console(TARVIK_CONSOLE_PATH, {"--home", dir.path(), "startup"});
    FtpTestClient client;
    ASSERT_TRUE(waitUntil([&] {
        client.close();
        return client.connect(static_cast<std::uint16_t>(std::stoi(port))) &&
               client.readReply().code == 220;
    }));
    // SIGTERM must give exit code 0 and close the client connection. It must also write the
    // statistics file and store the placement.
    console.signal(SIGTERM);
    EXPECT_EQ(console.waitForExit(20s), 0);
    EXPECT_TRUE(client.waitForClose(5s));
    // The placement went to the settings, the statistics to their file.
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "Data/statis.wfd"));
    EXPECT_NE(SettingsStore(dir.path()).getNumber(SettingKey::FrameStatus), -1);
}

// Lines logged from another thread wake the window once per batch, not once per line. If more
// lines wait than kMaxPendingLines, the oldest go.
TEST(ConsoleSinkBatches, LinesWakeTheWindowOncePerBatchAndWaitingLinesAreBounded) {
    TempDir dir;
    SettingsStore settings(dir.path());
    LogSink log(settings);
    ConsoleSink sink(log);
    int wakeUps = 0;
    QObject::connect(&sink, &ConsoleSink::screenLinesPending, [&] { ++wakeUps; });
    const std::size_t flood = ConsoleSink::kMaxPendingLines + 5000;
    std::thread writer([&] {
        for (std::size_t i = 0; i < flood; ++i) {
            log.logMessage(MessageKind::Client, "line " + std::to_string(i));
        }
    });
    writer.join();
    processFor(50ms);
    // All the lines are logged before events run, so their wake-ups come as one.
    EXPECT_EQ(wakeUps, 1); // one queued wake-up for the whole batch
    const std::vector<ConsoleSink::ScreenLine> lines = sink.takeScreenLines();
    ASSERT_EQ(lines.size(), ConsoleSink::kMaxPendingLines); // the oldest were dropped
    EXPECT_EQ(lines.back().text, "line " + std::to_string(flood - 1));
    EXPECT_EQ(lines.front().text, "line 5000");

    // After takeScreenLines empties the queue, the next line wakes the window again.
    log.logMessage(MessageKind::Server, "after the batch");
    processFor(50ms);
    EXPECT_EQ(wakeUps, 2);
    ASSERT_EQ(sink.takeScreenLines().size(), 1u);
}

// Passing the line limit empties the model instead of dropping single lines. Five lines against a
// limit of three leave only the last one.
TEST(ConsoleScreenLog, TheScreenLogModelEmptiesWhenItPassesTheLineLimit) {
    ScreenLogModel model;
    model.setLineLimit(3);
    std::vector<ConsoleSink::ScreenLine> batch;
    for (int i = 1; i <= 5; ++i) {
        batch.push_back({"line " + std::to_string(i), MessageKind::System});
    }
    model.appendLines(batch);
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.index(0).data().toString(), "line 5");
}
