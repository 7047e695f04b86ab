#pragma once

#include "accounts/MaskEntry.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace tarvik {

// The dialog of one mask: the mask text and "&Allow access" / "&Refuse access" (refuse
// preselected). OK takes only a mask the server can use; otherwise the reason is shown under
// the field and the dialog stays open.
class MaskDialog : public QDialog {
    Q_OBJECT
public:
    enum class Kind { IpAddress, FileName };
    MaskDialog(Kind kind, const QString& title, QWidget* parent);

    void setEntry(const MaskEntry& entry);
    MaskEntry entry() const;
    QLineEdit* maskField() const { return mask_; }
    QRadioButton* allowButton() const { return allow_; }
    QRadioButton* refuseButton() const { return refuse_; }
    // The reason the last OK was refused; empty when there was none.
    QString problemText() const;

    // Why the server cannot use a mask text, or empty when it can.
    static QString maskProblem(const QString& mask);

public slots:
    void accept() override;

private:
    QLineEdit* mask_;
    QRadioButton* allow_;
    QRadioButton* refuse_;
    QLabel* problem_;
};

// An ordered allow/refuse list of wildcard masks (an address or a file-name mask), with Add,
// Edit, Remove, Up and Down; the mask dialog preselects refuse and refuses a mask the server
// cannot use. Used by the account dialog's "Ip Access" and "Banned Files" pages and by the
// global pages of the options dialog.
class MaskListEditor : public QWidget {
    Q_OBJECT
public:
    using Kind = MaskDialog::Kind;
    MaskListEditor(Kind kind, const QString& caption, QWidget* parent);

    void setEntries(const std::vector<MaskEntry>& entries);
    std::vector<MaskEntry> entries() const;
    QTreeWidget* list() const { return list_; }

    // Open the mask dialog (not modal) for a new entry or for the selected one; the list
    // changes when it is accepted. The dialog open now, or null.
    void addEntry();
    void editEntry();
    MaskDialog* dialog() const { return dialog_; }
    // Act on the selected entry.
    void removeEntry();
    void moveEntry(int by);

signals:
    void changed();

private:
    void openDialog(int row);
    void refill(int selectRow);
    void updateButtons();

    Kind kind_;
    QTreeWidget* list_ = nullptr;
    QPushButton* edit_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* up_ = nullptr;
    QPushButton* down_ = nullptr;
    std::vector<MaskEntry> entries_;
    QPointer<MaskDialog> dialog_;
};

// The administrator's edit of a list (original as loaded, edited as accepted) made entry by
// entry on the list as it is now: entries removed in the edit are removed, added ones are
// appended, and the kept and added entries stand in the edited order, while entries that others
// added meanwhile (a blocked address) stay where they are.
std::vector<MaskEntry> mergeMaskEdit(const std::vector<MaskEntry>& original,
                                     const std::vector<MaskEntry>& edited,
                                     std::vector<MaskEntry> current);

} // namespace tarvik
