/*
 * Dialog that edits one CDirectory: its disk path, an optional virtual name and eight permission
 * flags. kFlags maps each index to a member pointer. The same index selects the letter in
 * kLetters, the checkbox in flags_ and its label, so these three lists must stay in the same
 * order. entry() starts from a copy of the entry given and overwrites only what the dialog shows.
 * accept() checks the path and virtual name before closing. warn and pickFolder are set here and
 * can be replaced, so the checks and the browse button can run without real message boxes or file
 * choosers.
 */
#include "console/DirectoryDialog.h"

#include "console/ConsoleSink.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarvik {

namespace {

// The permission flags in the order of the attributes text.
constexpr std::int32_t CDirectory::*kFlags[8] = {
    &CDirectory::canRead,      &CDirectory::canWrite,    &CDirectory::canDelete,
    &CDirectory::canAppend,    &CDirectory::canMakeDir,  &CDirectory::canList,
    &CDirectory::canRemoveDir, &CDirectory::canRenameDir};
// Letter i stands for flag kFlags[i]. For example, an entry with only canRead and canList set
// gives "R----L--".
constexpr char kLetters[] = "RWDAMLKN";

} // namespace

QString DirectoryDialog::attributesText(const CDirectory& entry) {
    QString text;
    for (int i = 0; i < 8; ++i) {
        // Any nonzero flag value counts as set, not just 1.
        text += entry.*kFlags[i] ? QChar(kLetters[i]) : QChar('-');
    }
    return text;
}

DirectoryDialog::DirectoryDialog(const CDirectory& entry, QWidget* parent)
    : QDialog(parent), entry_(entry) {
    setWindowTitle(QStringLiteral("Directory"));
    warn = [this](const QString& text) {
        // The box is opened without blocking and deletes itself when closed, so accept() returns
        // right after showing it.
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("TarvikServer"), text,
                                    QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    };
    pickFolder = [this](const QString& start) {
        return QFileDialog::getExistingDirectory(this, QStringLiteral("Directory"), start);
    };

    auto* layout = new QVBoxLayout(this);
    auto* pathRow = new QHBoxLayout;
    auto* pathLabel = new QLabel(QStringLiteral("&Directory:"));
    path_ = new QLineEdit(toQString(entry.diskPath));
    path_->setMinimumWidth(320);
    pathLabel->setBuddy(path_);
    auto* browse = new QPushButton(QStringLiteral("&Browse..."));
    pathRow->addWidget(pathLabel);
    pathRow->addWidget(path_, 1);
    pathRow->addWidget(browse);
    layout->addLayout(pathRow);
    connect(browse, &QPushButton::clicked, this, [this] {
        // An empty result from the chooser means it was cancelled, and the typed path is kept.
        const QString chosen = pickFolder(path_->text());
        if (!chosen.isEmpty()) {
            path_->setText(QDir::toNativeSeparators(chosen));
        }
    });

    auto* groups = new QHBoxLayout;
    const char* labels[8] = {"&Read", "&Write", "D&elete", "&Append",
                             "&Make", "&List",  "Dele&te", "Re&name"};
    for (int i = 0; i < 8; ++i) {
        flags_[i] = new QCheckBox(QString::fromLatin1(labels[i]));
        flags_[i]->setChecked(entry.*kFlags[i] != 0);
    }
    auto* files = new QGroupBox(QStringLiteral("Files"));
    auto* filesLayout = new QVBoxLayout(files);
    // The Files group shows indexes 0 to 3. The Directories group shows List (5) before Make (4),
    // so the on-screen order differs from the index order while flags_ keeps the R W D A M L K N
    // order.
    for (int i : {0, 1, 2, 3}) {
        filesLayout->addWidget(flags_[i]);
    }
    auto* folders = new QGroupBox(QStringLiteral("Directories"));
    auto* foldersLayout = new QVBoxLayout(folders);
    for (int i : {5, 4, 6, 7}) {
        foldersLayout->addWidget(flags_[i]);
    }
    groups->addWidget(files);
    groups->addWidget(folders);
    layout->addLayout(groups);

    auto* virtualRow = new QHBoxLayout;
    visual_ = new QCheckBox(QStringLiteral("Visual Directory"));
    virtualName_ = new QLineEdit(toQString(entry.virtualName));
    // The Visual checkbox is derived from whether the entry has a virtual name, since CDirectory
    // keeps no separate switch.
    visual_->setChecked(!entry.virtualName.empty());
    virtualName_->setEnabled(visual_->isChecked());
    virtualRow->addWidget(visual_);
    virtualRow->addWidget(virtualName_, 1);
    layout->addLayout(virtualRow);
    connect(visual_, &QCheckBox::toggled, virtualName_, &QWidget::setEnabled);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &DirectoryDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &DirectoryDialog::reject);
}

CDirectory DirectoryDialog::entry() const {
    // Starting from a copy keeps the fields the dialog does not show, such as isHome.
    CDirectory result = entry_;
    result.diskPath = path_->text().trimmed().toStdString();
    // Unchecking Visual stores an empty name, which is how the next dialog decides to show the box
    // unchecked.
    result.virtualName = visual_->isChecked() ? virtualName_->text().trimmed().toStdString() : "";
    for (int i = 0; i < 8; ++i) {
        // Checked flags are stored as 1 and unchecked ones as 0, whatever nonzero value the entry
        // had before.
        result.*kFlags[i] = flags_[i]->isChecked() ? 1 : 0;
    }
    return result;
}

void DirectoryDialog::accept() {
    const QString path = path_->text().trimmed();
    // The checks run in order (empty path, not a folder, bad virtual name) and stop at the first
    // problem. The dialog stays open after any of them.
    if (path.isEmpty()) {
        warn(QStringLiteral("Please select a path"));
        return;
    }
    if (!QFileInfo(path).isDir()) {
        warn(QStringLiteral("The folder %1 does not exist.").arg(path));
        return;
    }
    if (visual_->isChecked()) {
        const QString name = virtualName_->text().trimmed();
        // The name is trimmed first. For example, " a/b " becomes "a/b" and is refused, and so are
        // "." and "..", because each would name a path rather than one folder.
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
            name == QLatin1String("..") || name == QLatin1String(".")) {
            warn(QStringLiteral("Please enter a name for the visual directory, without \"/\" "
                                "or \"\\\"."));
            return;
        }
    }
    // Only input that passes every check closes the dialog as accepted.
    QDialog::accept();
}

} // namespace tarvik
