// The list pages of the options dialog (directory cache, task schedule, IP access, banned
// files, passive mode, certificate) and the mask list editor, driven on a real controller.

#include "console/BannedFilesPage.h"
#include "console/DirectoryCachePage.h"
#include "console/IpAccessPage.h"
#include "console/LoginProtectionPage.h"
#include "console/MaskListEditor.h"
#include "console/PasvModePage.h"
#include "console/SslCertificatePage.h"
#include "console/TaskEditorDialog.h"
#include "console/TaskSchedulePage.h"
#include "tests/console/ConsoleTestSupport.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <QTreeWidget>
#include <fstream>

namespace tarvik::test {
namespace {

// Shorthands for the expected entries in comparisons: the brace form gives MaskEntry the mask text
// and then its flag.
MaskEntry allow(const std::string& mask) {
    return {mask, RefuseFlag::Allow};
}
MaskEntry refuse(const std::string& mask) {
    return {mask, RefuseFlag::Refuse};
}

// A controller whose account anna (password "pw") has a home folder holding tool.exe and
// notes.txt, with read and list rights.
class OptionsListPagesTest : public ControllerFixture {
protected:
    // The Data folder must exist before the UserDatabase saves into it. The accounts are saved
    // before startController, so the controller finds anna when it loads; the ASSERT stops the
    // fixture if the save fails.
    void SetUp() override {
        std::filesystem::create_directories(dir_.path() + "Data");
        std::filesystem::create_directories(dir_.path() + "home");
        std::ofstream(dir_.path() + "home/tool.exe") << "MZ";
        std::ofstream(dir_.path() + "home/notes.txt") << "hello";
        UserDatabase accounts(dir_.path() + "Data/");
        accounts.addOrReplaceAccount(accountWithHome("anna", "pw", dir_.path() + "home"));
        ASSERT_TRUE(accounts.saveUsers());
        startController();
    }

    // Copies the IP list on the host's thread through call(). get() blocks until that lambda has
    // run, so the copy shows every edit queued before it.
    std::vector<MaskEntry> ipMasks() {
        return host_
            ->call([](ServerController& c) {
                std::vector<MaskEntry> masks;
                c.ipAccess().copyIpMasks(masks);
                return masks;
            })
            .get();
    }
    // The same pattern for the global banned-file masks, which the user database holds.
    std::vector<MaskEntry> fileMasks() {
        return host_
            ->call([](ServerController& c) {
                std::vector<MaskEntry> masks;
                c.users().getFileMasks(masks);
                return masks;
            })
            .get();
    }

    // Adds a mask through the editor's dialog; the dialog's problem text (empty when taken).
    static QString addThroughDialog(MaskListEditor& editor, const QString& mask, bool allowIt) {
        // EXPECT is used instead of ASSERT because an ASSERT cannot sit in a function that returns
        // a value. On a missing dialog the returned text makes the caller's comparison fail
        // instead.
        editor.addEntry();
        MaskDialog* dialog = editor.dialog();
        EXPECT_NE(dialog, nullptr);
        if (!dialog) {
            return QStringLiteral("no dialog");
        }
        EXPECT_TRUE(dialog->refuseButton()->isChecked()); // refuse is preselected
        dialog->maskField()->setText(mask);
        if (allowIt) {
            dialog->allowButton()->setChecked(true);
        }
        // accept() closes the dialog only when the mask is taken. A refused mask leaves it visible
        // with its problem text, which is read before reject() closes it, so no dialog is left
        // open after any call.
        dialog->accept();
        const QString problem = dialog->isVisible() ? dialog->problemText() : QString();
        if (dialog->isVisible()) {
            dialog->reject();
        }
        processFor(std::chrono::milliseconds(20)); // lets the closed dialog go
        return problem;
    }
};

// Schedules Close Server two seconds ahead through the editor and waits for the controller to
// close. goOnline comes first so there is a running server for the task to close.
TEST_F(OptionsListPagesTest, TaskAddedInTheEditorRunsAtItsSecond) {
    goOnline();
    TaskSchedulePage page(*host_, nullptr);
    page.load();
    page.addTask();
    TaskEditorDialog* editor = page.editor();
    ASSERT_NE(editor, nullptr);

    // Two seconds leaves time to fill the editor and apply before the due second, and stays well
    // inside the six-second wait below.
    const QDateTime due = QDateTime::currentDateTime().addSecs(2);
    // The calendar writes the picked day as the check compares it: no leading zeros.
    emit editor->calendar()->clicked(due.date());
    const QString dayText = QStringLiteral("%1-%2-%3")
                                .arg(due.date().year())
                                .arg(due.date().month())
                                .arg(due.date().day());
    // The field text drops leading zeros: month 3 and day 5 give year-3-5, not year-03-05.
    EXPECT_EQ(editor->dateField()->currentText(), dayText);
    editor->timeField()->setTime(due.time());
    editor->actionField()->setCurrentText(QStringLiteral("Close Server"));
    editor->accept();
    ASSERT_EQ(page.tasks().size(), 1u);
    const CDateTimeAction task = page.tasks().front();
    EXPECT_EQ(task.dateRule, dayText.toStdString());
    // The stored time uses the same dashed form without zeros, so 09:05:07 is kept as 9-5-7.
    EXPECT_EQ(task.timeOfDay, QStringLiteral("%1-%2-%3")
                                  .arg(due.time().hour())
                                  .arg(due.time().minute())
                                  .arg(due.time().second())
                                  .toStdString());
    EXPECT_EQ(task.action, "Close Server");
    ASSERT_TRUE(page.validate());
    page.apply();

    // Asks the controller on its own thread each time, so the loop below sees the state after the
    // scheduled close.
    const auto isOpen = [&] {
        return host_->call([](ServerController& c) { return c.isOpen(); }).get();
    };
    EXPECT_TRUE(waitUntil([&] { return !isOpen(); }, std::chrono::seconds(6)));
    QDateTime dueSecond = due;
    // due carries milliseconds, so it is cut back to its whole second. The task may run at the
    // start of that second, and a comparison with the uncut time could fail on a task that ran on
    // time.
    dueSecond.setTime(QTime(due.time().hour(), due.time().minute(), due.time().second()));
    EXPECT_GE(QDateTime::currentDateTime(), dueSecond) << "ran before its second";
    const auto stored =
        host_->call([](ServerController& c) { return c.tasks().copyTasks(); }).get();
    // The applied list reached the controller's schedule as a single entry equal field by field to
    // the page's.
    EXPECT_EQ(stored, std::vector<CDateTimeAction>{task});
}

// dateRuleFor is static, so the table of typed texts needs no dialog; the second half drives the
// same check through the open editor.
TEST_F(OptionsListPagesTest, TaskEditorWritesTheDayTextOrRefusesIt) {
    struct Case {
        const char* typed;
        const char* stored; // nullptr: refused
    };
    // Numeric dates lose their leading zeros. Day words are trimmed and capitalised whatever their
    // case. A leap day in a year without one, a 31st in a 30-day month, month 13 or 0, an unknown
    // word and empty text each get a problem.
    const Case cases[] = {
        {"2024-2-29", "2024-2-29"}, {"2024-02-09", "2024-2-9"},
        {" monday ", "Monday"},     {"EVERYDAY", "Everyday"},
        {"2023-2-29", nullptr},     {"2023-4-31", nullptr},
        {"2023-13-1", nullptr},     {"2023-0-10", nullptr},
        {"tomorrow", nullptr},      {"", nullptr},
    };
    for (const Case& c : cases) {
        const auto rule = TaskEditorDialog::dateRuleFor(QString::fromLatin1(c.typed));
        if (c.stored) {
            EXPECT_EQ(rule.text, QString::fromLatin1(c.stored)) << c.typed;
            EXPECT_TRUE(rule.problem.isEmpty()) << c.typed;
        } else {
            EXPECT_FALSE(rule.problem.isEmpty()) << c.typed;
        }
    }

    // At the field: the editor stays open with the reason and the list is unchanged.
    TaskSchedulePage page(*host_, nullptr);
    page.load();
    page.addTask();
    TaskEditorDialog* editor = page.editor();
    ASSERT_NE(editor, nullptr);
    // setEditText types straight into the editable combo without the calendar, so only the check
    // on accept can refuse the date.
    editor->dateField()->setEditText(QStringLiteral("2023-2-30"));
    editor->accept();
    EXPECT_TRUE(editor->isVisible());
    EXPECT_TRUE(editor->problemText().contains(QStringLiteral("does not exist")));
    EXPECT_TRUE(page.tasks().empty());
    // The refused editor is still open and must be closed here.
    editor->reject();
}

TEST_F(OptionsListPagesTest, IpListEditKeepsAnAddressBlockedMeanwhile) {
    // Seeds the list through editIpMasks before the page loads, so the page's loaded copy holds
    // exactly these two entries.
    ASSERT_TRUE(host_
                    ->call([](ServerController& c) {
                        return c.editIpMasks([](std::vector<MaskEntry>& masks) {
                            masks = {refuse("10.0.0.*"), allow("192.168.1.5")};
                        });
                    })
                    .get());
    IpAccessPage page(*host_, nullptr);
    page.load();
    ASSERT_EQ(page.editor()->list()->topLevelItemCount(), 2);

    // Blocked from the user list while the page is open.
    EXPECT_EQ(host_->call([](ServerController& c) { return c.blockAddress("203.0.113.9"); }).get(),
              "");

    // Removing row 0 drops the refuse entry for 10.0.0.*, and the dialog adds an allowed 172.16.*
    // at the end.
    MaskListEditor& editor = *page.editor();
    editor.list()->setCurrentItem(editor.list()->topLevelItem(0));
    editor.removeEntry();
    EXPECT_EQ(addThroughDialog(editor, QStringLiteral("172.16.*"), true), QString());
    ASSERT_TRUE(page.validate());
    page.apply();

    // The expected list is the page's edit laid over the controller's current list. The removed
    // entry is gone, the address blocked while the page was open keeps its place after the kept
    // entry, and the added mask comes last.
    const std::vector<MaskEntry> expected = {allow("192.168.1.5"), refuse("203.0.113.9"),
                                             allow("172.16.*")};
    // apply stores the list on the controller's thread, so the test waits for it. The EXPECT_EQ
    // after the wait prints both lists if they differ.
    EXPECT_TRUE(waitUntil([&] { return ipMasks() == expected; }));
    EXPECT_EQ(ipMasks(), expected);
    EXPECT_FALSE(
        host_->call([](ServerController& c) { return c.addressAllowed("203.0.113.9"); }).get());
    EXPECT_TRUE(
        host_->call([](ServerController& c) { return c.addressAllowed("10.0.0.7"); }).get());
}

// Each case gives the list the page loaded (original), the user's edit of it (edited), and the
// controller's list at apply time (current).
TEST(MaskEditMerge, AppliesTheEditEntryByEntryOnTheCurrentList) {
    const MaskEntry a = refuse("a"), b = refuse("b"), c = allow("c"), x = refuse("x");
    struct Case {
        const char* what;
        std::vector<MaskEntry> original, edited, current, expected;
    };
    // In the second case, a and b were swapped while x was added meanwhile; they swap in their
    // current places, so x stays between them. In the equal-entries case, the first a in the
    // current list is the one removed.
    const Case cases[] = {
        {"unchanged meanwhile: the edit as made", {a, b}, {b, c}, {a, b}, {b, c}},
        {"reordered around an entry added meanwhile", {a, b}, {b, a}, {a, x, b}, {b, x, a}},
        {"access changed in place", {a, c}, {allow("a"), c}, {x, a, c}, {x, allow("a"), c}},
        {"entry removed meanwhile stays removed", {a, b}, {b, a}, {b}, {b}},
        {"one of two equal entries removed", {a, a, b}, {a, b}, {a, x, a, b}, {x, a, b}},
        {"everything removed, meanwhile entry kept", {a, b}, {}, {a, b, x}, {x}},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(mergeMaskEdit(test.original, test.edited, test.current), test.expected)
            << test.what;
    }
}

TEST_F(OptionsListPagesTest, BannedFileMasksAreStoredAndRefusedToAClient) {
    goOnline();
    FtpTestClient client;
    ASSERT_TRUE(loggedIn(client, port_, "anna", "pw"));
    // 213 before any mask shows the file is reachable, so the 550 later can only come from the
    // mask.
    EXPECT_EQ(client.command("SIZE tool.exe").code, 213);

    BannedFilesPage page(*host_, nullptr);
    page.load();
    // false keeps the preselected refuse, so the mask bans the files it matches.
    EXPECT_EQ(addThroughDialog(*page.editor(), QStringLiteral("*.exe"), false), QString());
    ASSERT_TRUE(page.validate());
    page.apply();
    EXPECT_TRUE(waitUntil([&] { return fileMasks() == std::vector{refuse("*.exe")}; }));

    // The same logged-in session is refused after apply, so the new mask also reaches sessions
    // that are already open.
    const FtpReply banned = client.command("SIZE tool.exe");
    EXPECT_EQ(banned.code, 550);
    EXPECT_NE(banned.text().find("This File is banned on server !"), std::string::npos)
        << banned.text();
    // notes.txt matches no mask and is still served.
    EXPECT_EQ(client.command("SIZE notes.txt").code, 213);
    EXPECT_TRUE(quitAndClosed(client));

    // Kept in the users data file.
    UserDatabase reread(dir_.path() + "Data/");
    // The exit of the call is awaited, so user.wfd holds the applied mask before the separate
    // reread instance loads the same Data folder.
    host_->call([](ServerController& c) { return c.users().saveUsers(); }).get();
    ASSERT_TRUE(reread.loadUsers());
    std::vector<MaskEntry> stored;
    reread.getFileMasks(stored);
    EXPECT_EQ(stored, std::vector{refuse("*.exe")});
}

TEST_F(OptionsListPagesTest, MaskDialogTakesOnlyMasksTheServerCanUse) {
    struct Case {
        const char* mask;
        bool taken;
    };
    // Taken: masks with ? and *, and a plus sign. Refused: empty text, an unclosed parenthesis or
    // bracket, and braces holding a larger number before a smaller one.
    const Case cases[] = {
        {"*.jpg", true}, {"???.bmp", true}, {"a+b.txt", true}, {"218.123.13.??", true},
        {"", false},     {"a(b", false},    {"[abc", false},   {"*.{2,1}", false},
    };
    // A standalone editor with no controller behind it. A refused mask must neither reach
    // entries() nor add a row, and the two comparisons at the end check both.
    MaskListEditor editor(MaskListEditor::Kind::FileName, QStringLiteral("Masks:"), nullptr);
    std::vector<MaskEntry> expected;
    for (const Case& c : cases) {
        const QString problem = addThroughDialog(editor, QString::fromLatin1(c.mask), false);
        EXPECT_EQ(problem.isEmpty(), c.taken) << c.mask << ": " << problem.toStdString();
        if (c.taken) {
            expected.push_back(refuse(c.mask));
        }
    }
    EXPECT_EQ(editor.entries(), expected);
    EXPECT_EQ(editor.list()->topLevelItemCount(), static_cast<int>(expected.size()));
}

TEST_F(OptionsListPagesTest, PassiveRangeAndAddressAreCheckedBeforeTheyAreStored) {
    PasvModePage page(*host_, nullptr);
    page.load();
    struct Case {
        int minPort, maxPort, type;
        const char* fixedIp;
        const char* hostName;
        bool valid;
    };
    // A minimum above the maximum fails, while equal bounds pass. Type 1 needs a well-formed fixed
    // IP, so an octet of 300 fails. Type 2 needs a host name that is not blank, and a lone space
    // counts as blank.
    const Case cases[] = {
        {5000, 4000, 0, "", "", false},
        {4000, 4000, 0, "", "", true},
        {4000, 5000, 1, "", "", false},
        {4000, 5000, 1, "203.0.113.300", "", false},
        {4000, 5000, 1, "203.0.113.7", "", true},
        {4000, 5000, 2, "", " ", false},
        {4000, 5000, 2, "", "ftp.example.org", true},
    };
    for (const Case& c : cases) {
        page.minPortField()->setValue(c.minPort);
        page.maxPortField()->setValue(c.maxPort);
        page.setPassiveType(c.type);
        page.fixedIpField()->setText(QString::fromLatin1(c.fixedIp));
        page.dynamicIpField()->setText(QString::fromLatin1(c.hostName));
        // Every case sets all five fields, so no value from the previous case affects the check.
        EXPECT_EQ(page.validate(), c.valid) << c.minPort << ".." << c.maxPort << " " << c.type;
        EXPECT_EQ(page.problemText().isEmpty(), c.valid);
    }
    EXPECT_EQ(host_->number(SettingKey::MinPassivePort), 1024); // a check stores nothing

    page.setPassiveType(1);
    page.fixedIpField()->setText(QStringLiteral("203.0.113.7"));
    page.minPortField()->setValue(40000);
    page.maxPortField()->setValue(40010);
    ASSERT_TRUE(page.validate());
    page.apply();
    host_->call([](ServerController&) {}).get(); // the stores ran before this on its thread
    EXPECT_EQ(host_->number(SettingKey::MaxPassivePort), 40010);
    EXPECT_EQ(host_->number(SettingKey::MinPassivePort), 40000);
    EXPECT_EQ(host_->number(SettingKey::PassiveType), 1);
    EXPECT_EQ(host_->text(SettingKey::FixedIp), "203.0.113.7");
}

TEST_F(OptionsListPagesTest, CachePageShowsAFolderAClientListed) {
    // The cache is enabled before the server goes online, so the listing below is cached.
    host_->setNumber(SettingKey::EnableDirCache, 1);
    goOnline();
    DirectoryCachePage page(*host_, nullptr);
    page.load();
    page.show();
    // The column count, header text and width are fixed by the page itself, before any row exists.
    ASSERT_EQ(page.table()->columnCount(), 4);
    EXPECT_EQ(page.table()->headerItem()->text(0), QStringLiteral("Cached dir"));
    EXPECT_EQ(page.table()->columnWidth(1), 90);

    FtpTestClient client;
    ASSERT_TRUE(loggedIn(client, port_, "anna", "pw"));
    // Passive data connection, then LIST: 150 opens the transfer, the data carries notes.txt, and
    // 226 ends it. Listing the home folder puts it in the cache.
    auto data = client.openPassive();
    ASSERT_TRUE(data);
    ASSERT_TRUE(client.sendLine("LIST"));
    EXPECT_EQ(client.readReply().code, 150);
    const auto listing = client.readAllData(*data);
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->find("notes.txt"), std::string::npos);
    EXPECT_EQ(client.readReply().code, 226);

    // The page refreshes itself every second while shown.
    const auto row = [&]() -> QTreeWidgetItem* {
        // Finds the cache row whose path column contains home; it appears only after one of the
        // page's refreshes.
        for (int i = 0; i < page.table()->topLevelItemCount(); ++i) {
            if (page.table()->topLevelItem(i)->text(0).contains(QStringLiteral("home"))) {
                return page.table()->topLevelItem(i);
            }
        }
        return nullptr;
    };
    // Five seconds covers several of the page's one-second refreshes.
    ASSERT_TRUE(waitUntil([&] { return row() != nullptr; }, std::chrono::seconds(5)));
    // Column 2 names the account whose listing filled the cache entry.
    EXPECT_EQ(row()->text(2), QStringLiteral("anna"));
    EXPECT_EQ(row()->text(3), QStringLiteral("0"));
    EXPECT_GT(row()->text(1).toInt(), 500);
    EXPECT_TRUE(quitAndClosed(client));
}

TEST_F(OptionsListPagesTest, CertificateFieldsKeepTheirWidths) {
    SslCertificatePage page(*host_, nullptr);
    page.load();
    const std::pair<SettingKey, int> widths[] = {
        {SettingKey::Country, 2},       {SettingKey::State, 79}, {SettingKey::City, 79},
        {SettingKey::Organization, 79}, {SettingKey::Unit, 79},  {SettingKey::CommonName, 64},
        {SettingKey::Email, 40},
    };
    // A hundred characters exceeds every width, so setText shows maxLength cutting the text to
    // exactly that width.
    const QString longText(100, QLatin1Char('x'));
    for (const auto& [key, width] : widths) {
        QLineEdit* field = page.field(key);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->maxLength(), width);
        field->setText(longText);
        EXPECT_EQ(field->text().size(), width);
    }
    // The default country is cut to its width, as the certificate holds it.
    page.load();
    EXPECT_EQ(page.field(SettingKey::Country)->text(), QStringLiteral("Un"));
    EXPECT_TRUE(page.validate());

    // Values the certificate cannot carry are refused at the field.
    for (const QString& country : {QStringLiteral("U"), QString()}) {
        // A one-letter country and an empty one both fail; only a full two-letter code passes.
        page.field(SettingKey::Country)->setText(country);
        EXPECT_FALSE(page.validate()) << country.toStdString();
        EXPECT_FALSE(page.problemText().isEmpty());
    }
    page.field(SettingKey::Country)->setText(QStringLiteral("US"));
    // A non-ASCII letter in the city is refused even though it fits the width.
    page.field(SettingKey::City)->setText(QStringLiteral("Zürich"));
    EXPECT_FALSE(page.validate());
    page.field(SettingKey::City)->setText(QStringLiteral("Zurich"));
    ASSERT_TRUE(page.validate());
    page.apply();
    host_->call([](ServerController&) {}).get(); // the stores ran before this on its thread
    EXPECT_EQ(host_->text(SettingKey::Country), "US");
    EXPECT_EQ(host_->text(SettingKey::City), "Zurich");
    EXPECT_EQ(host_->text(SettingKey::State), "Texas"); // untouched fields are not rewritten
}

TEST_F(OptionsListPagesTest, ResetToDefaultRestoresFieldsNotLists) {
    // MaxCachedDir is set through host_ and the others on the controller's thread. load() reads
    // back values set either way.
    host_->setNumber(SettingKey::MaxCachedDir, 7);
    host_
        ->call([](ServerController& c) {
            c.settings().setNumber(SettingKey::MinPassivePort, 3000);
            c.settings().setText(SettingKey::Organization, "Acme");
            return c.editIpMasks([](std::vector<MaskEntry>& masks) { masks = {refuse("10.*")}; });
        })
        .get();

    DirectoryCachePage cache(*host_, nullptr);
    cache.load();
    EXPECT_EQ(cache.maxCachedField()->text(), QStringLiteral("7"));
    cache.enableBox()->setChecked(false);
    cache.timeOutField()->setText(QStringLiteral("5"));
    // resetToDefault only refills the fields: 25 cached folders, a 600 timeout, and caching on.
    cache.resetToDefault();
    EXPECT_EQ(cache.maxCachedField()->text(), QStringLiteral("25"));
    EXPECT_EQ(cache.timeOutField()->text(), QStringLiteral("600"));
    EXPECT_TRUE(cache.enableBox()->isChecked());

    PasvModePage pasv(*host_, nullptr);
    pasv.load();
    EXPECT_EQ(pasv.minPortField()->value(), 3000);
    pasv.setPassiveType(2);
    pasv.resetToDefault();
    EXPECT_EQ(pasv.minPortField()->value(), 1024);
    EXPECT_EQ(pasv.maxPortField()->value(), 65535);
    EXPECT_EQ(pasv.passiveType(), 0);

    SslCertificatePage certificate(*host_, nullptr);
    certificate.load();
    EXPECT_EQ(certificate.field(SettingKey::Organization)->text(), QStringLiteral("Acme"));
    certificate.resetToDefault();
    EXPECT_EQ(certificate.field(SettingKey::Organization)->text(),
              QStringLiteral("Tarvik Server Co.Ltd"));

    IpAccessPage ip(*host_, nullptr);
    ip.load();
    // The list keeps the entry it loaded: a reset leaves list editors as they are.
    ip.resetToDefault();
    EXPECT_EQ(ip.editor()->entries(), std::vector{refuse("10.*")});
    EXPECT_EQ(ip.editor()->list()->topLevelItemCount(), 1);

    // Nothing is stored by a reset.
    EXPECT_EQ(host_->number(SettingKey::MaxCachedDir), 7);
    EXPECT_EQ(host_->number(SettingKey::MinPassivePort), 3000);
}

TEST_F(OptionsListPagesTest, LoginProtectionCapsReachTheServerAndItsBansCanBeLifted) {
    goOnline();
    LoginProtectionPage page(*host_, nullptr);
    page.load();
    EXPECT_EQ(page.banFailuresField()->value(), 0); // off until chosen
    // One failure within 60 seconds bans the address for 600 seconds, and each address may have
    // one connection waiting to log in.
    page.banFailuresField()->setValue(1);
    page.banWindowField()->setValue(60);
    page.banSecondsField()->setValue(600);
    page.pendingPerIpField()->setValue(1);
    page.loginTimeoutField()->setValue(30);
    ASSERT_TRUE(page.validate());
    page.apply();
    // Waits until the controller holds the caps. A separate SettingsStore built on the program
    // folder then sees the ban values too.
    ASSERT_TRUE(waitUntil([&] {
        return host_->number(SettingKey::MaxPendingLoginsPerIp) == 1 &&
               host_->number(SettingKey::LoginTimeout) == 30;
    }));
    SettingsStore reread(dir_.path());
    EXPECT_EQ(reread.getNumber(SettingKey::AutoBanFailures), 1);
    EXPECT_EQ(reread.getNumber(SettingKey::AutoBanSeconds), 600);

    // One connection waiting for its login holds the address's only place.
    FtpTestClient waiting;
    // waiting is connected but not logged in, so it holds the one pending place and the second
    // connection is turned away with 421.
    ASSERT_TRUE(waiting.connect(port_));
    EXPECT_EQ(waiting.readReply().code, 220);
    FtpTestClient second;
    ASSERT_TRUE(second.connect(port_));
    EXPECT_EQ(second.readReply().last(), "421 Too many users - please try again later.");

    // One wrong password bans the address; the page lists the ban and lifts it.
    waiting.command("USER anna");
    // With the limit at one failure, this single 530 bans the local address.
    EXPECT_EQ(waiting.command("PASS wrong").code, 530);
    // The bans table fills only while the page is shown.
    page.show();
    ASSERT_TRUE(waitUntil([&] { return page.bansTable()->topLevelItemCount() == 1; }));
    EXPECT_EQ(page.bansTable()->topLevelItem(0)->text(0), QStringLiteral("127.0.0.1"));
    waiting.command("QUIT"); // frees the place: a refusal now is the ban's
    const auto greeting = [&] {
        FtpTestClient client;
        return client.connect(port_) ? client.readReply().last() : std::string("no connection");
    };
    EXPECT_EQ(greeting(), "421 Access denied, IP address was rejected by the server.");
    page.bansTable()->setCurrentItem(page.bansTable()->topLevelItem(0));
    ASSERT_TRUE(page.liftButton()->isEnabled());
    // Lifting the selected ban empties the table once the page refreshes. A new connection then
    // gets a 220 greeting instead of the refusal.
    page.liftButton()->click();
    ASSERT_TRUE(waitUntil([&] { return page.bansTable()->topLevelItemCount() == 0; }));
    // rfind with position 0 tests for a prefix: the greeting starts with 220.
    EXPECT_EQ(greeting().rfind("220 ", 0), 0u);
}

} // namespace
} // namespace tarvik::test
