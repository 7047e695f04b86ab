/*
 * Lets the operator edit the server's user accounts on a copy fetched once at construction, then
 * hands every edit back when Ok is pressed. Each row pairs the edited account with an optional
 * original, which is present only for accounts the server already holds; shown_ is the index of
 * the row loaded into the tab pages, or -1. Switching rows first commits the pages into the shown
 * row's edited account through commitShown, then loads the new row through showRow. A 100 ms timer
 * fetches the shown account's live statistics from the server, and accept sends all rows to
 * replaceEditedAccounts and closes when the server answers.
 */
#include "console/AccountDialog.h"

#include "console/ConsoleController.h"
#include "console/ConsoleSink.h"
#include "console/MaskListEditor.h"
#include "engine/ServerController.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace tarvik {

namespace {

// Builds the statistics display from the counters stored in the account itself; it is used for the
// blank account, for accounts not yet on the server and after a reset.
AccountStatistics statisticsOf(const CUser& user) {
    return {user.bytesReceived,   user.bytesSent,     user.loginCount,
            user.filesDownloaded, user.filesUploaded, user.failedDownloads,
            user.failedUploads,   user.lastLoginIp,   user.lastLoginTime};
}

// Checks a typed name; the warning when it cannot be used.
bool usableName(const QString& name, const std::function<void(const QString&)>& warn) {
    // Only an empty name is refused; callers trim first, so a name of only spaces ends up here as
    // empty.
    if (name.isEmpty()) {
        warn(QStringLiteral("Please enter a user name."));
        return false;
    }
    return true;
}

} // namespace

AccountDialog::AccountDialog(ConsoleController& host, QWidget* parent)
    : QDialog(parent), host_(host) {
    setWindowTitle(QStringLiteral("User Accounts"));
    // open() shows the box and returns at once, so callers of warn carry on without waiting for
    // the user to dismiss it.
    warn = [this](const QString& text) {
        // Once the dialog has closed, the message belongs to its parent.
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("TarvikServer"), text,
                                    QMessageBox::Ok, isVisible() ? this : parentWidget());
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    };
    // Cancelling yields nullopt; confirming an empty field yields an empty string, which
    // usableName rejects later.
    askName = [this](const QString& title, const QString& name) -> std::optional<QString> {
        bool ok = false;
        const QString typed = QInputDialog::getText(
            this, title, QStringLiteral("&Enter a username:"), QLineEdit::Normal, name, &ok);
        if (!ok) {
            return std::nullopt;
        }
        return typed;
    };

    auto* layout = new QVBoxLayout(this);
    auto* body = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    left->addWidget(new QLabel(QStringLiteral("Users:")));
    list_ = new QListWidget;
    list_->setMinimumWidth(140);
    list_->setMaximumWidth(180);
    left->addWidget(list_, 1);
    auto* add = new QPushButton(QStringLiteral("&Add"));
    edit_ = new QPushButton(QStringLiteral("&Edit"));
    copy_ = new QPushButton(QStringLiteral("&Copy"));
    remove_ = new QPushButton(QStringLiteral("Re&move"));
    add->setToolTip(QStringLiteral("Add User"));
    edit_->setToolTip(QStringLiteral("Edit User"));
    copy_->setToolTip(QStringLiteral("Copy User"));
    auto* grid = new QGridLayout;
    grid->addWidget(add, 0, 0);
    grid->addWidget(edit_, 0, 1);
    grid->addWidget(copy_, 1, 0);
    grid->addWidget(remove_, 1, 1);
    left->addLayout(grid);
    body->addLayout(left);

    tabs_ = new QTabWidget;
    tabs_->setUsesScrollButtons(false); // every page's tab stays in sight
    general_ = new GeneralAccountPage;
    limit_ = new LimitAccountPage;
    // The mask editors are created without a parent; addTab below gives them the tab widget as
    // parent.
    ipMasks_ = new MaskListEditor(MaskListEditor::Kind::IpAddress,
                                  QStringLiteral("Allow/Refuse ip access list:"), nullptr);
    fileMasks_ = new MaskListEditor(MaskListEditor::Kind::FileName,
                                    QStringLiteral("Allow/Refuse file access list:"), nullptr);
    ratio_ = new RatioAccountPage;
    quota_ = new QuotaAccountPage;
    information_ = new InformationAccountPage;
    statistics_ = new StatisticsAccountPage;
    tabs_->addTab(general_, QStringLiteral("General"));
    tabs_->addTab(limit_, QStringLiteral("Limit"));
    tabs_->addTab(ipMasks_, QStringLiteral("Ip Access"));
    tabs_->addTab(fileMasks_, QStringLiteral("Banned Files"));
    tabs_->addTab(ratio_, QStringLiteral("UL/DL Ratios"));
    tabs_->addTab(quota_, QStringLiteral("Disk Quota"));
    tabs_->addTab(information_, QStringLiteral("Information"));
    tabs_->addTab(statistics_, QStringLiteral("User Statistics"));
    body->addWidget(tabs_, 1);
    layout->addLayout(body, 1);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    layout->addWidget(buttons_);
    connect(buttons_, &QDialogButtonBox::accepted, this, &AccountDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &AccountDialog::reject);

    connect(add, &QPushButton::clicked, this, [this] {
        if (auto name = askName(QStringLiteral("Add User"), QString())) {
            addAccount(*name);
        }
    });
    connect(edit_, &QPushButton::clicked, this, [this] {
        if (shown_ < 0) {
            return;
        }
        const QString current = toQString(rows_[static_cast<std::size_t>(shown_)].edited.name);
        if (auto name = askName(QStringLiteral("Edit User"), current)) {
            renameAccount(*name);
        }
    });
    connect(copy_, &QPushButton::clicked, this, [this] {
        if (shown_ < 0) {
            return;
        }
        if (auto name = askName(QStringLiteral("Copy User"), QString())) {
            copyAccount(*name);
        }
    });
    connect(remove_, &QPushButton::clicked, this, &AccountDialog::removeAccount);
    // When the shown account cannot be committed because a page holds an invalid value, the list
    // is put back on that row; the blocker keeps this handler from running again for that change.
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row != shown_ && !selectAccount(row)) {
            const QSignalBlocker blocker(list_);
            list_->setCurrentRow(shown_);
        }
    });
    connect(statistics_, &StatisticsAccountPage::resetRequested, this,
            &AccountDialog::resetStatistics);

    // The dialog works on a copy; the server keeps serving meanwhile.
    std::vector<CUser> accounts = host_
                                      .call([](ServerController& c) {
                                          std::vector<CUser> copy;
                                          c.users().copyAccounts(copy);
                                          return copy;
                                      })
                                      .get();
    // Each row starts with edited and original equal, which marks the account as already existing
    // on the server.
    for (CUser& account : accounts) {
        list_->addItem(toQString(account.name));
        rows_.push_back({account, account});
    }
    // With no accounts, -1 blanks and disables the pages and the per-account buttons.
    showRow(rows_.empty() ? -1 : 0);

    poll_ = new QTimer(this);
    // pollStatistics skips a tick while a request is still pending, so slow answers do not pile up
    // requests.
    poll_->setInterval(100);
    connect(poll_, &QTimer::timeout, this, &AccountDialog::pollStatistics);
    poll_->start();
    resize(760, 520);
}

// Compares case-insensitively and skips the row at index except. With rows "Bob" and "ann",
// renaming row 0 to "BOB" passes because row 0 is skipped, while adding "ANN" (except -1) is
// refused.
bool AccountDialog::nameTaken(const QString& name, int except) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (static_cast<int>(i) != except &&
            QString::compare(toQString(rows_[i].edited.name), name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

bool AccountDialog::acceptableName(const QString& name, int except) const {
    if (!usableName(name, warn)) {
        return false;
    }
    if (nameTaken(name, except)) {
        warn(QStringLiteral("Sorry, this user already exists!"));
        return false;
    }
    return true;
}

// Commits the shown account before adding, so its unsaved page edits are kept. The new row has no
// original, which means it is not on the server yet.
bool AccountDialog::addAccount(const QString& typed) {
    const QString name = typed.trimmed();
    if (!acceptableName(name, -1) || !commitShown()) {
        return false;
    }
    CUser account;
    account.name = name.toStdString();
    rows_.push_back({account, std::nullopt});
    list_->addItem(name);
    return selectAccount(static_cast<int>(rows_.size()) - 1);
}

// Only the edited name changes, and nothing is committed or reloaded. The original keeps the name
// the server knows, which pollStatistics and resetStatistics go on using.
bool AccountDialog::renameAccount(const QString& typed) {
    const QString name = typed.trimmed();
    if (shown_ < 0 || !acceptableName(name, shown_)) {
        return false;
    }
    rows_[static_cast<std::size_t>(shown_)].edited.name = name.toStdString();
    list_->item(shown_)->setText(name);
    return true;
}

// The shown account is committed first, so the copy includes its unsaved page edits as well as its
// mask lists and counters.
bool AccountDialog::copyAccount(const QString& typed) {
    const QString name = typed.trimmed();
    if (shown_ < 0 || !acceptableName(name, -1) || !commitShown()) {
        return false;
    }
    CUser account = rows_[static_cast<std::size_t>(shown_)].edited;
    account.name = name.toStdString();
    // The copy has no sessions of its own yet.
    account.liveConnections = 0;
    account.liveIpConnections.clear();
    rows_.push_back({account, std::nullopt});
    list_->addItem(name);
    return selectAccount(static_cast<int>(rows_.size()) - 1);
}

// shown_ is cleared before showRow so the removed account's page values are not committed into
// whichever row moves into its index. The next row is shown, or the previous one when the last was
// removed: with 3 rows, removing row 2 shows min(2, 1) = 1; removing the only row gives -1.
void AccountDialog::removeAccount() {
    if (shown_ < 0) {
        return;
    }
    const int row = shown_;
    rows_.erase(rows_.begin() + row);
    shown_ = -1; // the removed account's fields are not kept
    {
        const QSignalBlocker blocker(list_);
        delete list_->takeItem(row);
    }
    showRow(std::min(row, static_cast<int>(rows_.size()) - 1));
}

// Returns false, and stays on the current row, when the shown pages hold a value that cannot be
// stored.
bool AccountDialog::selectAccount(int row) {
    if (row == shown_) {
        return true;
    }
    if (!commitShown()) {
        return false;
    }
    showRow(row);
    return true;
}

// Stores into a copy, so when any page fails the row's edited account is left exactly as it was.
// The array initialiser runs every page's store, in the order general, limit, ratio, quota,
// information, before any error is looked at. The first page with a non-empty error is brought to
// the front and its message is shown.
bool AccountDialog::commitShown() {
    if (shown_ < 0) {
        return true;
    }
    CUser draft = rows_[static_cast<std::size_t>(shown_)].edited;
    const std::pair<QWidget*, QString> results[] = {{general_, general_->store(draft)},
                                                    {limit_, limit_->store(draft)},
                                                    {ratio_, ratio_->store(draft)},
                                                    {quota_, quota_->store(draft)},
                                                    {information_, information_->store(draft)}};
    for (const auto& [page, error] : results) {
        if (!error.isEmpty()) {
            tabs_->setCurrentWidget(page);
            warn(error);
            return false;
        }
    }
    draft.ipMasks = ipMasks_->entries();
    draft.fileMasks = fileMasks_->entries();
    rows_[static_cast<std::size_t>(shown_)].edited = std::move(draft);
    return true;
}

// shown_ is set before the pages load, and the list selection is moved with signals blocked so
// currentRowChanged does not call selectAccount for this programmatic change.
void AccountDialog::showRow(int row) {
    shown_ = row;
    {
        const QSignalBlocker blocker(list_);
        list_->setCurrentRow(row);
    }
    const bool any = row >= 0;
    const CUser blank;
    const CUser& user = any ? rows_[static_cast<std::size_t>(row)].edited : blank;
    general_->load(user);
    limit_->load(user);
    ipMasks_->setEntries(user.ipMasks);
    fileMasks_->setEntries(user.fileMasks);
    ratio_->load(user);
    quota_->load(user);
    information_->load(user);
    statistics_->showValues(statisticsOf(user));
    tabs_->setEnabled(any);
    updateButtons();
}

void AccountDialog::updateButtons() {
    const bool any = shown_ >= 0;
    edit_->setEnabled(any);
    copy_->setEnabled(any);
    remove_->setEnabled(any);
}

// The result of commitShown is ignored here; when a page holds an invalid value, the last
// committed values of that account are returned instead.
std::vector<CUser> AccountDialog::editedAccounts() {
    commitShown();
    std::vector<CUser> accounts;
    for (const Row& row : rows_) {
        accounts.push_back(row.edited);
    }
    return accounts;
}

// Queries by the original name, so an account renamed but not yet saved still shows the server's
// counters. The shown index is captured so that an answer arriving after the user has switched
// rows is dropped.
void AccountDialog::pollStatistics() {
    if (shown_ < 0 || polling_) {
        return;
    }
    const Row& row = rows_[static_cast<std::size_t>(shown_)];
    if (!row.original) {
        // Not on the server yet: the counters it was copied with.
        statistics_->showValues(statisticsOf(row.edited));
        return;
    }
    polling_ = true;
    const std::string name = row.original->name;
    const int shown = shown_;
    host_.callThen(
        [name](ServerController& c) {
            UserDatabase& users = c.users();
            return AccountStatistics{users.bytesReceived(name),     users.bytesSent(name),
                                     users.userEventCount(name, 6), users.userEventCount(name, 2),
                                     users.userEventCount(name, 3), users.userEventCount(name, 4),
                                     users.userEventCount(name, 5), users.lastLoginIp(name),
                                     users.lastLoginTime(name)};
        },
        this,
        [this, shown](AccountStatistics values) {
            // polling_ is cleared whether or not the answer is still shown, so the next tick can
            // poll again.
            polling_ = false;
            if (shown == shown_) {
                statistics_->showValues(values);
            }
        });
}

// Zeroes the counters in the edited copy. For an account already on the server, the reset is also
// posted to the server at once, so it takes effect whether the dialog ends with Ok or Cancel.
void AccountDialog::resetStatistics() {
    if (shown_ < 0) {
        return;
    }
    Row& row = rows_[static_cast<std::size_t>(shown_)];
    CUser& user = row.edited;
    user.bytesReceived = user.bytesSent = 0;
    user.loginCount = user.filesDownloaded = user.filesUploaded = 0;
    user.failedDownloads = user.failedUploads = 0;
    user.lastLoginIp.clear();
    user.lastLoginTime.clear();
    if (row.original) {
        const std::string name = row.original->name;
        host_.post([name](ServerController& c) { c.users().resetUserStatistics(name); });
    }
    statistics_->showValues(statisticsOf(user));
}

// saving_ ignores a second Ok while a save is pending, and the buttons stay disabled until the
// server answers. Removed rows are simply absent from the edits.
void AccountDialog::accept() {
    if (saving_ || !commitShown()) {
        return;
    }
    std::vector<UserDatabase::AccountEdit> edits;
    for (const Row& row : rows_) {
        edits.push_back({row.edited, row.original});
    }
    saving_ = true;
    buttons_->setEnabled(false);
    host_.callThen(
        [edits = std::move(edits)](ServerController& c) { return c.replaceEditedAccounts(edits); },
        this,
        [this](bool saved) {
            saving_ = false;
            buttons_->setEnabled(true);
            // The dialog closes before warning, so the message box, no longer able to use the
            // hidden dialog, is parented to the dialog's parent.
            QDialog::accept();
            if (!saved) {
                warn(QStringLiteral("The accounts are in force, but the users data file could "
                                    "not be written; they will be lost at the next start unless "
                                    "the file can be written by then."));
            }
        });
}

} // namespace tarvik
