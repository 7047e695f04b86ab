/*
 * Builds the account pages: general settings with a directory list, connection limits,
 * upload/download ratio and credit, disk quota, contact information, and a read-only statistics
 * view. Each editing page fills its widgets from a CUser in load() and writes them back in
 * store(), which returns an empty string on success or a message for the first field that cannot
 * be used. The ratio and quota pages remember the text shown at load, so store() keeps a stored
 * value whose field was left alone, even one the field could not represent. The general page edits
 * its own copy of the directories through a DirectoryDialog and hands it over only in store(),
 * while the statistics page only displays values and signals a reset request.
 */
#include "console/AccountPages.h"

#include "console/ConsoleSink.h"
#include "console/ConsoleText.h"
#include "console/DirectoryDialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvik {

namespace {

// The largest KByte value a 32-bit byte field holds.
constexpr std::uint32_t kMaxKilobytes = std::numeric_limits<std::uint32_t>::max() / 1024;

// A line edit taking up to `digits` decimal digits; empty text also passes the validator, so
// callers still check for it. The width fits digits + 2 zero characters plus 16 pixels.
QLineEdit* digitsEdit(int digits, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]{0,%1}").arg(digits)), edit));
    edit->setMaxLength(digits);
    edit->setMaximumWidth(edit->fontMetrics().horizontalAdvance(QLatin1Char('0')) * (digits + 2) +
                          16);
    return edit;
}

// A spin box from 0 to the largest int32; at 0 it shows zeroText instead of the number (for
// example "No limit"). A value set outside the range is clamped, so negatives show as 0.
QSpinBox* countBox(const QString& zeroText, QWidget* parent) {
    auto* box = new QSpinBox(parent);
    box->setRange(0, std::numeric_limits<std::int32_t>::max());
    box->setSpecialValueText(zeroText);
    box->setMinimumWidth(box->fontMetrics().horizontalAdvance(QStringLiteral("0000000000")) + 40);
    return box;
}

// The KByte text of a byte count, rounded down.
QString kilobytes(std::uint32_t bytes) {
    // Integer division, so 1535 bytes shows "1" and 1048576 shows "1024".
    return QString::number(bytes / 1024);
}

// A KByte field's value in bytes; the message when it is empty or does not fit.
QString kilobytesValue(const QString& text, const QString& what, std::uint32_t& bytes) {
    bool ok = false;
    // Empty text makes toULongLong fail, so an empty field also gets the message; a seven-digit
    // field can hold up to 9999999, well above kMaxKilobytes (4194303), so "5000000" is refused
    // here.
    const qulonglong value = text.toULongLong(&ok);
    if (!ok || value > kMaxKilobytes) {
        return QStringLiteral("%1 must be a number of KBytes from 0 to %2.")
            .arg(what)
            .arg(kMaxKilobytes);
    }
    // value is at most 4194303, so value * 1024 is at most 4294966272 and fits; on an error bytes
    // is left untouched.
    bytes = static_cast<std::uint32_t>(value * 1024);
    return {};
}

// Writes 1 or 0, so a stored nonzero flag other than 1 comes back as 1 once the page is stored.
void setFlag(std::int32_t& field, const QCheckBox* box) {
    field = box->isChecked() ? 1 : 0;
}

} // namespace

// General

GeneralAccountPage::GeneralAccountPage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* passwordLabel = new QLabel(QStringLiteral("&Password:"));
    password_ = new QLineEdit;
    password_->setEchoMode(QLineEdit::Password);
    password_->setToolTip(QStringLiteral("Empty: any password is accepted."));
    passwordLabel->setBuddy(password_);
    disabled_ = new QCheckBox(QStringLiteral("&Disable this account"));
    top->addWidget(passwordLabel);
    top->addWidget(password_, 1);
    top->addSpacing(12);
    top->addWidget(disabled_);
    layout->addLayout(top);

    auto* folders = new QGroupBox(QStringLiteral("Directories"));
    auto* foldersLayout = new QHBoxLayout(folders);
    list_ = new QTreeWidget;
    list_->setRootIsDecorated(false);
    list_->setHeaderLabels({QStringLiteral("Directory"), QStringLiteral("Virtual Path"),
                            QStringLiteral("Attributes")});
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    list_->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    auto* listColumn = new QVBoxLayout;
    listColumn->addWidget(list_, 1);
    auto* homeHint =
        new QLabel(QStringLiteral("The home directory (\"/\" for the user) is shown in bold."));
    homeHint->setWordWrap(true);
    listColumn->addWidget(homeHint);
    foldersLayout->addLayout(listColumn, 1);
    auto* buttons = new QVBoxLayout;
    auto* add = new QPushButton(QStringLiteral("&Add"));
    edit_ = new QPushButton(QStringLiteral("&Edit"));
    remove_ = new QPushButton(QStringLiteral("&Remove"));
    home_ = new QPushButton(QStringLiteral("Set as &Home"));
    for (QPushButton* button : {add, edit_, remove_, home_}) {
        buttons->addWidget(button);
    }
    buttons->addStretch();
    foldersLayout->addLayout(buttons);
    layout->addWidget(folders, 1);
    connect(add, &QPushButton::clicked, this, &GeneralAccountPage::addDirectory);
    connect(edit_, &QPushButton::clicked, this, &GeneralAccountPage::editDirectory);
    connect(remove_, &QPushButton::clicked, this, &GeneralAccountPage::removeDirectory);
    connect(home_, &QPushButton::clicked, this, &GeneralAccountPage::setHomeDirectory);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, &GeneralAccountPage::editDirectory);
    // Edit, Remove and Set as Home work on the current row, so they are enabled only while one
    // exists.
    connect(list_, &QTreeWidget::currentItemChanged, this, [this] {
        const bool chosen = list_->currentItem() != nullptr;
        edit_->setEnabled(chosen);
        remove_->setEnabled(chosen);
        home_->setEnabled(chosen);
    });

    hideHidden_ = new QCheckBox(QStringLiteral("&Hide files/dirs with hidden attribute"));
    changePassword_ = new QCheckBox(QStringLiteral("User can change his password"));
    sendMessage_ = new QCheckBox(QStringLiteral("User can send message to the server"));
    for (QCheckBox* box : {hideHidden_, changePassword_, sendMessage_}) {
        layout->addWidget(box);
    }
}

void GeneralAccountPage::load(const CUser& user) {
    // The pending dialog's accepted handler writes by index into directories_; rejecting it drops
    // that edit instead of letting it land in the next account's list.
    if (directoryDialog_ && directoryDialog_->isVisible()) {
        directoryDialog_->reject();
    }
    password_->setText(toQString(user.password));
    disabled_->setChecked(user.disabled != 0);
    hideHidden_->setChecked(user.hideHiddenFiles != 0);
    changePassword_->setChecked(user.canChangePassword != 0);
    sendMessage_->setChecked(user.canSendMessage != 0);
    // The page edits this copy; the account's list changes only when store() copies it back. The
    // first entry is selected, or none when the list is empty.
    directories_ = user.directories;
    showDirectories(directories_.empty() ? -1 : 0);
}

// Never refuses: an empty password is allowed and means any password is accepted. The flags pass
// through setFlag and the directory copy replaces the account's list.
QString GeneralAccountPage::store(CUser& user) const {
    user.password = password_->text().toStdString();
    setFlag(user.disabled, disabled_);
    setFlag(user.hideHiddenFiles, hideHidden_);
    setFlag(user.canChangePassword, changePassword_);
    setFlag(user.canSendMessage, sendMessage_);
    user.directories = directories_;
    return {};
}

void GeneralAccountPage::showDirectories(int select) {
    // Rebuilds every item from directories_, so tree row i always matches directories_[i], which
    // the index lookups in edit, remove and home rely on. A select outside the list leaves no
    // current item and the buttons disabled.
    list_->clear();
    for (const CDirectory& entry : directories_) {
        auto* item =
            new QTreeWidgetItem(list_, {toQString(entry.diskPath), toQString(entry.virtualName),
                                        DirectoryDialog::attributesText(entry)});
        if (entry.isHome) {
            QFont font = item->font(0);
            font.setBold(true);
            item->setFont(0, font);
            item->setToolTip(0, QStringLiteral("Home directory"));
        }
    }
    if (select >= 0 && select < list_->topLevelItemCount()) {
        list_->setCurrentItem(list_->topLevelItem(select));
    }
    const bool chosen = list_->currentItem() != nullptr;
    edit_->setEnabled(chosen);
    remove_->setEnabled(chosen);
    home_->setEnabled(chosen);
}

void GeneralAccountPage::openDirectoryDialog(const CDirectory& entry, int index) {
    // A closed dialog lingers until its deletion; only an open one is raised.
    if (directoryDialog_ && directoryDialog_->isVisible()) {
        directoryDialog_->raise();
        return;
    }
    // An index of -1 means a new entry; otherwise it is the row being edited. The index is checked
    // again on acceptance, and one no longer inside the list is dropped.
    auto* dialog = new DirectoryDialog(entry, this);
    directoryDialog_ = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog, index] {
        CDirectory changed = dialog->entry();
        if (index < 0) {
            // The first entry of an account is its home.
            changed.isHome = directories_.empty() ? 1 : 0;
            directories_.push_back(changed);
            showDirectories(static_cast<int>(directories_.size()) - 1);
        } else if (index < static_cast<int>(directories_.size())) {
            directories_[static_cast<std::size_t>(index)] = changed;
            showDirectories(index);
        }
    });
    // open() returns at once; the edited entry arrives later through the accepted signal, and a
    // cancelled dialog changes nothing.
    dialog->open();
}

void GeneralAccountPage::addDirectory() {
    // A new entry starts with all eight listed permissions granted; the user can change them
    // before anything is added.
    CDirectory entry;
    entry.canRead = entry.canWrite = entry.canAppend = entry.canDelete = 1;
    entry.canList = entry.canMakeDir = entry.canRemoveDir = entry.canRenameDir = 1;
    openDirectoryDialog(entry, -1);
}

void GeneralAccountPage::editDirectory() {
    // index is -1 when no row is current, and then nothing opens.
    const int index = list_->indexOfTopLevelItem(list_->currentItem());
    if (index >= 0) {
        openDirectoryDialog(directories_[static_cast<std::size_t>(index)], index);
    }
}

void GeneralAccountPage::removeDirectory() {
    // Example: removing the home A from [A*, B, C] leaves [B*, C] with row 0 selected; removing
    // row 2 of three selects row 1; removing the only entry gives min(0, -1) = -1, so nothing is
    // selected.
    const int index = list_->indexOfTopLevelItem(list_->currentItem());
    if (index < 0) {
        return;
    }
    const bool wasHome = directories_[static_cast<std::size_t>(index)].isHome != 0;
    directories_.erase(directories_.begin() + index);
    // An account keeps a home while it has entries.
    if (wasHome && !directories_.empty()) {
        directories_.front().isHome = 1;
    }
    showDirectories(std::min(index, static_cast<int>(directories_.size()) - 1));
}

void GeneralAccountPage::setHomeDirectory() {
    const int index = list_->indexOfTopLevelItem(list_->currentItem());
    if (index < 0) {
        return;
    }
    // Exactly one entry ends up marked home: with index 1 of [A*, B, C] the flags become 0, 1, 0.
    for (std::size_t i = 0; i < directories_.size(); ++i) {
        directories_[i].isHome = static_cast<int>(i) == index ? 1 : 0;
    }
    showDirectories(index);
}

// Limit

LimitAccountPage::LimitAccountPage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    const QString none = QStringLiteral("No limit");
    download_ = countBox(none, this);
    upload_ = countBox(none, this);
    download_->setSuffix(QStringLiteral(" KB/s"));
    upload_->setSuffix(QStringLiteral(" KB/s"));
    connections_ = countBox(none, this);
    perIp_ = countBox(none, this);
    minPassword_ = countBox(none, this);
    form->addRow(QStringLiteral("&Download speed limit:"), download_);
    form->addRow(QStringLiteral("&Upload speed limit:"), upload_);
    form->addRow(QStringLiteral("Maximum connection count:"), connections_);
    form->addRow(QStringLiteral("Connection limit per ip:"), perIp_);
    form->addRow(QStringLiteral("Minimum password length:"), minPassword_);
    layout->addLayout(form);
    auto* note = new QLabel(QStringLiteral(
        "0 means no limit. The speed limits apply to transfers at once; the minimum password "
        "length applies to passwords the user changes."));
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addStretch();
}

void LimitAccountPage::load(const CUser& user) {
    // setValue clamps to the box's 0 minimum, so a negative stored limit shows as 0 and store()
    // then writes 0 for it.
    download_->setValue(user.downloadSpeedLimit);
    upload_->setValue(user.uploadSpeedLimit);
    connections_->setValue(user.maxConnections);
    perIp_->setValue(user.maxConnectionsPerIp);
    // A negative minimum length shows as 0 ("No limit"), the same as the box's special value.
    minPassword_->setValue(std::max(0, user.minPasswordLength));
}

QString LimitAccountPage::store(CUser& user) const {
    // Never refuses: each spin box already keeps its value within 0 and the int32 maximum.
    user.downloadSpeedLimit = download_->value();
    user.uploadSpeedLimit = upload_->value();
    user.maxConnections = connections_->value();
    user.maxConnectionsPerIp = perIp_->value();
    // A stored value below 0 means no limit as 0 does; keep it unless it was changed.
    if (minPassword_->value() != std::max(0, user.minPasswordLength)) {
        // Example: a stored -1 shows as 0; left at 0 the -1 is kept, set to 6 it becomes 6.
        user.minPasswordLength = minPassword_->value();
    }
    return {};
}

// UL/DL Ratios

RatioAccountPage::RatioAccountPage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    enabled_ = new QCheckBox(QStringLiteral("Enable ratio"));
    layout->addWidget(enabled_);

    auto* ratioRow = new QHBoxLayout;
    // Each ratio part takes at most three digits, so 0 to 999.
    uploads_ = digitsEdit(3, this);
    downloads_ = digitsEdit(3, this);
    ratioRow->addWidget(new QLabel(QStringLiteral("U/D Ratio:")));
    ratioRow->addWidget(uploads_);
    ratioRow->addWidget(new QLabel(QStringLiteral("/")));
    ratioRow->addWidget(downloads_);
    ratioRow->addStretch();
    layout->addLayout(ratioRow);
    auto* ratioNote = new QLabel(QStringLiteral(
        "Uploads / downloads: each upload earns downloads ÷ uploads units of credit."));
    ratioNote->setWordWrap(true);
    layout->addWidget(ratioNote);

    auto* modes = new QGroupBox(QStringLiteral("Mode"));
    auto* modesLayout = new QVBoxLayout(modes);
    modes_ = new QButtonGroup(this);
    const QString labels[4] = {QStringLiteral("Count files per session"),
                               QStringLiteral("Count Kbytes per session"),
                               QStringLiteral("Count files over all session"),
                               QStringLiteral("Count Kbytes over all session")};
    for (int i = 0; i < 4; ++i) {
        auto* button = new QRadioButton(labels[i]);
        // Button ids 0 to 3 are the ratioMode values themselves, which load(), showCredit() and
        // store() depend on.
        modes_->addButton(button, i);
        modesLayout->addWidget(button);
    }
    layout->addWidget(modes);
    // idClicked fires only on user clicks, so the setChecked in load() does not run modeChosen().
    connect(modes_, &QButtonGroup::idClicked, this, &RatioAccountPage::modeChosen);

    auto* creditRow = new QHBoxLayout;
    // Up to seven digits, so 0 to 9999999 files, or KBytes limited further by kilobytesValue.
    credit_ = digitsEdit(7, this);
    unit_ = new QLabel;
    auto* creditLabel = new QLabel(QStringLiteral("Preset/Current Credit:"));
    creditLabel->setBuddy(credit_);
    creditRow->addWidget(creditLabel);
    creditRow->addWidget(credit_);
    creditRow->addWidget(unit_);
    creditRow->addStretch();
    layout->addLayout(creditRow);
    auto* creditNote = new QLabel(
        QStringLiteral("Per session: the credit every session starts with. Over all sessions: "
                       "the credit left now."));
    creditNote->setWordWrap(true);
    layout->addWidget(creditNote);
    layout->addStretch();
}

QRadioButton* RatioAccountPage::mode(int index) const {
    // The radio button for a mode id, or null when the group has no button with that id.
    return qobject_cast<QRadioButton*>(modes_->button(index));
}

void RatioAccountPage::load(const CUser& user) {
    enabled_->setChecked(user.ratioEnabled != 0);
    // What the fields show; a value shown and left alone is kept as stored, even one the
    // fields could not take (a longer number, an uploads part of 0).
    uploads_->setText(QString::number(user.ratioUploads));
    downloads_->setText(QString::number(user.ratioDownloads));
    // Read back rather than kept as formatted: setText cuts text to the field's maximum length, so
    // a stored 1234 shows "123", and store() compares against exactly what the field holds.
    shownUploads_ = uploads_->text();
    shownDownloads_ = downloads_->text();
    // A whole copy of the account, of which only the four credit fields are used; mode switches
    // write typed credits into it.
    credits_ = user;
    shownMode_ = user.ratioMode;
    if (QAbstractButton* button = modes_->button(shownMode_)) {
        button->setChecked(true);
    } else {
        // A mode the server does not know: no button, and the credit is not edited.
        modes_->setExclusive(false);
        for (QAbstractButton* other : modes_->buttons()) {
            other->setChecked(false);
        }
        modes_->setExclusive(true);
    }
    showCredit();
}

void RatioAccountPage::showCredit() {
    // Modes 0 and 2 count files, 1 and 3 KBytes; 0 and 1 use the preset credit, 2 and 3 the
    // current one. File credits are truncated toward zero without decimals, so 12.9 shows "12".
    const bool bytes = shownMode_ == 1 || shownMode_ == 3;
    switch (shownMode_) {
    case 0:
        shownCredit_ = QString::number(std::trunc(credits_.presetFileCredit), 'f', 0);
        break;
    case 1:
        shownCredit_ = kilobytes(credits_.presetByteCredit);
        break;
    case 2:
        shownCredit_ = QString::number(std::trunc(credits_.fileCredit), 'f', 0);
        break;
    case 3:
        shownCredit_ = kilobytes(credits_.byteCredit);
        break;
    default:
        shownCredit_.clear();
        break;
    }
    // A negative credit is shown as 0 rather than as text the digit-only field could not hold.
    if (shownCredit_.startsWith(QLatin1Char('-'))) {
        shownCredit_ = QStringLiteral("0");
    }
    credit_->setText(shownCredit_);
    // Read back after setText's length cut, so an eight-digit file credit compares as its first
    // seven digits and counts as untouched.
    shownCredit_ = credit_->text();
    // With an unknown mode the field is empty and disabled, and takeCredit() ignores it.
    credit_->setEnabled(shownMode_ >= 0 && shownMode_ <= 3);
    unit_->setText(bytes ? QStringLiteral("KBytes") : QStringLiteral("files"));
}

QString RatioAccountPage::takeCredit(CUser& credits) const {
    // Untouched text or an unknown mode leaves every credit field as it was and reports no error.
    if (credit_->text() == shownCredit_ || shownMode_ < 0 || shownMode_ > 3) {
        return {};
    }
    const QString what = QStringLiteral("The credit");
    if (shownMode_ == 1 || shownMode_ == 3) {
        std::uint32_t bytes = 0;
        // KByte modes go through kilobytesValue, writing the preset byte credit in mode 1 and the
        // current one in mode 3.
        if (QString error = kilobytesValue(credit_->text(), what, bytes); !error.isEmpty()) {
            return error;
        }
        (shownMode_ == 1 ? credits.presetByteCredit : credits.byteCredit) = bytes;
        return {};
    }
    bool ok = false;
    // Empty text makes toInt fail and gets the message; the validator keeps the text to at most
    // seven digits, so a parsed value is 0 to 9999999.
    const int files = credit_->text().toInt(&ok);
    if (!ok) {
        return QStringLiteral("The credit must be a number of files from 0 to 9999999.");
    }
    (shownMode_ == 0 ? credits.presetFileCredit : credits.fileCredit) = static_cast<float>(files);
    return {};
}

void RatioAccountPage::modeChosen(int mode) {
    // A usable credit typed for the previous mode stays with that mode's field.
    takeCredit(credits_);
    shownMode_ = mode;
    showCredit();
}

QString RatioAccountPage::store(CUser& user) const {
    // Every check runs before anything is written to user, so a refused store leaves the account
    // unchanged and moves the focus to the offending field.
    bool ok = false;
    const bool keepUploads = uploads_->text() == shownUploads_;
    const bool keepDownloads = downloads_->text() == shownDownloads_;
    // An untouched field keeps its stored value even when the field could not take it: a stored
    // uploads part of 0 left alone stays 0, while a typed "0" is refused below. The downloads part
    // may be 0.
    const int uploads = keepUploads ? user.ratioUploads : uploads_->text().toInt(&ok);
    if (!keepUploads && !ok) {
        uploads_->setFocus();
        return QStringLiteral("Please enter the uploads part of the ratio (1 to 999).");
    }
    if (!keepUploads && uploads == 0) {
        uploads_->setFocus();
        return QStringLiteral("The uploads part of the ratio must be at least 1: with 0 an "
                              "upload would earn unlimited credit.");
    }
    const int downloads = keepDownloads ? user.ratioDownloads : downloads_->text().toInt(&ok);
    if (!keepDownloads && !ok) {
        downloads_->setFocus();
        return QStringLiteral("Please enter the downloads part of the ratio (0 to 999).");
    }
    // Checks the shown credit on a copy, leaving credits_ untouched since store() is const.
    CUser credits = credits_;
    if (QString error = takeCredit(credits); !error.isEmpty()) {
        credit_->setFocus();
        return error;
    }
    setFlag(user.ratioEnabled, enabled_);
    user.ratioUploads = uploads;
    user.ratioDownloads = downloads;
    // checkedId() is -1 when no button is checked (an unknown mode was loaded and none clicked),
    // and the stored mode is kept.
    if (modes_->checkedId() >= 0) {
        user.ratioMode = modes_->checkedId();
    }
    // All four credits are written, carrying edits that modeChosen() kept from modes shown
    // earlier.
    user.presetFileCredit = credits.presetFileCredit;
    user.presetByteCredit = credits.presetByteCredit;
    user.fileCredit = credits.fileCredit;
    user.byteCredit = credits.byteCredit;
    return {};
}

// Disk Quota

QuotaAccountPage::QuotaAccountPage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    enabled_ = new QCheckBox(QStringLiteral("Enable disk quota"));
    layout->addWidget(enabled_);
    auto* grid = new QGridLayout;
    max_ = digitsEdit(7, this);
    used_ = digitsEdit(7, this);
    grid->addWidget(new QLabel(QStringLiteral("Max Quota")), 0, 0);
    grid->addWidget(max_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("KBytes")), 0, 2);
    grid->addWidget(new QLabel(QStringLiteral("Current Quota")), 1, 0);
    grid->addWidget(used_, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("KBytes")), 1, 2);
    grid->setColumnStretch(3, 1);
    layout->addLayout(grid);
    auto* note = new QLabel(
        QStringLiteral("The current quota counts the bytes this account has uploaded; deleted "
                       "files give their bytes back."));
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addStretch();
}

void QuotaAccountPage::load(const CUser& user) {
    enabled_->setChecked(user.quotaEnabled != 0);
    // The texts shown, compared in store() to tell an untouched field from an edited one.
    shownMax_ = kilobytes(user.quotaMax);
    shownUsed_ = kilobytes(user.quotaUsed);
    max_->setText(shownMax_);
    used_->setText(shownUsed_);
    shownMax_ = max_->text();
    shownUsed_ = used_->text();
}

QString QuotaAccountPage::store(CUser& user) const {
    // Untouched fields keep their exact byte values: a quotaUsed of 1500 shows "1" and stays 1500
    // while left alone, but editing it to "2" stores 2048. Nothing is written when either field
    // fails.
    std::uint32_t max = user.quotaMax;
    std::uint32_t used = user.quotaUsed;
    if (max_->text() != shownMax_) {
        if (QString error = kilobytesValue(max_->text(), QStringLiteral("Max Quota"), max);
            !error.isEmpty()) {
            max_->setFocus();
            return error;
        }
    }
    if (used_->text() != shownUsed_) {
        if (QString error = kilobytesValue(used_->text(), QStringLiteral("Current Quota"), used);
            !error.isEmpty()) {
            used_->setFocus();
            return error;
        }
    }
    setFlag(user.quotaEnabled, enabled_);
    user.quotaMax = max;
    user.quotaUsed = used;
    return {};
}

// Information

namespace {
// Pointers to the ten information members, in the same order as the labels below, so index i pairs
// a label, its line edit and its member for load() and store().
constexpr std::string CUser::*kInfoFields[10] = {
    &CUser::infoName, &CUser::infoAddress, &CUser::infoCity, &CUser::infoState, &CUser::infoCountry,
    &CUser::infoZip,  &CUser::infoPhone,   &CUser::infoFax,  &CUser::infoEmail, &CUser::infoOther};
}

InformationAccountPage::InformationAccountPage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    const char* labels[10] = {
        "Name:",           "Address:", "City:", "State/Prov:", "Country:",
        "Zip/Postal Code", "Phone :",  "Fax:",  "Email:",      "Other Information:"};
    for (int i = 0; i < 10; ++i) {
        fields_[i] = new QLineEdit;
        form->addRow(QString::fromLatin1(labels[i]), fields_[i]);
    }
    layout->addLayout(form);
    layout->addStretch();
}

void InformationAccountPage::load(const CUser& user) {
    for (int i = 0; i < 10; ++i) {
        // Each field takes the member's text as is; store() writes every field back, so an
        // unchanged field rewrites the same text.
        fields_[i]->setText(toQString(user.*kInfoFields[i]));
    }
}

QString InformationAccountPage::store(CUser& user) const {
    for (int i = 0; i < 10; ++i) {
        user.*kInfoFields[i] = fields_[i]->text().toStdString();
    }
    return {};
}

// User Statistics

StatisticsAccountPage::StatisticsAccountPage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    const char* labels[9] = {"Received",        "Sent",          "Login Count",
                             "File Downloaded", "File Uploaded", "Fail Downloads",
                             "Fail Uploads",    "Last Login Ip", "Last Login Time"};
    for (int i = 0; i < 9; ++i) {
        // Read-only values the user can select and copy; the page changes nothing itself.
        values_[i] = new QLabel;
        values_[i]->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(QString::fromLatin1(labels[i]) + QLatin1Char(':'), values_[i]);
    }
    layout->addLayout(form);
    auto* row = new QHBoxLayout;
    reset_ = new QPushButton(QStringLiteral("&Reset"));
    row->addStretch();
    row->addWidget(reset_);
    layout->addLayout(row);
    layout->addStretch();
    // The reset button only emits resetRequested; what is reset and when new values arrive is up
    // to whoever listens.
    connect(reset_, &QPushButton::clicked, this, &StatisticsAccountPage::resetRequested);
}

void StatisticsAccountPage::showValues(const AccountStatistics& values) {
    const QString texts[9] = {toQString(byteCountText(values.received)),
                              toQString(byteCountText(values.sent)),
                              QString::number(values.loginCount),
                              QString::number(values.downloaded),
                              QString::number(values.uploaded),
                              QString::number(values.failedDownloads),
                              QString::number(values.failedUploads),
                              toQString(values.lastLoginIp),
                              toQString(values.lastLoginTime)};
    for (int i = 0; i < 9; ++i) {
        // Only labels whose text changed are set, so repeated updates with the same values leave
        // the other labels, and any text selected in them, as they are.
        if (values_[i]->text() != texts[i]) {
            values_[i]->setText(texts[i]);
        }
    }
}

} // namespace tarvik
