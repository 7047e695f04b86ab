// The options dialog driven with a real controller: values reach the settings file and the
// running server, bad input is refused at its field, and "&Reset to Default" on every page.

#include "console/OptionsDialog.h"

#include "config/SettingsStore.h"
#include "console/GeneralPage.h"
#include "console/LogOptionsPage.h"
#include "console/MessagePage.h"
#include "console/Notifications.h"
#include "console/SoundEffectsPage.h"
#include "console/TipWindowPage.h"
#include "tests/console/ConsoleTestSupport.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QHostAddress>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpServer>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>

namespace tarvik::test {
namespace {

// Fixture that runs a real controller and points XDG_CONFIG_HOME at a temporary directory, so the
// autostart entry the dialog writes lands in a place the tests can check and later remove.
class OptionsDialogTest : public ControllerFixture {
protected:
    void SetUp() override {
        // The file the automatic-start setting is expected to create and delete, under the
        // redirected config home.
        autostart_ = QString::fromStdString(configHome_.path()) +
                     QStringLiteral("autostart/tarvik-server.desktop");
        // The earlier value is kept so TearDown can put it back, or unset the variable when there
        // was none.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
            oldConfigHome_ = old;
        }
        ::setenv("XDG_CONFIG_HOME", configHome_.path().c_str(), 1);
        // The controller starts only after the variable is set, so anything it reads from the
        // environment while starting already sees the temporary directory.
        startController();
    }

    void TearDown() override {
        // The dialog holds a reference to the controller, so it is destroyed before the
        // environment is restored and the controller fixture is torn down.
        dialog_.reset();
        if (oldConfigHome_) {
            ::setenv("XDG_CONFIG_HOME", oldConfigHome_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
        ControllerFixture::TearDown();
    }

    // Any dialog from an earlier call is destroyed first. open() returns at once rather than
    // running a nested event loop, so the test can go on driving the widgets.
    OptionsDialog& openDialog() {
        dialog_ = std::make_unique<OptionsDialog>(*host_, nullptr);
        dialog_->open();
        return *dialog_;
    }

    // Returns the first page whose dynamic type is Page. When none matches, the test is marked
    // failed and the process aborts, because no reference could be returned.
    template <typename Page> Page& page() {
        for (OptionsPage* each : dialog_->pages()) {
            if (auto* found = dynamic_cast<Page*>(each)) {
                return *found;
            }
        }
        ADD_FAILURE() << "no such page";
        std::abort();
    }

    // Relies on the dialog having one QDialogButtonBox, since findChild returns the first it
    // finds.
    QPushButton* button(QDialogButtonBox::StandardButton which) {
        return dialog_->findChild<QDialogButtonBox*>()->button(which);
    }

    // Matches the button by its text, mnemonic ampersand included, and returns nullptr when no
    // button has that text.
    QPushButton* resetButton() {
        for (QAbstractButton* each : dialog_->findChild<QDialogButtonBox*>()->buttons()) {
            if (each->text() == QStringLiteral("&Reset to Default")) {
                return qobject_cast<QPushButton*>(each);
            }
        }
        return nullptr;
    }

    // Presses OK and waits until the dialog has closed.
    void acceptDialog() {
        // OK is disabled while an earlier OK is still being applied.
        ASSERT_TRUE(waitUntil([&] { return button(QDialogButtonBox::Ok)->isEnabled(); }));
        button(QDialogButtonBox::Ok)->click();
        // After the dialog hides, settle makes sure the work OK posted to the controller thread
        // has finished before the test reads any setting.
        ASSERT_TRUE(waitUntil([&] { return !dialog_->isVisible(); }));
        settle();
    }

    // Waits until everything posted to the controller thread so far has run.
    void settle() {
        // call returns a future for an empty job; get blocks until that job has run, so reads made
        // afterwards see what earlier jobs stored.
        host_->call([](ServerController&) {}).get();
    }

    // Sets a key through the controller thread, as the console does.
    void store(SettingKey key, int value) {
        // post returns without waiting, so callers follow store with settle before opening a
        // dialog that reads the value.
        host_->post([key, value](ServerController& c) { c.settings().setNumber(key, value); });
    }
    void store(SettingKey key, const std::string& value) {
        host_->post([key, value](ServerController& c) { c.settings().setText(key, value); });
    }

    // True when a client gets the greeting on the port.
    static bool serves(std::uint16_t port) {
        // A three-second limit keeps a dead port from stalling the test; 220 is the FTP reply code
        // for a service ready for a new user.
        FtpTestClient client(std::chrono::milliseconds(3000));
        return client.connect(port) && client.readReply().code == 220;
    }

    TempDir configHome_;
    std::optional<std::string> oldConfigHome_;
    QString autostart_;
    std::unique_ptr<OptionsDialog> dialog_;
};

// The port is set to the server's own port, so applying the page does not move the listener.
TEST_F(OptionsDialogTest, GeneralPageStoresItsValuesAndPassesTheLimitsToTheServer) {
    openDialog();
    auto& general = page<GeneralPage>();
    general.maxUsersBox()->setValue(7);
    general.timeoutBox()->setValue(3);
    general.multiInstanceBox()->setChecked(false);
    general.systemInfoBox()->setChecked(true);
    general.confirmExitBox()->setChecked(false);
    EXPECT_FALSE(general.protocolExtensionsBox()->isChecked()); // off unless chosen
    general.protocolExtensionsBox()->setChecked(true);
    // Button id 1 of the security group is the value expected in SettingKey::Security below.
    general.securityGroup()->button(1)->click();
    general.portEdit()->setText(QString::number(port_));
    acceptDialog();

    EXPECT_EQ(host_->number(SettingKey::MaxUsers), 7);
    EXPECT_EQ(host_->number(SettingKey::Timeout), 3);
    EXPECT_EQ(host_->number(SettingKey::MultiInstance), 0);
    EXPECT_EQ(host_->number(SettingKey::ShowSystemInfo), 1);
    EXPECT_EQ(host_->number(SettingKey::ConfirmExit), 0);
    EXPECT_EQ(host_->number(SettingKey::Security), 1);
    EXPECT_EQ(host_->number(SettingKey::ProtocolExtensions), 1);
    EXPECT_EQ(host_->number(SettingKey::Serverport), port_);
    // The timeout is read back through the controller thread, which shows the running server
    // received it and not only the settings.
    EXPECT_EQ(host_->call([](ServerController& c) { return c.timeout(); }).get(), 3);

    // The stored values are in the settings file, not only in memory.
    SettingsStore reread(dir_.path());
    // A fresh SettingsStore on the same directory reads only what was written to the file.
    EXPECT_EQ(reread.getNumber(SettingKey::MaxUsers), 7);
    EXPECT_EQ(reread.getNumber(SettingKey::Security), 1);
    EXPECT_EQ(reread.getNumber(SettingKey::ConfirmExit), 0);
    EXPECT_EQ(reread.getNumber(SettingKey::ProtocolExtensions), 1);
}

TEST_F(OptionsDialogTest, UserLimitReachesTheRunningServer) {
    goOnline();
    openDialog();
    // A limit of 0 users is accepted by the box and then applied to the live server.
    page<GeneralPage>().maxUsersBox()->setValue(0);
    acceptDialog();
    // With a limit of 0 a new connection is refused at the greeting.
    FtpTestClient client;
    ASSERT_TRUE(client.connect(port_));
    const FtpReply reply = client.readReply();
    EXPECT_NE(reply.code, 220) << reply.text();
    // The refusal is a non-220 reply whose text names the user limit.
    EXPECT_NE(reply.text().find("Too many users"), std::string::npos) << reply.text();
}

TEST_F(OptionsDialogTest, AutomaticStartWritesAndRemovesTheAutostartEntry) {
    // Each case stores an AutoRun value, checks the choice the page shows for it, clicks a choice
    // and checks the stored value and the entry file. For example, stored -1 is shown as
    // AutoRunSession; keeping that choice stores 1 and creates the entry.
    struct Case {
        int stored; // what the page is filled from
        GeneralPage::AutoRunChoice shown;
        GeneralPage::AutoRunChoice chosen;
        int expectStored;
        bool expectEntry;
    };
    const Case cases[] = {
        {-1, GeneralPage::AutoRunSession, GeneralPage::AutoRunSession, 1, true},
        {1, GeneralPage::AutoRunSession, GeneralPage::AutoRunOff, 0, false},
        {0, GeneralPage::AutoRunOff, GeneralPage::AutoRunSession, 1, true},
        {0, GeneralPage::AutoRunOff, GeneralPage::AutoRunOff, 0, false},
    };
    for (const Case& c : cases) {
        // Labels any failure with the stored value of the case that produced it.
        SCOPED_TRACE(c.stored);
        store(SettingKey::AutoRun, c.stored);
        // The stored value must be in place before the dialog opens, because the page is filled
        // when it is opened.
        settle();
        openDialog();
        auto& general = page<GeneralPage>();
        EXPECT_EQ(general.autoRunGroup()->checkedId(), c.shown);
        general.autoRunGroup()->button(c.chosen)->click();
        acceptDialog();
        EXPECT_EQ(host_->number(SettingKey::AutoRun), c.expectStored);
        // The entry's presence on disk follows the chosen mode, not only the stored number.
        EXPECT_EQ(QFile::exists(autostart_), c.expectEntry);
    }
}

TEST_F(OptionsDialogTest, PortChangeMovesTheListener) {
    goOnline();
    const std::uint16_t oldPort = port_;
    // A second free loopback port, distinct from the one the server already listens on.
    const std::uint16_t newPort = freeLoopbackPort();
    openDialog();
    page<GeneralPage>().portEdit()->setText(QString::number(newPort));
    acceptDialog();

    EXPECT_TRUE(serves(newPort));
    FtpTestClient old(std::chrono::milliseconds(2000));
    // After the move the old port no longer accepts connections, so the listener was closed rather
    // than copied.
    EXPECT_FALSE(old.connect(oldPort));
    EXPECT_EQ(host_->number(SettingKey::Serverport), newPort);
}

// The port field holds the port the server is already using; OK must not count that as taken by
// someone else.
TEST_F(OptionsDialogTest, OwnPortIsNotInUse) {
    goOnline();
    openDialog();
    page<GeneralPage>().maxUsersBox()->setValue(50);
    acceptDialog();
    EXPECT_TRUE(serves(port_));
    EXPECT_EQ(host_->number(SettingKey::MaxUsers), 50);
}

TEST_F(OptionsDialogTest, BadPortIsRefusedAtTheFieldAndNothingIsStored) {
    goOnline();
    QTcpServer other;
    // Port 0 lets the system choose a free port, which this other socket then holds, giving the
    // in-use case.
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    const struct {
        QString text;
        const char* said;
    } cases[] = {
        {QStringLiteral("0"), "1 to 65535"},
        {QStringLiteral("65536"), "1 to 65535"},
        {QStringLiteral("abc"), "1 to 65535"},
        {QString(), "1 to 65535"},
        {QString::number(other.serverPort()), "already in use"},
    };
    openDialog();
    auto& general = page<GeneralPage>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // Another page is shown first, so finding General current afterwards proves the dialog
        // turned to the page with the bad field.
        dialog_->showPage(QStringLiteral("Message"));
        general.portEdit()->setText(c.text);
        // A valid change on the same page shows that nothing at all is stored while one field is
        // refused.
        general.maxUsersBox()->setValue(3);
        button(QDialogButtonBox::Ok)->click();
        // Lets the click's events run without waiting for a close that must not happen.
        processFor(std::chrono::milliseconds(50));
        EXPECT_TRUE(dialog_->isVisible());
        EXPECT_EQ(dialog_->currentPage(), &general);
        EXPECT_NE(general.portMessage().indexOf(QLatin1String(c.said)), -1)
            << general.portMessage().toStdString();
        // Drains the controller thread, so a store wrongly posted by the click would already be
        // visible.
        settle();
        EXPECT_EQ(host_->number(SettingKey::Serverport), port_);
        EXPECT_NE(host_->number(SettingKey::MaxUsers), 3);
    }
    // The refusals left the listener on its old port.
    EXPECT_TRUE(serves(port_));
}

TEST_F(OptionsDialogTest, PortThatCannotBeOpenedKeepsTheDialogOpenAndTheOldListener) {
    goOnline();
    const std::uint16_t newPort = freeLoopbackPort();
    openDialog();
    auto& general = page<GeneralPage>();
    general.portEdit()->setText(QString::number(newPort));

    // The controller thread waits until another program has taken the port, which happens
    // after the page's check and before the server tries to move.
    std::promise<void> taken;
    std::shared_future<void> gate = taken.get_future().share();
    // This job blocks the controller thread for up to five seconds, so the apply that OK posts
    // queues behind it while the test takes the port.
    host_->post([gate](ServerController&) { gate.wait_for(std::chrono::seconds(5)); });
    QString failure;
    QObject::connect(&general, &OptionsPage::applyFailed,
                     [&](const QString& text) { failure = text; });
    // The page's own check runs now and passes, because the port is still free at this point.
    button(QDialogButtonBox::Ok)->click();
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, newPort));
    // Releases the controller thread; the queued apply then finds the port taken.
    taken.set_value();

    // The apply reports through applyFailed; OK is enabled again only after that.
    ASSERT_TRUE(waitUntil([&] { return !failure.isEmpty(); }));
    ASSERT_TRUE(waitUntil([&] { return button(QDialogButtonBox::Ok)->isEnabled(); }));
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_EQ(dialog_->currentPage(), &general);
    EXPECT_EQ(general.portMessage(), failure);
    // The failure text includes the number of the port the server keeps using.
    EXPECT_NE(failure.indexOf(QString::number(port_)), -1) << failure.toStdString();
    EXPECT_EQ(host_->number(SettingKey::Serverport), port_);
    EXPECT_TRUE(serves(port_));

    // Once the port is free again, OK moves the server there.
    other.close();
    acceptDialog();
    // A successful apply clears the message left by the failed one.
    EXPECT_EQ(general.portMessage(), QString());
    EXPECT_TRUE(serves(newPort));
    EXPECT_EQ(host_->number(SettingKey::Serverport), newPort);
}

TEST_F(OptionsDialogTest, SecurityChoiceProposesItsPort) {
    const struct {
        int from;
        int to;
        int port;
    } cases[] = {{0, 2, 990}, {2, 1, 21}, {1, 0, 21}, {0, 1, 21}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        store(SettingKey::Security, c.from);
        settle();
        openDialog();
        auto& general = page<GeneralPage>();
        // A port that matches no proposal, so any change made by the click is visible.
        general.portEdit()->setText(QStringLiteral("2121"));
        EXPECT_EQ(general.securityGroup()->checkedId(), c.from);
        general.securityGroup()->button(c.to)->click();
        EXPECT_EQ(general.portEdit()->text(), QString::number(c.port));
        // Choosing the mode already shown changes nothing.
        general.portEdit()->setText(QStringLiteral("2121"));
        general.securityGroup()->button(c.to)->click();
        EXPECT_EQ(general.portEdit()->text(), QStringLiteral("2121"));
        // The fixture's port is restored before OK, so applying does not move the listener to 21
        // or 990.
        general.portEdit()->setText(QString::number(port_));
        acceptDialog();
        EXPECT_EQ(host_->number(SettingKey::Security), c.to);
    }
}

TEST_F(OptionsDialogTest, ResetToDefaultOnEveryPageStoresTheDefaults) {
    // Every key a page edits starts away from its default.
    std::set<SettingKey> edited;
    {
        // A dialog used only to collect every key the pages edit; it is destroyed before the
        // dialog under test opens.
        OptionsDialog probe(*host_, nullptr);
        for (OptionsPage* each : probe.pages()) {
            for (SettingKey key : each->settingKeys()) {
                edited.insert(key);
            }
        }
    }
    // Keys from several different pages must be in the set, so an empty or partial collection
    // cannot pass the test.
    for (SettingKey key :
         {SettingKey::Serverport, SettingKey::WelcomeMessage, SettingKey::OnlineTip,
          SettingKey::PlaySound, SettingKey::ColorErrorMessage, SettingKey::LogType}) {
        EXPECT_EQ(edited.count(key), 1U) << SettingsStore::keyName(key);
    }
    for (SettingKey key : edited) {
        if (key == SettingKey::Serverport) {
            continue; // the fixture's free port
        }
        if (SettingsStore::isNumericKey(key)) {
            // A numeric key whose default is 0 gets 1, and any other gets 0, so every numeric
            // value starts away from its default.
            store(key, SettingsStore::defaultNumber(key) == 0 ? 1 : 0);
        } else {
            store(key, std::string("changed"));
        }
    }
    settle();

    openDialog();
    for (OptionsPage* each : dialog_->pages()) {
        ASSERT_TRUE(dialog_->showPage(each->title()));
        // Reset acts only on the page shown, so each page is shown before its button is clicked.
        resetButton()->click();
    }
    acceptDialog();

    for (SettingKey key : edited) {
        SCOPED_TRACE(SettingsStore::keyName(key));
        if (SettingsStore::isNumericKey(key)) {
            EXPECT_EQ(host_->number(key), SettingsStore::defaultNumber(key));
        } else {
            // The default text is taken from the controller's own settings.
            EXPECT_EQ(host_->text(key), host_->settings().defaultText(key));
        }
    }
}

TEST_F(OptionsDialogTest, ResetActsOnTheShownPageOnly) {
    store(SettingKey::MaxUsers, 5);
    store(SettingKey::ShowTipWindow, 0);
    settle();
    openDialog();
    dialog_->showPage(QStringLiteral("Tip Window"));
    resetButton()->click();
    // Resetting the Tip Window page leaves the General page's edited value as it was.
    EXPECT_EQ(page<GeneralPage>().maxUsersBox()->value(), 5);
    // The box shows the default while the stored value stays 0 until OK.
    EXPECT_TRUE(page<TipWindowPage>().showTipBox()->isChecked());
    // Nothing is stored until OK.
    settle();
    EXPECT_EQ(host_->number(SettingKey::ShowTipWindow), 0);
}

TEST_F(OptionsDialogTest, ReplyTextsWithLineBreaksAreRefused) {
    const SettingKey keys[] = {SettingKey::WelcomeMessage, SettingKey::ByeMessage,
                               SettingKey::ServerClosedMessage, SettingKey::UserLimitMessage,
                               SettingKey::IpBannedMessage};
    openDialog();
    auto& messages = page<MessagePage>();
    for (SettingKey key : keys) {
        // LF, CR and CR LF are each refused on their own.
        for (const char* text : {"two\nlines", "two\rlines", "two\r\nlines"}) {
            SCOPED_TRACE(std::string(SettingsStore::keyName(key)) + " " + text);
            const std::string before = host_->text(key);
            // General is shown first, so the check below proves the dialog turned to the Message
            // page.
            dialog_->showPage(QStringLiteral("General"));
            messages.field(key)->setText(QString::fromUtf8(text));
            button(QDialogButtonBox::Ok)->click();
            processFor(std::chrono::milliseconds(20));
            EXPECT_TRUE(dialog_->isVisible());
            EXPECT_EQ(dialog_->currentPage(), &messages);
            EXPECT_NE(messages.message().indexOf(QLatin1String("line breaks")), -1);
            settle();
            EXPECT_EQ(host_->text(key), before);
            // The field is put back, so the next key's check is not refused because of this key's
            // text.
            messages.field(key)->setText(QString::fromStdString(before));
        }
    }
    // One line of text is taken.
    messages.field(SettingKey::ByeMessage)->setText(QStringLiteral("See you"));
    acceptDialog();
    EXPECT_EQ(host_->text(SettingKey::ByeMessage), "See you");
}

TEST_F(OptionsDialogTest, TipTextsAreStoredWithCrLfLineEnds) {
    openDialog();
    auto& tips = page<TipWindowPage>();
    // The default texts show their CR LF as one line break.
    EXPECT_EQ(tips.onlineTipEdit()->toPlainText(),
              QStringLiteral("%t\nFtp Server started at %i %p"));
    tips.connectedTipEdit()->setPlainText(QStringLiteral("%u\nfrom %i"));
    tips.showTipBox()->setChecked(false);
    acceptDialog();
    // The single LF typed in the editor is stored as CR LF.
    EXPECT_EQ(host_->text(SettingKey::ConnectedTip), "%u\r\nfrom %i");
    EXPECT_EQ(host_->text(SettingKey::OnlineTip), "%t\r\nFtp Server started at %i %p");
    // Turning the tip window off is stored alongside the texts.
    EXPECT_EQ(host_->number(SettingKey::ShowTipWindow), 0);
}

// Records the files it is asked to play instead of producing sound, so the play buttons can be
// checked.
class RecordingPlayer : public SoundPlayer {
public:
    void play(const QString& file) override { played.push_back(file); }
    std::vector<QString> played;
};

TEST_F(OptionsDialogTest, SoundPageStoresTheFilesAndPlaysTheFieldsFile) {
    openDialog();
    auto& sounds = page<SoundEffectsPage>();
    RecordingPlayer player;
    sounds.setSoundPlayer(&player);
    const SettingKey keys[] = {SettingKey::OnlineSound, SettingKey::ConnectedSound,
                               SettingKey::ErrorSound};
    for (SettingKey key : keys) {
        // The key's numeric value makes a distinct file name for each field.
        const QString file = QStringLiteral("/sounds/%1.wav").arg(static_cast<int>(key));
        sounds.field(key)->setText(file);
        // The button plays the file currently in the field, even though nothing has been stored
        // yet.
        sounds.playButton(key)->click();
        ASSERT_FALSE(player.played.empty());
        EXPECT_EQ(player.played.back(), file);
    }
    // One play per click, three in all.
    EXPECT_EQ(player.played.size(), 3U);
    sounds.playSoundBox()->setChecked(false);
    acceptDialog();
    EXPECT_EQ(host_->number(SettingKey::PlaySound), 0);
    for (SettingKey key : keys) {
        EXPECT_EQ(host_->text(key), "/sounds/" + std::to_string(static_cast<int>(key)) + ".wav");
    }
}

TEST_F(OptionsDialogTest, LogPageStoresItsValuesBeforeTheScreenLogIsTold) {
    openDialog();
    auto& log = page<LogOptionsPage>();
    log.logTypeGroup()->button(0)->click();
    log.switchBox(SettingKey::FileLogClientMessage)->setChecked(false);
    log.switchBox(SettingKey::ScreenLogErrorMessage)->setChecked(false);
    log.lineLimitBox()->setValue(42);

    // A colour chosen in the colour dialog, stored as 0x00BBGGRR.
    log.colorButton(SettingKey::BackColorServerMessage)->click();
    // The colour button opens a QColorDialog; exactly one must be open to choose from.
    std::vector<QColorDialog*> open = openWindows<QColorDialog>();
    ASSERT_EQ(open.size(), 1U);
    open.front()->setCurrentColor(QColor(0x12, 0x34, 0x56));
    open.front()->accept();
    EXPECT_EQ(log.color(SettingKey::BackColorServerMessage), QColor(0x12, 0x34, 0x56));

    // The screen log reads the settings when it is told: they must be stored by then.
    int limitWhenTold = -1;
    int colourWhenTold = -1;
    // The handler reads the settings at the moment the signal is emitted, which shows whether they
    // were stored before the screen log was told.
    QObject::connect(dialog_.get(), &OptionsDialog::logOptionsChanged, [&] {
        limitWhenTold = host_->number(SettingKey::ScreenLogMaxLine);
        colourWhenTold = host_->number(SettingKey::BackColorServerMessage);
    });
    acceptDialog();
    EXPECT_EQ(limitWhenTold, 42);
    // Red 0x12, green 0x34 and blue 0x56 stored as 0x00BBGGRR give 0x563412.
    EXPECT_EQ(colourWhenTold, 0x563412);
    EXPECT_EQ(host_->number(SettingKey::LogType), 0);
    EXPECT_EQ(host_->number(SettingKey::FileLogClientMessage), 0);
    EXPECT_EQ(host_->number(SettingKey::ScreenLogErrorMessage), 0);
    // A switch that was not touched keeps its value of 1.
    EXPECT_EQ(host_->number(SettingKey::ScreenLogClientMessage), 1);
    // Colours left alone keep their values.
    EXPECT_EQ(host_->number(SettingKey::ColorServerMessage),
              SettingsStore::defaultNumber(SettingKey::ColorServerMessage));
}

TEST(LogOptionsColours, StoredFormIsBlueGreenRed) {
    const struct {
        std::int32_t stored;
        QColor color;
    } cases[] = {{0x009300, QColor(0, 147, 0)},
                 {0x8B0000, QColor(0, 0, 139)},
                 {0x00008B, QColor(139, 0, 0)},
                 {0xCBC0FF, QColor(255, 192, 203)},
                 {0, QColor(0, 0, 0)}};
    for (const auto& c : cases) {
        // Both directions are checked, so reading a stored value and writing the colour back give
        // the same number.
        EXPECT_EQ(LogOptionsPage::fromStored(c.stored), c.color);
        EXPECT_EQ(LogOptionsPage::toStored(c.color), c.stored);
    }
}

} // namespace
} // namespace tarvik::test
