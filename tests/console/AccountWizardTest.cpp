// The account wizard driven with a real controller: the account it builds, the checks of its
// pages, the question before an account is replaced and the offer to start the server.

#include "console/AccountWizard.h"

#include "accounts/CUser.h"
#include "accounts/UserDatabase.h"
#include "tests/console/ConsoleTestSupport.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <filesystem>
#include <memory>

namespace tarvik::test {
namespace {

// Starts a real controller and makes an "ftp" folder under the temporary directory that serves as
// the home of each account built. Each test opens its own wizard through openWizard().
class AccountWizardTest : public ControllerFixture {
protected:
    void SetUp() override {
        startController();
        home_ = dir_.path() + "ftp";
        std::filesystem::create_directories(home_);
    }

    void TearDown() override {
        // The wizard holds a reference to *host_, so it is destroyed before the base teardown
        // runs.
        wizard_.reset();
        ControllerFixture::TearDown();
    }

    // Replaces any earlier wizard. The replace question is never shown to a person: it is recorded
    // in questions_ and answered with answer_, so a test can check whether it was asked and steer
    // the outcome. open() shows the wizard modally but does not block.
    AccountWizard& openWizard() {
        wizard_ = std::make_unique<AccountWizard>(*host_, nullptr);
        wizard_->setConfirmReplace([this](const QString& question) {
            questions_.push_back(question);
            return answer_;
        });
        wizard_->open();
        return *wizard_;
    }

    // Goes through the pages with the given name (anonymous when empty), the home folder and
    // the limits, and stops on the last page.
    void fillPages(const QString& name, const QString& home) {
        if (name.isEmpty()) {
            wizard_->anonymousBox()->setChecked(true);
        } else {
            wizard_->nameEdit()->setText(name);
            wizard_->passwordEdit()->setText(QStringLiteral("secret"));
        }
        wizard_->next();
        ASSERT_EQ(wizard_->currentId(), AccountWizard::HomePage);
        wizard_->homeEdit()->setText(home);
        wizard_->next();
        ASSERT_EQ(wizard_->currentId(), AccountWizard::LimitsPage);
        wizard_->downloadLimitBox()->setValue(300);
        wizard_->uploadLimitBox()->setValue(200);
        wizard_->maxConnectionsBox()->setValue(4);
        wizard_->maxPerIpBox()->setValue(2);
        wizard_->next();
        ASSERT_EQ(wizard_->currentId(), AccountWizard::FinishPage);
    }

    // Clicking Finish takes the same path as the administrator's click, including the replace
    // question.
    void finish() { wizard_->button(QWizard::FinishButton)->click(); }

    // The copy is made on the controller's side through call(), and get() blocks until the list
    // comes back.
    std::vector<CUser> accounts() {
        return host_
            ->call([](ServerController& c) {
                std::vector<CUser> list;
                c.users().copyAccounts(list);
                return list;
            })
            .get();
    }

    std::string home_;
    std::unique_ptr<AccountWizard> wizard_;
    std::vector<QString> questions_;
    // The answer the replace question gets; true unless a test changes it.
    bool answer_ = true;
};

TEST_F(AccountWizardTest, AnonymousAccountIsAddedWithItsHomeAndFlagsAndWrittenAtOnce) {
    openWizard();
    wizard_->nameEdit()->setText(QStringLiteral("typed"));
    wizard_->passwordEdit()->setText(QStringLiteral("pw"));
    wizard_->anonymousBox()->setChecked(true);
    // Ticking the anonymous box overwrites the typed name and clears the typed password.
    EXPECT_EQ(wizard_->nameEdit()->text(), QStringLiteral("anonymous"));
    EXPECT_TRUE(wizard_->passwordEdit()->text().isEmpty());
    ASSERT_NO_FATAL_FAILURE(fillPages(QString(), QString::fromStdString(home_)));
    // Anonymous users may read and list only unless the administrator says otherwise.
    EXPECT_TRUE(wizard_->permissionBox(AccountWizard::ReadFiles)->isChecked());
    EXPECT_FALSE(wizard_->permissionBox(AccountWizard::WriteFiles)->isChecked());
    finish();
    ASSERT_TRUE(waitUntil([&] { return !wizard_->isVisible(); }));
    // No account of that name exists yet, so finishing asks nothing.
    EXPECT_TRUE(questions_.empty());

    const std::vector<CUser> list = accounts();
    ASSERT_EQ(list.size(), 1U);
    const CUser& user = list.front();
    EXPECT_EQ(user.name, "anonymous");
    EXPECT_EQ(user.password, "");
    EXPECT_EQ(user.downloadSpeedLimit, 300);
    EXPECT_EQ(user.uploadSpeedLimit, 200);
    EXPECT_EQ(user.maxConnections, 4);
    EXPECT_EQ(user.maxConnectionsPerIp, 2);
    ASSERT_EQ(user.directories.size(), 1U);
    // The home carries only the read and list flags; every other field must match a default
    // CDirectory.
    CDirectory expected;
    expected.diskPath = home_;
    expected.isHome = 1;
    expected.canRead = 1;
    expected.canList = 1;
    EXPECT_EQ(user.directories.front(), expected);

    // The data file already holds it.
    UserDatabase file(dir_.path() + "Data/");
    ASSERT_TRUE(file.loadUsers());
    CUser stored;
    ASSERT_TRUE(file.getAccount("anonymous", stored));
    EXPECT_EQ(stored.directories, user.directories);
}

// Each permission box is paired with the CDirectory flag it should set, through a pointer to
// member.
TEST_F(AccountWizardTest, EachPermissionBoxSetsItsFlag) {
    using P = AccountWizard::Permission;
    const struct {
        P permission;
        std::int32_t CDirectory::*flag;
    } cases[] = {
        {P::ReadFiles, &CDirectory::canRead},       {P::WriteFiles, &CDirectory::canWrite},
        {P::DeleteFiles, &CDirectory::canDelete},   {P::AppendFiles, &CDirectory::canAppend},
        {P::ListDirs, &CDirectory::canList},        {P::MakeDirs, &CDirectory::canMakeDir},
        {P::RemoveDirs, &CDirectory::canRemoveDir}, {P::RenameDirs, &CDirectory::canRenameDir},
    };
    openWizard();
    ASSERT_NO_FATAL_FAILURE(fillPages(QStringLiteral("joe"), QString::fromStdString(home_)));
    for (const auto& c : cases) {
        // A named account starts with every right.
        EXPECT_TRUE(wizard_->permissionBox(c.permission)->isChecked());
    }
    // Each permission in turn is the only one ticked, and account() is read without finishing. For
    // example, with only MakeDirs ticked, canMakeDir must be 1 and the other seven flags 0.
    for (const auto& only : cases) {
        for (const auto& c : cases) {
            wizard_->permissionBox(c.permission)->setChecked(c.permission == only.permission);
        }
        const CDirectory home = wizard_->account().directories.at(0);
        for (const auto& c : cases) {
            EXPECT_EQ(home.*(c.flag), c.permission == only.permission ? 1 : 0)
                << only.permission << " " << c.permission;
        }
        // isHome stays set whichever boxes are ticked.
        EXPECT_EQ(home.isHome, 1);
    }
}

TEST_F(AccountWizardTest, PagesRefuseMissingInput) {
    openWizard();
    // Next with an empty name stays on the name page and shows a message.
    wizard_->next();
    EXPECT_EQ(wizard_->currentId(), AccountWizard::NamePage);
    EXPECT_FALSE(wizard_->pageMessage(AccountWizard::NamePage).isEmpty());
    // A name that holds a line break and a second command is refused as well.
    wizard_->nameEdit()->setText(QStringLiteral("a\r\nUSER b"));
    wizard_->next();
    EXPECT_EQ(wizard_->currentId(), AccountWizard::NamePage);
    wizard_->nameEdit()->setText(QStringLiteral("joe"));
    wizard_->next();
    ASSERT_EQ(wizard_->currentId(), AccountWizard::HomePage);

    wizard_->next();
    EXPECT_EQ(wizard_->currentId(), AccountWizard::HomePage);
    EXPECT_EQ(wizard_->pageMessage(AccountWizard::HomePage),
              QStringLiteral("Please select a path"));
    // A folder that does not exist is refused with a message that says so.
    wizard_->homeEdit()->setText(QString::fromStdString(dir_.path() + "missing"));
    wizard_->next();
    EXPECT_EQ(wizard_->currentId(), AccountWizard::HomePage);
    EXPECT_NE(
        wizard_->pageMessage(AccountWizard::HomePage).indexOf(QLatin1String("does not exist")), -1);
    wizard_->homeEdit()->setText(QString::fromStdString(home_));
    // The complaint goes with the edit that answers it.
    EXPECT_TRUE(wizard_->pageMessage(AccountWizard::HomePage).isEmpty());
    wizard_->next();
    EXPECT_EQ(wizard_->currentId(), AccountWizard::LimitsPage);
    // Moving through the pages adds nothing; only Finish writes an account.
    EXPECT_TRUE(accounts().empty());
}

// The stored name is "Anonymous" while the wizard builds "anonymous", so the names are matched
// without regard to case.
TEST_F(AccountWizardTest, ExistingNameIsReplacedOnlyWhenTheAdministratorAgrees) {
    CUser old;
    old.name = "Anonymous";
    old.password = "old";
    old.loginCount = 9;
    host_->post([old](ServerController& c) { c.users().addOrReplaceAccount(old); });

    // Refusing keeps the old password, leaves no directories and keeps the wizard open. Agreeing
    // replaces both and closes it. Because the refusal leaves the old account untouched, the
    // second round meets it again. In both rounds loginCount 9 survives.
    for (bool agree : {false, true}) {
        SCOPED_TRACE(agree);
        answer_ = agree;
        questions_.clear();
        openWizard();
        ASSERT_NO_FATAL_FAILURE(fillPages(QString(), QString::fromStdString(home_)));
        finish();
        // In the refusal round the wizard stays visible, so waitUntil cannot be used; events are
        // processed for a fixed span instead.
        processFor(std::chrono::milliseconds(50));
        ASSERT_EQ(questions_.size(), 1U);
        EXPECT_NE(questions_.front().indexOf(QLatin1String("Anonymous")), -1);
        EXPECT_EQ(wizard_->isVisible(), !agree);
        const std::vector<CUser> list = accounts();
        ASSERT_EQ(list.size(), 1U);
        EXPECT_EQ(list.front().password, agree ? "" : "old");
        EXPECT_EQ(list.front().directories.size(), agree ? 1U : 0U);
        // The account's history stays with it.
        EXPECT_EQ(list.front().loginCount, 9);
    }
}

// One session is already counted on a "joe" account limited to one connection. If the replacement
// reset that count, mayOpenSession would return true.
TEST_F(AccountWizardTest, ReplacingAnAccountInUseKeepsItsOpenSessionsCounted) {
    CUser old;
    old.name = "joe";
    old.maxConnections = 1;
    host_->post([old](ServerController& c) {
        c.users().addOrReplaceAccount(old);
        c.users().countSessionOpened("joe");
    });
    openWizard();
    // "JOE" finds the stored "joe" regardless of case. fillPages set four connections, so the
    // limit is put back to one.
    ASSERT_NO_FATAL_FAILURE(fillPages(QStringLiteral("JOE"), QString::fromStdString(home_)));
    wizard_->maxConnectionsBox()->setValue(1);
    finish();
    ASSERT_TRUE(waitUntil([&] { return !wizard_->isVisible(); }));
    const bool mayOpen =
        host_->call([](ServerController& c) { return c.users().mayOpenSession("joe"); }).get();
    EXPECT_FALSE(mayOpen);
}

// Finish emits startServerRequested once when the box is ticked and not at all otherwise.
TEST_F(AccountWizardTest, LastPageOffersToStartTheServer) {
    for (bool start : {false, true}) {
        SCOPED_TRACE(start);
        openWizard();
        int requests = 0;
        // Each round opens a new wizard, so this connection counts only that wizard's signal.
        QObject::connect(wizard_.get(), &AccountWizard::startServerRequested, [&] { ++requests; });
        ASSERT_NO_FATAL_FAILURE(fillPages(QStringLiteral("joe"), QString::fromStdString(home_)));
        wizard_->startServerBox()->setChecked(start);
        finish();
        ASSERT_TRUE(waitUntil([&] { return !wizard_->isVisible(); }));
        EXPECT_EQ(requests, start ? 1 : 0);
    }
}

} // namespace
} // namespace tarvik::test
