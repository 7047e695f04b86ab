/*
 * Implements the one-mask dialog, the editable mask list widget and the merge of an
 * administrator's list edit into the current list. MaskDialog collects a mask text and an
 * allow/refuse choice, and its accept compiles the text as a WildcardMask so that an unusable mask
 * keeps the dialog open with the reason shown. MaskListEditor holds entries_ as the real data:
 * each action changes entries_, then refill rebuilds the tree rows from it and recomputes the
 * buttons, and changed is emitted. openDialog keeps at most one mask dialog alive through dialog_
 * and writes the accepted entry back into entries_.
 */
#include "console/MaskListEditor.h"

#include "accounts/WildcardMask.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace tarvik {

namespace {

// Text for the second ("Access") column, chosen by refuses().
QString accessText(const MaskEntry& entry) {
    return entry.refuses() ? QStringLiteral("Refuse") : QStringLiteral("Allow");
}

} // namespace

MaskDialog::MaskDialog(Kind kind, const QString& title, QWidget* parent)
    : QDialog(parent), mask_(new QLineEdit(this)),
      allow_(new QRadioButton(QStringLiteral("&Allow access"), this)),
      refuse_(new QRadioButton(QStringLiteral("&Refuse access"), this)),
      problem_(new QLabel(this)) {
    setWindowTitle(title);
    auto* prompt =
        new QLabel(kind == Kind::IpAddress
                       ? QStringLiteral("&Enter IP Address Mask:\n"
                                        "For example( 218.123.13.14.*,   218.123.13.?? )")
                       : QStringLiteral("&Enter File/Directory Mask:\nFor example: *.jpg, ???.bmp"),
                   this);
    prompt->setBuddy(mask_);
    problem_->setWordWrap(true);
    problem_->setStyleSheet(QStringLiteral("color: #b00000"));
    problem_->hide();
    refuse_->setChecked(true);
    // textEdited fires only for typing, not for setText, so a shown reason disappears as soon as
    // the user changes the mask, but not when setEntry fills the field.
    connect(mask_, &QLineEdit::textEdited, problem_, &QLabel::hide);

    auto* access = new QHBoxLayout;
    access->addWidget(allow_);
    access->addWidget(refuse_);
    access->addStretch(1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &MaskDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(prompt);
    layout->addWidget(mask_);
    layout->addWidget(problem_);
    layout->addLayout(access);
    layout->addStretch(1);
    layout->addWidget(buttons);
    setMinimumWidth(360);
}

// Both radio buttons share this dialog as parent, so they are auto-exclusive and checking one
// clears the other.
void MaskDialog::setEntry(const MaskEntry& entry) {
    mask_->setText(QString::fromStdString(entry.mask));
    (entry.refuses() ? refuse_ : allow_)->setChecked(true);
}

// Any state other than Allow being checked yields Refuse.
MaskEntry MaskDialog::entry() const {
    return MaskEntry{mask_->text().toStdString(),
                     allow_->isChecked() ? RefuseFlag::Allow : RefuseFlag::Refuse};
}

// The label keeps its text after hide(), so visibility, not the text, decides whether a problem is
// current.
QString MaskDialog::problemText() const {
    return problem_->isHidden() ? QString() : problem_->text();
}

QString MaskDialog::maskProblem(const QString& mask) {
    if (mask.isEmpty()) {
        return QStringLiteral("Please enter a mask.");
    }
    const WildcardMask compiled(mask.toStdString());
    if (!compiled.isValid()) {
        // The library's first sentence names the fault; the rest repeats the expression.
        QString reason = QString::fromStdString(compiled.errorText());
        // indexOf returns -1 when the marker is absent, and left(-1) keeps the whole string, so an
        // unexpected message is shown in full; text of the form "X.  The error occurred ..."
        // becomes "X" after the trim and chop.
        reason = reason.left(reason.indexOf(QStringLiteral("  The error occurred"))).trimmed();
        if (reason.endsWith(QLatin1Char('.'))) {
            reason.chop(1);
        }
        return QStringLiteral("The server cannot use this mask: it is not a valid "
                              "expression (%1).")
            .arg(reason);
    }
    return {};
}

void MaskDialog::accept() {
    const QString problem = maskProblem(mask_->text());
    if (!problem.isEmpty()) {
        problem_->setText(problem);
        problem_->show();
        // Activating the layout first makes the size hints include the newly shown label.
        layout()->activate();
        // Takes the largest of the current height, the size hint and the height needed at the
        // current width, so the dialog never shrinks and the wrapped reason fits.
        resize(width(), std::max({height(), sizeHint().height(), heightForWidth(width())}));
        // Focus and selection let the user retype the mask at once.
        mask_->setFocus();
        mask_->selectAll();
        return;
    }
    problem_->hide();
    QDialog::accept();
}

MaskListEditor::MaskListEditor(Kind kind, const QString& caption, QWidget* parent)
    : QWidget(parent), kind_(kind) {
    auto* label = new QLabel(caption, this);
    list_ = new QTreeWidget(this);
    list_->setRootIsDecorated(false);
    list_->setHeaderLabels({kind == Kind::IpAddress ? QStringLiteral("IP Address Mask")
                                                    : QStringLiteral("File/Directory Mask"),
                            QStringLiteral("Access")});
    // The mask column takes the spare width; the access column stays as wide as its text.
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    label->setBuddy(list_);

    auto* add = new QPushButton(QStringLiteral("A&dd..."), this);
    edit_ = new QPushButton(QStringLiteral("&Edit..."), this);
    remove_ = new QPushButton(QStringLiteral("Re&move"), this);
    up_ = new QPushButton(QStringLiteral("&Up"), this);
    down_ = new QPushButton(QStringLiteral("Do&wn"), this);
    connect(add, &QPushButton::clicked, this, &MaskListEditor::addEntry);
    connect(edit_, &QPushButton::clicked, this, &MaskListEditor::editEntry);
    connect(remove_, &QPushButton::clicked, this, &MaskListEditor::removeEntry);
    connect(up_, &QPushButton::clicked, this, [this] { moveEntry(-1); });
    connect(down_, &QPushButton::clicked, this, [this] { moveEntry(1); });
    connect(list_, &QTreeWidget::itemDoubleClicked, this, &MaskListEditor::editEntry);
    // Keeps Edit, Remove, Up and Down in step with the current row.
    connect(list_, &QTreeWidget::currentItemChanged, this, &MaskListEditor::updateButtons);

    auto* buttons = new QVBoxLayout;
    for (QPushButton* button : {add, edit_, remove_, up_, down_}) {
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    auto* body = new QHBoxLayout;
    body->addWidget(list_, 1);
    body->addLayout(buttons);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label);
    layout->addLayout(body, 1);
    // With no entries yet, only Add ends up enabled.
    updateButtons();
}

// Entries are treated as a multiset: takeOne removes one matching occurrence, so duplicates are
// matched one to one. Example: original [a,b], edited [b,a,c], current [a,x,b] yields [b,x,a,c].
std::vector<MaskEntry> mergeMaskEdit(const std::vector<MaskEntry>& original,
                                     const std::vector<MaskEntry>& edited,
                                     std::vector<MaskEntry> current) {
    // Entries compare by mask and access; a changed entry is a removal and an addition.
    const auto takeOne = [](std::vector<MaskEntry>& pool, const MaskEntry& entry) {
        const auto found = std::find(pool.begin(), pool.end(), entry);
        if (found == pool.end()) {
            return false;
        }
        pool.erase(found);
        return true;
    };
    std::vector<MaskEntry> removed = original;
    std::vector<MaskEntry> added;
    // Afterwards removed holds the original entries missing from the edit and added holds the
    // edited entries not in the original.
    for (const MaskEntry& entry : edited) {
        if (!takeOne(removed, entry)) {
            added.push_back(entry);
        }
    }
    for (const MaskEntry& entry : removed) {
        // An entry that is already gone from current is simply skipped.
        takeOne(current, entry);
    }
    for (const MaskEntry& entry : added) {
        current.push_back(entry);
    }
    // The entries the administrator's list accounts for take its order, in the places they
    // hold now; entries added meanwhile by others keep their places.
    std::vector<MaskEntry> pool = current;
    std::vector<MaskEntry> ordered;
    // ordered is the edited entries still present in current, in edited order; in the example it
    // is [b,a,c].
    for (const MaskEntry& entry : edited) {
        if (takeOne(pool, entry)) {
            ordered.push_back(entry);
        }
    }
    std::vector<MaskEntry> unplaced = ordered;
    auto next = ordered.begin();
    // Each slot holding an accounted-for entry receives the next entry of ordered; the slot counts
    // match ordered's size, so next stays in range. In the example a becomes b, x stays, b becomes
    // a, c stays c.
    for (MaskEntry& slot : current) {
        if (takeOne(unplaced, slot)) {
            slot = *next++;
        }
    }
    return current;
}

void MaskListEditor::setEntries(const std::vector<MaskEntry>& entries) {
    entries_ = entries;
    // Selects the first row when there is one, so the buttons are usable at once.
    refill(entries_.empty() ? -1 : 0);
}

std::vector<MaskEntry> MaskListEditor::entries() const {
    return entries_;
}

// Rebuilds every row from entries_; an out-of-range selectRow, such as -1, leaves no row current.
void MaskListEditor::refill(int selectRow) {
    list_->clear();
    for (const MaskEntry& entry : entries_) {
        new QTreeWidgetItem(list_, {QString::fromStdString(entry.mask), accessText(entry)});
    }
    if (selectRow >= 0 && selectRow < list_->topLevelItemCount()) {
        list_->setCurrentItem(list_->topLevelItem(selectRow));
    }
    updateButtons();
}

void MaskListEditor::updateButtons() {
    // -1 means no current row, which disables everything but Add.
    const int row = list_->currentItem() ? list_->indexOfTopLevelItem(list_->currentItem()) : -1;
    const int count = static_cast<int>(entries_.size());
    edit_->setEnabled(row >= 0);
    remove_->setEnabled(row >= 0);
    up_->setEnabled(row > 0);
    // Down needs a row below the current one.
    down_->setEnabled(row >= 0 && row + 1 < count);
}

void MaskListEditor::addEntry() {
    openDialog(-1);
}

void MaskListEditor::editEntry() {
    if (QTreeWidgetItem* item = list_->currentItem()) {
        openDialog(list_->indexOfTopLevelItem(item));
    }
}

void MaskListEditor::openDialog(int row) {
    // dialog_ is a QPointer, cleared when the dialog is deleted on close, so a second request only
    // brings the open dialog forward.
    if (dialog_) {
        dialog_->raise();
        return;
    }
    // A negative row means adding; otherwise row indexes entries_ and must be in range for
    // setEntry.
    const bool adding = row < 0;
    const QString title = kind_ == Kind::IpAddress
                              ? (adding ? QStringLiteral("Add IP Address Mask")
                                        : QStringLiteral("Edit IP Address Mask"))
                              : (adding ? QStringLiteral("Add File/Directory Mask")
                                        : QStringLiteral("Edit File/Directory Mask"));
    dialog_ = new MaskDialog(kind_, title, this);
    dialog_->setAttribute(Qt::WA_DeleteOnClose);
    if (!adding) {
        dialog_->setEntry(entries_[static_cast<std::size_t>(row)]);
    }
    // The row is looked up again when accepted: the list cannot change meanwhile (the dialog
    // is window-modal), but a stale row must never write past the end.
    connect(dialog_, &QDialog::accepted, this, [this, row] {
        const MaskEntry entry = dialog_->entry();
        int selected = row;
        // A negative or stale row is treated as an append, and the new last row is selected.
        if (row < 0 || row >= static_cast<int>(entries_.size())) {
            entries_.push_back(entry);
            selected = static_cast<int>(entries_.size()) - 1;
        } else {
            entries_[static_cast<std::size_t>(row)] = entry;
        }
        refill(selected);
        emit changed();
    });
    // open() returns at once; window modality blocks only the parent window while the dialog is
    // up.
    dialog_->setWindowModality(Qt::WindowModal);
    dialog_->open();
}

void MaskListEditor::removeEntry() {
    QTreeWidgetItem* item = list_->currentItem();
    if (!item) {
        return;
    }
    const int row = list_->indexOfTopLevelItem(item);
    entries_.erase(entries_.begin() + row);
    // Selects the entry that moved into the removed place, or the new last one; with 3 entries,
    // removing row 2 selects row 1, and an emptied list gives -1 and no selection.
    refill(std::min(row, static_cast<int>(entries_.size()) - 1));
    emit changed();
}

void MaskListEditor::moveEntry(int by) {
    QTreeWidgetItem* item = list_->currentItem();
    if (!item) {
        return;
    }
    const int row = list_->indexOfTopLevelItem(item);
    const int target = row + by;
    // Moves past either end are ignored, e.g. Up on row 0 gives target -1.
    if (target < 0 || target >= static_cast<int>(entries_.size())) {
        return;
    }
    std::swap(entries_[static_cast<std::size_t>(row)], entries_[static_cast<std::size_t>(target)]);
    // The selection follows the moved entry, so repeated Up or Down keep moving it.
    refill(target);
    emit changed();
}

} // namespace tarvik
