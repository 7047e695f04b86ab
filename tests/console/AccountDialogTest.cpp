// The account dialog driven with a real controller: the account list, the directory entries
// and their permissions as a client meets them, ratio and quota fields through user.wfd, and
// an edit made while a client is uploading.

#include "console/AccountDialog.h"

#include "accounts/UserDatabase.h"
#include "config/DirectoryCache.h"
#include "console/DirectoryDialog.h"
#include "console/MaskListEditor.h"
#include "engine/ServerController.h"
#include "tests/console/ConsoleTestSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>
#include <QValidator>
#include <memory>

namespace tarvik::test {
namespace {

// Builds a home entry with all eight permissions set; alice's stored entry starts as this, and the
// permission test clears one flag of it to get each expected entry.
CDirectory fullAccess(const std::string& path) {
    CDirectory entry;
    entry.diskPath = path;
    entry.canRead = entry.canWrite = entry.canAppend = entry.canDelete = 1;
    entry.canList = entry.canMakeDir = entry.canRemoveDir = entry.canRenameDir = 1;
    entry.isHome = 1;
    return entry;
}

class AccountDialogTest : public ControllerFixture {
protected:
    // Writes user.wfd with alice, whose one entry is the home folder holding old.txt, and bob, who
    // has no entries but a stored city, before startController, so both accounts are on disk when
    // the controller starts.
    void SetUp() override {
        home_ = dir_.path() + "home";
        std::filesystem::create_directories(home_);
        writeFile(home_ + "/old.txt", "old");
        std::filesystem::create_directories(dir_.path() + "Data");
        UserDatabase db(dir_.path() + "Data/");
        CUser alice = makeAccount("alice", "secret");
        alice.directories.push_back(fullAccess(home_));
        CUser bob = makeAccount("bob", "pw");
        bob.infoCity = "Lyon";
        db.addOrReplaceAccount(alice);
        db.addOrReplaceAccount(bob);
        ASSERT_TRUE(db.saveUsers());
        startController();
    }

    void TearDown() override {
        // The dialog was built on *host_, so it is destroyed before the fixture's own teardown
        // runs.
        dialog_.reset();
        ControllerFixture::TearDown();
    }

    // Each call replaces the previous dialog, destroying it; warnings go into warnings_ instead of
    // a message box so tests can count and compare them.
    AccountDialog& open() {
        dialog_ = std::make_unique<AccountDialog>(*host_, nullptr);
        dialog_->warn = [this](const QString& text) { warnings_.push_back(text); };
        dialog_->show();
        return *dialog_;
    }

    // Presses OK and waits until the server took the list.
    void confirm() {
        dialog_->accept();
        // A refused OK leaves the dialog shown, so this wait then fails the test.
        ASSERT_TRUE(waitUntil([&] { return !dialog_->isVisible(); }));
        EXPECT_EQ(dialog_->result(), QDialog::Accepted);
    }

    std::vector<std::string> listedNames() const {
        std::vector<std::string> names;
        for (int i = 0; i < dialog_->accountList()->count(); ++i) {
            names.push_back(dialog_->accountList()->item(i)->text().toStdString());
        }
        return names;
    }

    // The accounts as user.wfd holds them now.
    std::vector<CUser> stored() const {
        // A fresh database reads the file on its own, apart from the controller's copy.
        UserDatabase db(dir_.path() + "Data/");
        EXPECT_TRUE(db.loadUsers());
        std::vector<CUser> accounts;
        db.copyAccounts(accounts);
        return accounts;
    }

    // Reads the account on the controller's side and blocks until the copy arrives; the tests
    // treat a copy whose name differs from the one asked for as no such account.
    CUser running(const std::string& name) {
        return host_
            ->call([name](ServerController& c) {
                CUser copy;
                c.users().getAccount(name, copy);
                return copy;
            })
            .get();
    }

    // Edits the selected directory entry of the shown account through its dialog.
    void editEntry(const std::function<void(DirectoryDialog&)>& change) {
        GeneralAccountPage* page = dialog_->generalPage();
        // editDirectory opens the editor on the selected entry; the accept below writes the
        // changed entry back to the page.
        page->editDirectory();
        ASSERT_NE(page->directoryDialog(), nullptr);
        change(*page->directoryDialog());
        page->directoryDialog()->accept();
    }

    std::string home_;
    std::unique_ptr<AccountDialog> dialog_;
    std::vector<QString> warnings_;
};

TEST_F(AccountDialogTest, DuplicateNamesAreRefusedIgnoringCaseAndLeaveTheListUnchanged) {
    AccountDialog& dialog = open();
    ASSERT_EQ(listedNames(), (std::vector<std::string>{"alice", "bob"}));

    struct Case {
        const char* operation;
        int selected;
        const char* name;
    };
    // Each case selects an account, then tries one operation with a name that clashes with alice
    // or bob in another letter case; the last case is blank and expects the empty-name warning
    // instead.
    const Case refused[] = {
        {"add", 0, "ALICE"},  {"add", 0, "Bob"},    {"rename", 1, "Alice"},
        {"copy", 0, "alice"}, {"copy", 1, "ALICE"}, {"add", 0, "  "},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.name);
        ASSERT_TRUE(dialog.selectAccount(c.selected));
        warnings_.clear();
        const std::string op = c.operation;
        const bool done = op == "add"      ? dialog.addAccount(c.name)
                          : op == "rename" ? dialog.renameAccount(c.name)
                                           : dialog.copyAccount(c.name);
        EXPECT_FALSE(done);
        ASSERT_EQ(warnings_.size(), 1u);
        if (QString(c.name).trimmed().isEmpty()) {
            EXPECT_EQ(warnings_[0], "Please enter a user name.");
        } else {
            EXPECT_EQ(warnings_[0], "Sorry, this user already exists!");
        }
        // A refused operation must leave the list as it was, after exactly one warning.
        EXPECT_EQ(listedNames(), (std::vector<std::string>{"alice", "bob"}));
    }
    // A rename that only changes letter case is the same account.
    ASSERT_TRUE(dialog.selectAccount(1));
    EXPECT_TRUE(dialog.renameAccount("Bob"));
    EXPECT_TRUE(dialog.renameAccount("bob"));
}

TEST_F(AccountDialogTest, AddCopyRenameAndRemoveReachUserFile) {
    AccountDialog& dialog = open();
    // The buttons ask for the name through the prompt, titled as each operation.
    std::vector<QString> titles;
    std::vector<QString> answers = {"carol", "alice2", "robert"};
    // Answers are handed out in order, one per button: Add gets "carol", Copy "alice2", Edit
    // "robert".
    dialog.askName = [&](const QString& title, const QString&) -> std::optional<QString> {
        titles.push_back(title);
        QString answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    };
    // Buttons are found by their text, mnemonic ampersand included.
    auto button = [&](const char* text) {
        for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
            if (b->text() == text) {
                return b;
            }
        }
        ADD_FAILURE() << text;
        return static_cast<QPushButton*>(nullptr);
    };
    button("&Add")->click();
    ASSERT_TRUE(dialog.selectAccount(0));
    dialog.informationPage()->field(0)->setText("Alice A.");
    button("&Copy")->click(); // the copy takes the shown page's edits along
    ASSERT_TRUE(dialog.selectAccount(1));
    button("&Edit")->click();
    EXPECT_EQ(titles, (std::vector<QString>{"Add User", "Copy User", "Edit User"}));
    // Add and Copy append at the end, while Edit renames bob in place at row 1.
    ASSERT_EQ(listedNames(), (std::vector<std::string>{"alice", "robert", "carol", "alice2"}));
    ASSERT_TRUE(dialog.selectAccount(2));
    // Removes carol, the row selected just above.
    dialog.removeAccount();
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"alice", "robert", "alice2"}));
    EXPECT_TRUE(warnings_.empty());
    confirm();

    const std::vector<CUser> accounts = stored();
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts[0].name, "alice");
    EXPECT_EQ(accounts[0].infoName, "Alice A.");
    EXPECT_EQ(accounts[1].name, "robert");
    EXPECT_EQ(accounts[1].password, "pw");
    EXPECT_EQ(accounts[1].infoCity, "Lyon");
    EXPECT_EQ(accounts[2].name, "alice2");
    // The copy of alice keeps her password, her directories and the name typed before Copy was
    // pressed.
    EXPECT_EQ(accounts[2].password, "secret");
    EXPECT_EQ(accounts[2].infoName, "Alice A.");
    EXPECT_EQ(accounts[2].directories, accounts[0].directories);
    // After the rename the controller holds no account named bob.
    EXPECT_FALSE(running("bob").name == "bob");
}

TEST_F(AccountDialogTest, RenameKeepsRunTimeStatisticsAndPageShowsThemLive) {
    host_
        ->call([](ServerController& c) {
            c.users().countUserEvent("bob", 6);
            c.users().countUserEvent("bob", 3);
            c.users().addBytesReceived("bob", 4096);
            c.users().setLastLoginIp("bob", "127.0.0.1");
        })
        .get();
    AccountDialog& dialog = open();
    ASSERT_TRUE(dialog.selectAccount(1));
    StatisticsAccountPage* page = dialog.statisticsPage();
    // Received, Sent, Login Count, File Downloaded, File Uploaded, ..., Last Login Ip
    ASSERT_TRUE(waitUntil([&] { return page->value(2)->text() == "1"; }));
    // 4096 received bytes are shown as "4.0 KB".
    EXPECT_EQ(page->value(0)->text(), "4.0 KB");
    EXPECT_EQ(page->value(4)->text(), "1");
    EXPECT_EQ(page->value(7)->text(), "127.0.0.1");
    // Counted while the dialog is open: the page follows.
    host_->post([](ServerController& c) { c.users().countUserEvent("bob", 6); });
    EXPECT_TRUE(waitUntil([&] { return page->value(2)->text() == "2"; }));

    // The counters gathered above must survive the rename to bobby.
    ASSERT_TRUE(dialog.renameAccount("bobby"));
    confirm();
    EXPECT_EQ(running("bobby").loginCount, 2);
    EXPECT_EQ(running("bobby").filesUploaded, 1);
    EXPECT_EQ(running("bobby").bytesReceived, 4096u);
    EXPECT_EQ(running("bobby").lastLoginIp, "127.0.0.1");
}

TEST_F(AccountDialogTest, StatisticsResetClearsTheServersCounters) {
    host_->call([](ServerController& c) { c.users().countUserEvent("alice", 6); }).get();
    AccountDialog& dialog = open();
    ASSERT_TRUE(waitUntil([&] { return dialog.statisticsPage()->value(2)->text() == "1"; }));
    dialog.statisticsPage()->resetButton()->click();
    // Reset acts on the controller's counters, and the page then shows the cleared value.
    EXPECT_TRUE(waitUntil([&] { return running("alice").loginCount == 0; }));
    EXPECT_TRUE(waitUntil([&] { return dialog.statisticsPage()->value(2)->text() == "0"; }));
}

TEST_F(AccountDialogTest, DirectoryEntriesKeepExactlyOneHome) {
    const std::string second = dir_.path() + "second";
    const std::string third = dir_.path() + "third";
    std::filesystem::create_directories(second);
    std::filesystem::create_directories(third);
    AccountDialog& dialog = open();
    ASSERT_TRUE(dialog.selectAccount(1)); // bob has no entries
    GeneralAccountPage* page = dialog.generalPage();
    // Adds one entry through the editor and checks its defaults on the way: all eight checks set
    // and no virtual name.
    auto add = [&](const std::string& path, const QString& virtualName) {
        page->addDirectory();
        DirectoryDialog* entry = page->directoryDialog();
        ASSERT_NE(entry, nullptr);
        // A new entry grants everything.
        for (int i = 0; i < 8; ++i) {
            EXPECT_TRUE(entry->flag(i)->isChecked()) << i;
        }
        EXPECT_FALSE(entry->visualDirectory()->isChecked());
        entry->pathEdit()->setText(QString::fromStdString(path));
        if (!virtualName.isEmpty()) {
            entry->visualDirectory()->setChecked(true);
            entry->virtualNameEdit()->setText(virtualName);
        } else {
            entry->virtualNameEdit()->setText("ignored"); // unchecked: no virtual name
        }
        entry->accept();
    };
    add(home_, {});
    add(second, "pub");
    add(third, {});
    auto homes = [&] {
        std::vector<int> marks;
        for (const CDirectory& entry : page->directories()) {
            marks.push_back(entry.isHome);
        }
        return marks;
    };
    // The first entry added becomes the home; later ones do not.
    EXPECT_EQ(homes(), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(page->directories()[1].virtualName, "pub");
    EXPECT_EQ(page->directories()[2].virtualName, "");
    QTreeWidget* list = page->directoryList();
    EXPECT_EQ(list->headerItem()->text(1), "Virtual Path");
    EXPECT_EQ(list->headerItem()->text(2), "Attributes");
    EXPECT_EQ(list->topLevelItem(1)->text(1), "pub");
    // The attributes column shows one letter for each granted permission, in the order R W D A M L
    // K N.
    EXPECT_EQ(list->topLevelItem(1)->text(2), "RWDAMLKN");

    list->setCurrentItem(list->topLevelItem(2));
    // Moving the home mark to the third entry clears it from the first.
    page->homeButton()->click();
    EXPECT_EQ(homes(), (std::vector<int>{0, 0, 1}));
    page->removeDirectory(); // the home entry goes: another becomes home
    // After the home entry goes, the first remaining entry, home_, takes the mark.
    EXPECT_EQ(homes(), (std::vector<int>{1, 0}));
    list->setCurrentItem(list->topLevelItem(0));
    page->removeDirectory();
    // Removing home_ leaves only second, which becomes home.
    EXPECT_EQ(homes(), (std::vector<int>{1}));
    EXPECT_EQ(page->directories()[0].diskPath, second);
    confirm();
    // stored()[1] is bob, the account edited here.
    EXPECT_EQ(stored()[1].directories, page->directories());
}

TEST_F(AccountDialogTest, DirectoryDialogRefusesUnusableFields) {
    AccountDialog& dialog = open();
    GeneralAccountPage* page = dialog.generalPage();
    page->addDirectory();
    DirectoryDialog* entry = page->directoryDialog();
    ASSERT_NE(entry, nullptr);
    std::vector<QString> said;
    entry->warn = [&](const QString& text) { said.push_back(text); };
    struct Case {
        std::string path;
        bool visual;
        QString name;
        bool refused;
    };
    // Refused: no path, a path that does not exist, a virtual folder with no name, a name with a
    // slash, and "..".
    const Case cases[] = {
        {"", false, "", true},     {dir_.path() + "missing", false, "", true},
        {home_, true, "", true},   {home_, true, "a/b", true},
        {home_, true, "..", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.name.toStdString());
        said.clear();
        entry->pathEdit()->setText(QString::fromStdString(c.path));
        entry->visualDirectory()->setChecked(c.visual);
        entry->virtualNameEdit()->setText(c.name);
        // A refused accept leaves the editor open, so the same editor serves every case.
        entry->accept();
        EXPECT_EQ(said.size(), 1u);
        EXPECT_TRUE(entry->isVisible());
    }
    // None of the refused entries was added.
    EXPECT_EQ(page->directories().size(), 1u); // alice's own entry only
}

// Each check of the directory dialog clears exactly its flag, and a client then meets the
// refusal of that flag.
TEST_F(AccountDialogTest, PermissionChecksBecomeTheFlagsClientsMeet) {
    goOnline();
    struct Case {
        int check; // R W D A M L K N
        std::int32_t CDirectory::*flag;
        const char* attributes;
        bool data;                         // the command needs a data connection
        std::vector<std::string> commands; // the last one's reply is checked
        const char* refusal;               // how that reply starts
    };
    // Each case clears one check; its attributes string shows a dash at that letter, and its
    // commands need exactly the permission cleared.
    const Case cases[] = {
        {0,
         &CDirectory::canRead,
         "-WDAMLKN",
         true,
         {"RETR old.txt"},
         "550 Cannot RETR. No permission."},
        {1,
         &CDirectory::canWrite,
         "R-DAMLKN",
         true,
         {"STOR new.txt"},
         "550 Cannot STOR. No permission."},
        {2,
         &CDirectory::canDelete,
         "RW-AMLKN",
         false,
         {"DELE old.txt"},
         "550 Cannot DELE. No permission."},
        {3,
         &CDirectory::canAppend,
         "RWD-MLKN",
         true,
         {"APPE old.txt"},
         "550 Cannot APPE. No permission."},
        {4,
         &CDirectory::canMakeDir,
         "RWDA-LKN",
         false,
         {"MKD sub"},
         "550 Cannot make directory. No permission."},
        {5,
         &CDirectory::canList,
         "RWDAM-KN",
         false,
         {"CWD /"},
         "550 CWD command failed. \"/\": permission denied."},
        {6,
         &CDirectory::canRemoveDir,
         "RWDAML-N",
         false,
         {"RMD kept"},
         "550 Cannot RMD. No permission."},
        {7,
         &CDirectory::canRenameDir,
         "RWDAMLK-",
         false,
         {"RNFR kept", "RNTO moved"},
         "550 Cannot RN"},
    };
    // The "kept" folder gives RMD and RNFR a target; it and old.txt must survive each refused
    // command.
    std::filesystem::create_directories(home_ + "/kept");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        // A fresh dialog for each case; editEntry sets every check but the case's own, so the flag
        // cleared in the previous case is granted again.
        AccountDialog& dialog = open();
        ASSERT_TRUE(dialog.selectAccount(0));
        editEntry([&](DirectoryDialog& entry) {
            for (int i = 0; i < 8; ++i) {
                entry.flag(i)->setChecked(i != c.check);
            }
        });
        EXPECT_EQ(dialog.generalPage()->directoryList()->topLevelItem(0)->text(2), c.attributes);
        confirm();

        CDirectory expected = fullAccess(home_);
        // Clears the one member the case points to, giving the entry the controller must now hold.
        expected.*c.flag = 0;
        ASSERT_EQ(running("alice").directories.size(), 1u);
        EXPECT_EQ(running("alice").directories[0], expected);

        FtpTestClient client;
        ASSERT_TRUE(loggedIn(client, port_, "alice", "secret"));
        std::optional<DataConnection> data;
        if (c.data) {
            // RETR, STOR and APPE get a passive data connection before the command.
            data = client.openPassive();
            ASSERT_TRUE(data);
        }
        FtpReply reply;
        for (const std::string& command : c.commands) {
            reply = client.command(command);
            if (reply.code == 550) {
                break; // RNFR may already refuse the folder's rename
            }
        }
        // rfind at position 0 is a prefix test: the last reply must start with the refusal.
        EXPECT_EQ(reply.last().rfind(c.refusal, 0), 0u) << reply.text();
        EXPECT_TRUE(std::filesystem::exists(home_ + "/old.txt"));
        EXPECT_TRUE(std::filesystem::exists(home_ + "/kept"));
        client.close();
    }
}

TEST_F(AccountDialogTest, RatioAndQuotaFieldsRoundTripThroughUserFile) {
    struct Case {
        int mode;
        const char* credit;
        float presetFiles;
        std::uint32_t presetBytes;
        float files;
        std::uint32_t bytes;
        const char* unit;
    };
    // Per-session modes edit the preset (the running credit follows it at the write); the
    // over-all modes edit the running credit. KBytes are stored times 1024.
    const Case cases[] = {
        {0, "3", 3, 0, 3, 0, "files"},
        {1, "5", 0, 5120, 0, 5120, "KBytes"},
        {2, "4", 0, 0, 4, 0, "files"},
        {3, "4194303", 0, 0, 0, 4294966272u, "KBytes"},
    };
    // For mode 3, 4194303 KBytes times 1024 is 4294966272, just 1024 below the 32-bit limit; for
    // mode 1, 5 KBytes are 5120 bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        AccountDialog& dialog = open();
        ASSERT_TRUE(dialog.selectAccount(1));
        RatioAccountPage* ratio = dialog.ratioPage();
        ratio->enabled()->setChecked(true);
        ratio->uploads()->setText("2");
        ratio->downloads()->setText("3");
        ratio->mode(c.mode)->click();
        // The unit label follows the mode: files for modes 0 and 2, KBytes for modes 1 and 3.
        EXPECT_EQ(ratio->creditUnit()->text(), c.unit);
        ratio->credit()->setText(c.credit);
        QuotaAccountPage* quota = dialog.quotaPage();
        quota->enabled()->setChecked(true);
        quota->maxQuota()->setText("100");
        // Quota fields are in KBytes: 100 is stored as 102400 and 2 as 2048.
        quota->currentQuota()->setText("2");
        confirm();
        EXPECT_TRUE(warnings_.empty());

        const CUser bob = stored()[1];
        EXPECT_EQ(bob.ratioEnabled, 1);
        EXPECT_EQ(bob.ratioUploads, 2);
        EXPECT_EQ(bob.ratioDownloads, 3);
        EXPECT_EQ(bob.ratioMode, c.mode);
        EXPECT_EQ(bob.fileCredit, c.files);
        EXPECT_EQ(bob.byteCredit, c.bytes);
        EXPECT_EQ(bob.quotaEnabled, 1);
        EXPECT_EQ(bob.quotaMax, 102400u);
        EXPECT_EQ(bob.quotaUsed, 2048u);
        const CUser live = running("bob");
        EXPECT_EQ(live.presetFileCredit, c.presetFiles);
        // Modes 0 and 1 also set the preset the running credit follows; modes 2 and 3 leave it at
        // 0.
        EXPECT_EQ(live.presetByteCredit, c.presetBytes);

        // Shown again as entered.
        AccountDialog& again = open();
        ASSERT_TRUE(again.selectAccount(1));
        // The credit shows again as typed, including the 4194303 KBytes of mode 3.
        EXPECT_EQ(again.ratioPage()->credit()->text(), c.credit);
        EXPECT_EQ(again.quotaPage()->maxQuota()->text(), "100");
        EXPECT_EQ(again.quotaPage()->currentQuota()->text(), "2");
        // Reset for the next case.
        again.ratioPage()->mode(0)->click();
        again.ratioPage()->credit()->setText("0");
        again.ratioPage()->mode(1)->click();
        again.ratioPage()->credit()->setText("0");
        again.ratioPage()->mode(2)->click();
        again.ratioPage()->credit()->setText("0");
        again.ratioPage()->mode(3)->click();
        again.ratioPage()->credit()->setText("0");
        confirm();
    }
}

TEST_F(AccountDialogTest, RatioAndQuotaFieldsTakeOnlyWhatFits) {
    AccountDialog& dialog = open();
    RatioAccountPage* ratio = dialog.ratioPage();
    struct Typed {
        QLineEdit* field;
        QString text;
        bool accepted;
    };
    const Typed typed[] = {
        {ratio->uploads(), "999", true},
        {ratio->uploads(), "1000", false},
        {ratio->downloads(), "-1", false},
        {ratio->credit(), "9999999", true},
        {ratio->credit(), "10000000", false},
        {ratio->credit(), "-5", false},
        {dialog.quotaPage()->maxQuota(), "1.5", false},
    };
    for (const Typed& t : typed) {
        SCOPED_TRACE(t.text.toStdString());
        QString text = t.text;
        int position = 0;
        // Emulates typing: a text counts only if the validator accepts it and it fits the field's
        // maximum length.
        const bool acceptable =
            t.field->validator()->validate(text, position) == QValidator::Acceptable &&
            text.size() <= t.field->maxLength();
        EXPECT_EQ(acceptable, t.accepted);
    }

    // Values the fields take but the server cannot use are refused at OK, naming the field;
    // nothing is written.
    const std::string before = readFile(dir_.path() + "Data/user.wfd");
    struct Refused {
        QLineEdit* field;
        QString text;
        int mode;
    };
    // These pass the field checks but not OK: an uploads part of 0 or nothing, and values whose
    // bytes exceed 32 bits: 4194304 KBytes are 4294967296 bytes, one above the limit, and 9999999
    // KBytes of quota are 10239998976 bytes.
    const Refused refused[] = {
        {ratio->uploads(), "0", 0},
        {ratio->uploads(), "", 0},
        {ratio->credit(), "4194304", 3}, // 4 GiB does not fit the byte credit
        {dialog.quotaPage()->maxQuota(), "9999999", 0},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.text.toStdString());
        ASSERT_TRUE(dialog.selectAccount(0));
        ratio->mode(r.mode)->click();
        const QString kept = r.field->text();
        r.field->setText(r.text);
        warnings_.clear();
        dialog.accept();
        // Lets pending events run, so a dialog that closed or a file that was written would show.
        processFor(std::chrono::milliseconds(50));
        EXPECT_TRUE(dialog.isVisible());
        ASSERT_EQ(warnings_.size(), 1u);
        // Nor can another account be chosen while the field holds it.
        EXPECT_FALSE(dialog.selectAccount(1));
        // The selection stays on alice.
        EXPECT_EQ(dialog.accountList()->currentRow(), 0);
        // Restores the field so the next case meets only its own bad value.
        r.field->setText(kept);
    }
    // No refused OK reached the user file.
    EXPECT_EQ(readFile(dir_.path() + "Data/user.wfd"), before);
    dialog.ratioPage()->uploads()->setText("0");
    warnings_.clear();
    dialog.accept();
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_TRUE(warnings_[0].contains("uploads part of the ratio"));
    // The warning names the uploads part, and the dialog switches to the ratio tab that holds it.
    EXPECT_EQ(dialog.pages()->currentWidget(), dialog.ratioPage());
}

// Values the fields show rounded, or could not hold, stay as they are when left alone: a
// file credit with a fraction, bytes below one KByte, numbers longer than a field takes.
TEST_F(AccountDialogTest, FieldsLeftAloneKeepStoredValues) {
    struct Case {
        int mode;
        float fileCredit;
        std::uint32_t byteCredit;
    };
    // Values set on the server side: a fractional file credit, a file credit longer than the field
    // takes, and byte credits of 1000, below one KByte, and 5000, not a whole number of KBytes.
    const Case cases[] = {{2, 2.5f, 0}, {2, 123456789.0f, 0}, {3, 0, 1000}, {3, 0, 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        host_
            ->call([c](ServerController& ctl) {
                ctl.editAccounts([c](std::vector<CUser>& accounts) {
                    CUser& bob = accounts[1];
                    bob.ratioEnabled = 1;
                    bob.ratioMode = c.mode;
                    // Uploads 0 is refused at OK when typed, and a quotaMax of 1023 is below one
                    // KByte; both must come back untouched since only the name is edited.
                    bob.ratioUploads = 0;
                    bob.ratioDownloads = 1500;
                    bob.fileCredit = c.fileCredit;
                    bob.byteCredit = c.byteCredit;
                    bob.quotaEnabled = 1;
                    bob.quotaUsed = 1000;
                    bob.quotaMax = 1023;
                });
            })
            .get();
        AccountDialog& dialog = open();
        ASSERT_TRUE(dialog.selectAccount(1));
        dialog.informationPage()->field(0)->setText("Bob");
        ASSERT_TRUE(dialog.selectAccount(0)); // bob's fields are taken here
        confirm();
        EXPECT_TRUE(warnings_.empty());
        const CUser bob = running("bob");
        EXPECT_EQ(bob.infoName, "Bob");
        EXPECT_EQ(bob.ratioUploads, 0);
        EXPECT_EQ(bob.ratioDownloads, 1500);
        // Untouched fields keep the stored value exactly, not the rounded value they display.
        EXPECT_EQ(bob.fileCredit, c.fileCredit);
        EXPECT_EQ(bob.byteCredit, c.byteCredit);
        EXPECT_EQ(bob.quotaUsed, 1000u);
        EXPECT_EQ(bob.quotaMax, 1023u);
    }
}

TEST_F(AccountDialogTest, GeneralAndLimitFieldsReachTheServer) {
    AccountDialog& dialog = open();
    ASSERT_TRUE(dialog.selectAccount(1));
    GeneralAccountPage* general = dialog.generalPage();
    general->password()->setText("n3w");
    general->disabled()->setChecked(true);
    general->hideHidden()->setChecked(false);
    general->changePassword()->setChecked(true);
    general->sendMessage()->setChecked(false);
    LimitAccountPage* limit = dialog.limitPage();
    limit->downloadSpeed()->setValue(50);
    limit->uploadSpeed()->setValue(20);
    limit->maxConnections()->setValue(3);
    limit->maxPerIp()->setValue(2);
    limit->minPasswordLength()->setValue(6);
    // Field 9 is the one stored as infoOther.
    dialog.informationPage()->field(9)->setText("note");
    std::vector<MaskEntry> masks = {{"10.0.0.*", RefuseFlag::Refuse}};
    dialog.ipAccessPage()->setEntries(masks);
    dialog.bannedFilesPage()->setEntries({{"*.exe", RefuseFlag::Refuse}});
    confirm();
    const CUser bob = stored()[1];
    EXPECT_EQ(bob.password, "n3w");
    EXPECT_EQ(bob.disabled, 1);
    EXPECT_EQ(bob.hideHiddenFiles, 0);
    EXPECT_EQ(bob.canChangePassword, 1);
    EXPECT_EQ(bob.canSendMessage, 0);
    EXPECT_EQ(bob.downloadSpeedLimit, 50);
    EXPECT_EQ(bob.uploadSpeedLimit, 20);
    EXPECT_EQ(bob.maxConnections, 3);
    EXPECT_EQ(bob.maxConnectionsPerIp, 2);
    EXPECT_EQ(bob.minPasswordLength, 6);
    EXPECT_EQ(bob.infoOther, "note");
    // Information fields left alone keep their stored values, such as bob's city.
    EXPECT_EQ(bob.infoCity, "Lyon");
    EXPECT_EQ(bob.ipMasks, masks);
    EXPECT_EQ(bob.fileMasks, (std::vector<MaskEntry>{{"*.exe", RefuseFlag::Refuse}}));
}

TEST_F(AccountDialogTest, ChangedHiddenFilesOptionEmptiesDirectoryCache) {
    struct Case {
        bool toggleHidden;
        bool emptied;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.toggleHidden);
        // Counts cache entries on the controller's side.
        auto cached = [&] {
            return host_->call([](ServerController& c) { return c.directoryCache().size(); }).get();
        };
        host_
            ->call([this](ServerController& c) {
                CacheEntry entry;
                entry.directory = home_;
                entry.listing = "listing";
                entry.user = "alice";
                entry.secondsLeft = 300;
                // Seeds the cache with a listing of alice's home before each case.
                c.directoryCache().insert(entry, 100);
            })
            .get();
        const std::size_t before = cached();
        ASSERT_GT(before, 0u);
        AccountDialog& dialog = open();
        ASSERT_TRUE(dialog.selectAccount(0));
        // An edit that does not touch the hidden-files option must leave the cache as it was.
        dialog.informationPage()->field(1)->setText("elsewhere");
        if (c.toggleHidden) {
            // Clicking flips the hidden-files option, which empties the cache at OK.
            dialog.generalPage()->hideHidden()->click();
        }
        confirm();
        EXPECT_EQ(cached(), c.emptied ? 0u : before);
    }
}

TEST_F(AccountDialogTest, CancelChangesNothing) {
    const std::string before = readFile(dir_.path() + "Data/user.wfd");
    AccountDialog& dialog = open();
    ASSERT_TRUE(dialog.addAccount("carol"));
    ASSERT_TRUE(dialog.selectAccount(0));
    dialog.removeAccount();
    dialog.generalPage()->password()->setText("changed");
    // The add, the remove and the password change are all dropped by the reject.
    dialog.reject();
    // Gives any write time to happen before the file is compared.
    processFor(std::chrono::milliseconds(100));
    EXPECT_EQ(readFile(dir_.path() + "Data/user.wfd"), before);
    EXPECT_EQ(running("alice").password, "secret");
    // carol never reached the controller, so the copy read back has an empty name.
    EXPECT_EQ(running("carol").name, "");
}

// The per-user lists as a client meets them: a refused file mask at STOR, a refused address
// at PASS.
TEST_F(AccountDialogTest, PerUserMasksReachClients) {
    goOnline();
    AccountDialog& dialog = open();
    ASSERT_TRUE(dialog.selectAccount(0));
    // The selection is switched between the two edits, and both are kept until OK.
    dialog.bannedFilesPage()->setEntries({{"*.exe", RefuseFlag::Refuse}});
    ASSERT_TRUE(dialog.selectAccount(1));
    // The test client connects from the loopback address, which this mask refuses.
    dialog.ipAccessPage()->setEntries({{"127.0.0.*", RefuseFlag::Refuse}});
    confirm();

    FtpTestClient alice;
    ASSERT_TRUE(loggedIn(alice, port_, "alice", "secret"));
    std::optional<DataConnection> data = alice.openPassive();
    ASSERT_TRUE(data);
    const FtpReply banned = alice.command("STOR tool.exe");
    // The refusal of a banned name is a multi-line reply; its first line is checked.
    EXPECT_EQ(banned.lines.front(), "550-This File is banned on server !") << banned.text();
    EXPECT_FALSE(std::filesystem::exists(home_ + "/tool.exe"));

    FtpTestClient bob;
    ASSERT_TRUE(greeted(bob, port_));
    // Bob's mask refuses his address at login, after the password is sent.
    EXPECT_EQ(bob.login("bob", "pw").last(),
              "530 Not logged in, this user can not connected from this ip.");
}

// The administrator confirms the dialog while a client is in the middle of an upload: the
// upload completes, and the quota it uses and the credit it earns are counted on afterwards.
TEST_F(AccountDialogTest, EditDuringUploadKeepsQuotaUseAndCredit) {
    host_
        ->call([this](ServerController& c) {
            c.editAccounts([this](std::vector<CUser>& accounts) {
                CUser& alice = accounts[0];
                alice.quotaEnabled = 1;
                // 1u << 20 gives a quota of 1048576 bytes, far above the 50000 bytes uploaded.
                alice.quotaMax = 1u << 20;
                alice.ratioEnabled = 1;
                // Mode 3 with uploads 1 and downloads 2 earns two bytes of credit per byte
                // uploaded: 50000 bytes give 100000.
                alice.ratioMode = 3;
                alice.ratioUploads = 1;
                alice.ratioDownloads = 2;
                (void)this;
            });
        })
        .get();
    // The accounts are changed before the server goes online, so alice logs in with quota and
    // ratio already set.
    goOnline();
    FtpTestClient client;
    ASSERT_TRUE(loggedIn(client, port_, "alice", "secret"));
    std::optional<DataConnection> data = client.openPassive();
    ASSERT_TRUE(data);
    ASSERT_EQ(client.command("STOR up.bin").code, 150);
    const std::string first(30000, 'a');
    const std::string rest(20000, 'b');
    ASSERT_TRUE(client.sendData(*data, first));
    auto used = [&] {
        return host_
            ->call([](ServerController& c) {
                std::uint32_t u = 0, m = 0;
                c.users().quotaInfo("alice", u, m);
                return u;
            })
            .get();
    };
    // Waits until the server has counted the first 30000 bytes, so the dialog's OK lands in the
    // middle of the upload.
    ASSERT_TRUE(waitUntil([&] { return used() >= first.size(); }));

    AccountDialog& dialog = open();
    ASSERT_TRUE(dialog.selectAccount(0));
    dialog.informationPage()->field(0)->setText("Alice");
    // Only the name and the per-IP limit change; the quota and credit fields are left as shown.
    dialog.limitPage()->maxPerIp()->setValue(4);
    confirm();

    ASSERT_TRUE(client.sendAllData(*data, rest));
    const FtpReply done = client.readReply();
    EXPECT_EQ(done.last(), "226 Transfer ok") << done.text();
    EXPECT_EQ(std::filesystem::file_size(home_ + "/up.bin"), first.size() + rest.size());
    const CUser alice = running("alice");
    EXPECT_EQ(alice.infoName, "Alice");
    EXPECT_EQ(alice.maxConnectionsPerIp, 4);
    // Quota use and credit count all 50000 bytes, sent both before and after the edit.
    EXPECT_EQ(alice.quotaUsed, first.size() + rest.size());
    EXPECT_EQ(alice.byteCredit, 2 * (first.size() + rest.size()));
    // The open session is still counted against the account after the edit.
    EXPECT_EQ(alice.liveConnections, 1);
    // The client keeps working with the account.
    EXPECT_EQ(client.command("NOOP").last(), "200 OK");
}

} // namespace
} // namespace tarvik::test
