#pragma once

#include "accounts/MaskEntry.h"

#include <QWidget>
#include <vector>

class QTreeWidget;

namespace tarvik {

// An ordered allow/refuse list of wildcard masks (an address or a file-name mask), with Add,
// Edit and Remove; the mask dialog preselects refuse and refuses a mask the server cannot use.
// Used by the account dialog's "Ip Access" and "Banned Files" pages and by the global pages of
// the options dialog.
class MaskListEditor : public QWidget {
    Q_OBJECT
public:
    enum class Kind { IpAddress, FileName };
    MaskListEditor(Kind kind, const QString& caption, QWidget* parent);

    void setEntries(const std::vector<MaskEntry>& entries);
    std::vector<MaskEntry> entries() const;
    QTreeWidget* list() const { return list_; }

signals:
    void changed();

private:
    Kind kind_;
    QTreeWidget* list_ = nullptr;
    std::vector<MaskEntry> entries_;
};

} // namespace tarvik
