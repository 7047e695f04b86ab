/*
 * Builds a four-page wizard that collects one account and hands it to the server. Each page is a
 * StepPage whose check and fill hooks call back into the wizard: checkName and checkHome guard
 * Next, the home page presets permissions, and the last page shows a summary. Each page's message
 * lives in a label in messages_ and is shown or cleared through showMessage. On Finish, accept()
 * builds a CUser with account(), asks before an account of that name is replaced, has the server
 * edit its account list, and then emits the wizard's signals.
 */
#include "console/AccountWizard.h"

#include "accounts/CUser.h"
#include "console/ConsoleController.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWizardPage>
#include <functional>
#include <string>
#include <vector>

namespace tarvik {

namespace {

// The fixed name an anonymous account gets; the anonymous box writes it into the name field.
const QString kAnonymous = QStringLiteral("anonymous");

// A wizard page whose check before "Next" and whose filling are the wizard's.
class StepPage : public QWizardPage {
public:
    // Runs when the page's Next or Finish is pressed; left empty, the page always lets the user go
    // on.
    std::function<bool()> check;
    // Runs each time the page is entered going forward, so it can refresh from what earlier pages
    // hold.
    std::function<void()> fill;

    bool validatePage() override { return !check || check(); }
    void initializePage() override {
        if (fill) {
            fill();
        }
    }
};

// A red, word-wrapped label that starts hidden; showMessage shows it only while it holds text.
QLabel* messageLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: #b00000;"));
    label->hide();
    return label;
}

// At 0 the box shows "No limit" rather than the number, which matches the summary's "no limit" and
// the page subtitle's rule that 0 means no limit.
QSpinBox* limitBox(QWidget* parent, const QString& suffix) {
    auto* box = new QSpinBox(parent);
    box->setRange(0, 999999);
    box->setSpecialValueText(QStringLiteral("No limit"));
    box->setSuffix(suffix);
    return box;
}

bool hasControlCharacter(const QString& text) {
    for (QChar c : text) {
        // Catches characters below 0x20 and DEL, such as tab or newline.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            return true;
        }
    }
    return false;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    // Both names go through QString, so the comparison ignores case beyond ASCII as well.
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

} // namespace

AccountWizard::AccountWizard(ConsoleController& host, QWidget* parent)
    : QWizard(parent), host_(host) {
    setWindowTitle(QStringLiteral("Account Wizard"));
    setWizardStyle(QWizard::ClassicStyle);
    setOption(QWizard::NoBackButtonOnStartPage);
    // The default confirmation; setConfirmReplace can swap it out, and accept() only calls
    // whatever is stored here.
    confirmReplace_ = [this](const QString& question) {
        return QMessageBox::question(this, QStringLiteral("Confirm"), question) == QMessageBox::Yes;
    };

    // The name and password.
    auto* namePage = new StepPage;
    namePage->setTitle(QStringLiteral("User name and password"));
    namePage->setSubTitle(QStringLiteral("The name and password the user logs in with."));
    name_ = new QLineEdit(namePage);
    name_->setMaxLength(255);
    // Any edit of the name clears the name page's message, so an old complaint does not stay next
    // to a corrected name.
    connect(name_, &QLineEdit::textChanged, this, [this] { showMessage(NamePage, QString()); });
    password_ = new QLineEdit(namePage);
    password_->setEchoMode(QLineEdit::Password);
    anonymous_ = new QCheckBox(QStringLiteral("Create an anonymous account"), namePage);
    messages_[NamePage] = messageLabel(namePage);
    auto* nameForm = new QFormLayout(namePage);
    auto* nameLabel = new QLabel(QStringLiteral("User &name:"), namePage);
    nameLabel->setBuddy(name_);
    auto* passwordLabel = new QLabel(QStringLiteral("&Password:"), namePage);
    passwordLabel->setBuddy(password_);
    nameForm->addRow(nameLabel, name_);
    nameForm->addRow(passwordLabel, password_);
    nameForm->addRow(QString(), anonymous_);
    nameForm->addRow(QString(), messages_[NamePage]);
    auto* passwordNote = new QLabel(
        QStringLiteral("An anonymous account has the name \"anonymous\" and no password: any "
                       "password is accepted."),
        namePage);
    passwordNote->setWordWrap(true);
    nameForm->addRow(QString(), passwordNote);
    // Checking the box keeps what was typed and puts the fixed anonymous name with an empty
    // password in its place. Unchecking it brings the typed values back. Both fields stay disabled
    // while the box is on.
    connect(anonymous_, &QCheckBox::toggled, this, [this](bool on) {
        if (on) {
            namedUser_ = name_->text();
            namedPassword_ = password_->text();
            name_->setText(kAnonymous);
            password_->clear();
        } else {
            name_->setText(namedUser_);
            password_->setText(namedPassword_);
        }
        name_->setEnabled(!on);
        password_->setEnabled(!on);
    });
    namePage->check = [this] { return checkName(); };
    setPage(NamePage, namePage);

    // The home folder and its permissions.
    auto* homePage = new StepPage;
    homePage->setTitle(QStringLiteral("Home directory"));
    homePage->setSubTitle(QStringLiteral("The folder the user finds at \"/\", and what the user "
                                         "may do there."));
    home_ = new QLineEdit(homePage);
    // What was said about the field goes once the field is edited.
    connect(home_, &QLineEdit::textChanged, this, [this] { showMessage(HomePage, QString()); });
    auto* browse = new QPushButton(QStringLiteral("&Browse..."), homePage);
    connect(browse, &QPushButton::clicked, this, [this] {
        auto* dialog = new QFileDialog(this, QStringLiteral("Home directory"),
                                       home_->text().isEmpty() ? QDir::homePath() : home_->text());
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        // The chosen folder goes straight into the field, which also clears the home page's
        // message through its textChanged handler.
        connect(dialog, &QFileDialog::fileSelected, home_, &QLineEdit::setText);
        dialog->open();
    });
    auto* homeRow = new QHBoxLayout;
    auto* homeLabel = new QLabel(QStringLiteral("&Home directory:"), homePage);
    homeLabel->setBuddy(home_);
    homeRow->addWidget(homeLabel);
    homeRow->addWidget(home_, 1);
    homeRow->addWidget(browse);
    const char* permissionLabels[PermissionCount] = {"&Read", "&Write", "&Delete", "&Append",
                                                     "&List", "&Make",  "Dele&te", "Re&name"};
    auto* files = new QGroupBox(QStringLiteral("Files"), homePage);
    auto* filesLayout = new QVBoxLayout(files);
    auto* dirs = new QGroupBox(QStringLiteral("Directories"), homePage);
    auto* dirsLayout = new QVBoxLayout(dirs);
    for (int i = 0; i < PermissionCount; ++i) {
        permissions_[i] = new QCheckBox(QString::fromUtf8(permissionLabels[i]));
        (i < ListDirs ? filesLayout : dirsLayout)->addWidget(permissions_[i]);
    }
    auto* permissionRow = new QHBoxLayout;
    permissionRow->addWidget(files);
    permissionRow->addWidget(dirs);
    messages_[HomePage] = messageLabel(homePage);
    auto* homeLayout = new QVBoxLayout(homePage);
    homeLayout->addLayout(homeRow);
    homeLayout->addWidget(messages_[HomePage]);
    homeLayout->addLayout(permissionRow);
    homeLayout->addStretch(1);
    homePage->check = [this] { return checkHome(); };
    // An anonymous account starts with reading and listing only; a named one with every right.
    // Choices made here stay while the kind of account stays.
    homePage->fill = [this, filledFor = -1]() mutable {
        const bool anonymous = anonymous_->isChecked();
        if (filledFor == static_cast<int>(anonymous)) {
            return;
        }
        filledFor = static_cast<int>(anonymous);
        for (int i = 0; i < PermissionCount; ++i) {
            permissions_[i]->setChecked(!anonymous || i == ReadFiles || i == ListDirs);
        }
    };
    setPage(HomePage, homePage);

    // The limits.
    auto* limitsPage = new StepPage;
    limitsPage->setTitle(QStringLiteral("Limits"));
    limitsPage->setSubTitle(QStringLiteral("Transfer speed and connection limits; 0 means no "
                                           "limit."));
    downloadLimit_ = limitBox(limitsPage, QStringLiteral(" KB/s"));
    uploadLimit_ = limitBox(limitsPage, QStringLiteral(" KB/s"));
    maxConnections_ = limitBox(limitsPage, QString());
    maxPerIp_ = limitBox(limitsPage, QString());
    auto* limitsForm = new QFormLayout(limitsPage);
    limitsForm->addRow(QStringLiteral("&Download speed limit:"), downloadLimit_);
    limitsForm->addRow(QStringLiteral("&Upload speed limit:"), uploadLimit_);
    limitsForm->addRow(QStringLiteral("Max. &connections:"), maxConnections_);
    limitsForm->addRow(QStringLiteral("Max. connections per &IP:"), maxPerIp_);
    setPage(LimitsPage, limitsPage);

    // The summary and the offer to start the server.
    auto* finishPage = new StepPage;
    finishPage->setTitle(QStringLiteral("Finish"));
    finishPage->setSubTitle(QStringLiteral("The account is added when you press Finish."));
    summary_ = new QLabel(finishPage);
    summary_->setWordWrap(true);
    summary_->setTextFormat(Qt::PlainText);
    startServer_ = new QCheckBox(QStringLiteral("&Start the server now"), finishPage);
    messages_[FinishPage] = messageLabel(finishPage);
    auto* finishLayout = new QVBoxLayout(finishPage);
    finishLayout->addWidget(summary_);
    finishLayout->addSpacing(12);
    finishLayout->addWidget(startServer_);
    finishLayout->addWidget(messages_[FinishPage]);
    finishLayout->addStretch(1);
    // Rebuilt on each arrival, so the summary shows what the earlier pages hold at that moment.
    finishPage->fill = [this] { fillSummary(); };
    setPage(FinishPage, finishPage);
    // The limits page has no message label. showMessage and pageMessage treat this null entry as a
    // page with nothing to say.
    messages_[LimitsPage] = nullptr;

    // The wizard is at least 560 by 420, and larger if its contents need more room.
    resize(sizeHint().expandedTo(QSize(560, 420)));
}

QString AccountWizard::pageMessage(PageId page) const {
    QLabel* label = messages_[page];
    // A hidden label counts as no message, even if it still holds old text.
    return label == nullptr || label->isHidden() ? QString() : label->text();
}

void AccountWizard::showMessage(PageId page, const QString& text) {
    if (QLabel* label = messages_[page]) {
        label->setText(text);
        label->setVisible(!text.isEmpty());
    }
}

bool AccountWizard::checkName() {
    const QString name = name_->text();
    QString problem;
    // A name made only of spaces counts as empty. Any other name is kept exactly as typed, spaces
    // included, because account() does not trim it.
    if (name.trimmed().isEmpty()) {
        problem = QStringLiteral("Please enter a user name.");
    } else if (hasControlCharacter(name) || hasControlCharacter(password_->text())) {
        problem = QStringLiteral("The name and the password cannot contain line breaks or other "
                                 "control characters.");
    }
    showMessage(NamePage, problem);
    if (!problem.isEmpty()) {
        // On failure the focus goes back to the name field and the wizard stays on this page.
        name_->setFocus();
        return false;
    }
    return true;
}

bool AccountWizard::checkHome() {
    const QString path = home_->text().trimmed();
    QString problem;
    if (path.isEmpty()) {
        problem = QStringLiteral("Please select a path");
    } else if (!QFileInfo(path).isDir()) {
        problem = QStringLiteral("The folder \"%1\" does not exist.").arg(path);
    }
    showMessage(HomePage, problem);
    if (!problem.isEmpty()) {
        home_->setFocus();
        return false;
    }
    return true;
}

CUser AccountWizard::account() const {
    CUser user;
    user.name = name_->text().toStdString();
    user.password = password_->text().toStdString();
    CDirectory home;
    // The path is trimmed and then normalized. Example: " /srv/ftp/../pub/ " becomes "/srv/pub".
    home.diskPath = QDir::cleanPath(home_->text().trimmed()).toStdString();
    // The wizard's only directory entry is marked as the home folder.
    home.isHome = 1;
    home.canRead = permissions_[ReadFiles]->isChecked() ? 1 : 0;
    home.canWrite = permissions_[WriteFiles]->isChecked() ? 1 : 0;
    home.canDelete = permissions_[DeleteFiles]->isChecked() ? 1 : 0;
    home.canAppend = permissions_[AppendFiles]->isChecked() ? 1 : 0;
    home.canList = permissions_[ListDirs]->isChecked() ? 1 : 0;
    home.canMakeDir = permissions_[MakeDirs]->isChecked() ? 1 : 0;
    home.canRemoveDir = permissions_[RemoveDirs]->isChecked() ? 1 : 0;
    home.canRenameDir = permissions_[RenameDirs]->isChecked() ? 1 : 0;
    user.directories.push_back(home);
    user.downloadSpeedLimit = downloadLimit_->value();
    user.uploadSpeedLimit = uploadLimit_->value();
    user.maxConnections = maxConnections_->value();
    user.maxConnectionsPerIp = maxPerIp_->value();
    return user;
}

void AccountWizard::fillSummary() {
    // Prints the value with its suffix, for example "50 KB/s", or "no limit" at 0.
    const auto limit = [](const QSpinBox* box) {
        return box->value() == 0 ? QStringLiteral("no limit")
                                 : QString::number(box->value()) + box->suffix();
    };
    // The attribute form of the directory lists: R W D A M L K N, "-" where a right is off.
    const Permission order[] = {ReadFiles, WriteFiles, DeleteFiles, AppendFiles,
                                MakeDirs,  ListDirs,   RemoveDirs,  RenameDirs};
    // Letter i belongs to order[i], so MakeDirs comes before ListDirs here. Example: an anonymous
    // account with only Read and List on shows "R----L--".
    const char letters[] = "RWDAMLKN";
    QString rights;
    for (int i = 0; i < PermissionCount; ++i) {
        rights += permissions_[order[i]]->isChecked() ? QLatin1Char(letters[i]) : QLatin1Char('-');
    }
    summary_->setText(
        QStringLiteral("User name: %1\nPassword: %2\nHome directory: %3\nPermissions: %4\n"
                       "Download speed: %5\nUpload speed: %6\nConnections: %7, per IP: %8")
            .arg(name_->text(),
                 password_->text().isEmpty() ? QStringLiteral("(none)") : QStringLiteral("(set)"),
                 home_->text(), rights, limit(downloadLimit_), limit(uploadLimit_),
                 limit(maxConnections_), limit(maxPerIp_)));
    // Clears any message from an earlier visit to the finish page.
    showMessage(FinishPage, QString());
}

void AccountWizard::accept() {
    const CUser user = account();
    const std::string name = user.name;
    const std::string existing =
        host_
            .call([name](ServerController& c) {
                CUser found;
                return c.users().getAccount(name, found) ? found.name : std::string();
            })
            .get();
    // If an account exists and the administrator declines, nothing is changed and the wizard stays
    // open.
    if (!existing.empty() &&
        !confirmReplace_(QStringLiteral("The account \"%1\" already exists. Do you want to "
                                        "replace it?")
                             .arg(QString::fromStdString(existing)))) {
        return;
    }
    // The account replaces the one of its name in a copy of the list, which then takes the
    // running account's place: the sessions it has open stay counted. The data file is written
    // at once, so the new account survives a crash.
    QWidget* owner = parentWidget();
    host_.callThen(
        [user](ServerController& c) {
            // Runs on the server side. The first account whose name matches ignoring case is
            // overwritten, and if none matches the account is appended.
            return c.editAccounts([&user](std::vector<CUser>& accounts) {
                for (CUser& account : accounts) {
                    if (equalsIgnoreCase(account.name, user.name)) {
                        account = user;
                        return;
                    }
                }
                accounts.push_back(user);
            });
        },
        owner != nullptr ? static_cast<QObject*>(owner) : QCoreApplication::instance(),
        [owner](bool saved) {
            // The warning is opened without waiting for it to close, and it deletes itself when
            // closed.
            if (!saved) {
                auto* box = new QMessageBox(
                    QMessageBox::Warning, QStringLiteral("Account Wizard"),
                    QStringLiteral("The account is in force, but the users data file could not "
                                   "be written."),
                    QMessageBox::Ok, owner);
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->open();
            }
        });
    // Both signals are emitted right away, without waiting for the result of the save.
    emit accountAdded(QString::fromStdString(name));
    if (startServer_->isChecked()) {
        emit startServerRequested();
    }
    QWizard::accept();
}

} // namespace tarvik
