#pragma once

#include "accounts/CDirectory.h"

#include <QDialog>
#include <functional>

class QCheckBox;
class QLineEdit;

namespace tarvik {

// One directory entry of an account: the disk folder (typed or picked), the optional virtual
// name under which it is also reachable, and the four file and four folder permissions.
class DirectoryDialog : public QDialog {
    Q_OBJECT
public:
    // A new entry starts with every permission granted.
    DirectoryDialog(const CDirectory& entry, QWidget* parent);

    // The entry as the fields describe it; isHome is kept from the entry given.
    CDirectory entry() const;

    // The letters R W D A M L K N of the flags that are set, "-" for the others.
    static QString attributesText(const CDirectory& entry);

    // Replaceable in tests: the warning shown for a field that cannot be used, and the folder
    // chooser behind the browse button (empty when cancelled).
    std::function<void(const QString&)> warn;
    std::function<QString(const QString& start)> pickFolder;

    QLineEdit* pathEdit() const { return path_; }
    QLineEdit* virtualNameEdit() const { return virtualName_; }
    QCheckBox* visualDirectory() const { return visual_; }
    // In the order R W D A M L K N.
    QCheckBox* flag(int index) const { return flags_[index]; }

    void accept() override;

private:
    CDirectory entry_;
    QLineEdit* path_ = nullptr;
    QLineEdit* virtualName_ = nullptr;
    QCheckBox* visual_ = nullptr;
    QCheckBox* flags_[8] = {};
};

} // namespace tarvik
