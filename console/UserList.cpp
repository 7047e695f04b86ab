/*
 * Keeps the main window's tree of connected users in step with the controller's reports. Each row
 * is a tree item found through byThread_, a map from thread id to item. The connection number,
 * thread id and account fields are stored as data on the Name cell. Logins add rows, disconnects
 * and prune() delete them, the setters change single cells, and updateTip() rebuilds a row's hover
 * text from its account fields and the chosen tip fields.
 */
#include "console/UserList.h"

#include "console/ConsoleText.h"

#include <QHeaderView>
#include <QTreeWidget>

namespace tarvik {

namespace {

// Data roles on the Name column: the connection number, the thread id and the account fields as a
// string list.
constexpr int NumberRole = Qt::UserRole;
constexpr int ThreadRole = Qt::UserRole + 1;
constexpr int InfoRole = Qt::UserRole + 2;

// Prefixes for the hover-tip lines, indexed like tipFields_ and the account fields.
const char* const kTipLabels[] = {
    "Name:",           "Address:", "City:", "State/Prov:", "Country:",
    "Zip/Postal Code", "Phone :",  "Fax:",  "Email:",      "Other Information:"};

} // namespace

const QStringList& UserList::tipFieldNames() {
    static const QStringList names = {"Name",    "Address",          "City",  "State/Prov",
                                      "Country", "Zip/Postal Code",  "Phone", "Fax",
                                      "Email",   "Other Information"};
    return names;
}

UserList::UserList(QTreeWidget* widget, QObject* parent)
    : QObject(parent), widget_(widget), tipFields_(10, false) {
    tipFields_[0] = true; // the account's name, until the administrator chooses
    QStringList labels;
    // Header names and widths come from the parsed column list, one tree column per entry.
    const std::vector<ListColumn> columns = parseColumnList(kUserListColumns);
    for (const ListColumn& column : columns) {
        labels << QString::fromStdString(column.name);
    }
    widget_->setColumnCount(static_cast<int>(labels.size()));
    widget_->setHeaderLabels(labels);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        widget_->setColumnWidth(static_cast<int>(i), columns[i].width);
    }
    widget_->setRootIsDecorated(false);
    widget_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    widget_->setSelectionBehavior(QAbstractItemView::SelectRows);
    widget_->setUniformRowHeights(true);
    widget_->setMouseTracking(true);
}

QTreeWidgetItem* UserList::find(quint64 threadId) const {
    const auto it = byThread_.find(threadId);
    return it == byThread_.end() ? nullptr : it->second;
}

void UserList::addLogin(quint64 threadId, const QString& userName, const QString& address,
                        const std::tm& loginTime) {
    // The same thread id again: the row left is one whose disconnect never arrived.
    remove(threadId);
    auto* item = new QTreeWidgetItem(widget_);
    // Numbers start at 1 and only increase, so a row replaced on the same thread id gets a new
    // number.
    item->setData(Name, NumberRole, QVariant::fromValue<qulonglong>(nextNumber_++));
    item->setData(Name, ThreadRole, QVariant::fromValue<qulonglong>(threadId));
    item->setText(Name, userName);
    item->setText(Address, address);
    item->setText(LoginTime, QString::fromStdString(clockText(loginTime)));
    item->setText(Directory, QStringLiteral("/"));
    byThread_[threadId] = item;
    updateTip(item);
}

void UserList::remove(quint64 threadId) {
    const auto it = byThread_.find(threadId);
    if (it == byThread_.end()) {
        return;
    }
    // Deleting the item takes it out of the tree, and erasing the entry leaves no pointer to it in
    // the map.
    delete it->second;
    byThread_.erase(it);
}

void UserList::prune(const QSet<quint64>& liveThreadIds) {
    // Ids are collected first because remove() erases from byThread_, which would break the loop
    // over it.
    std::vector<quint64> gone;
    for (const auto& [threadId, item] : byThread_) {
        if (!liveThreadIds.contains(threadId)) {
            gone.push_back(threadId);
        }
    }
    for (quint64 threadId : gone) {
        remove(threadId);
    }
}

void UserList::setLastCommand(quint64 threadId, const QString& text) {
    // The cell is written only when the text differs.
    if (QTreeWidgetItem* item = find(threadId); item && item->text(LastCommand) != text) {
        item->setText(LastCommand, text);
    }
}

void UserList::setDirectory(quint64 threadId, const QString& text) {
    if (QTreeWidgetItem* item = find(threadId); item && item->text(Directory) != text) {
        item->setText(Directory, text);
    }
}

void UserList::setReceived(quint64 threadId, std::uint64_t total, std::uint64_t delta,
                           std::uint64_t elapsedMs) {
    if (QTreeWidgetItem* item = find(threadId)) {
        item->setText(Received, QString::fromStdString(byteCountText(total)));
        // With no elapsed time, the speed cell keeps its last value while the total is still
        // updated.
        if (elapsedMs > 0) {
            item->setText(ReceiveSpeed, QString::fromStdString(transferRateText(delta, elapsedMs)));
        }
    }
}

void UserList::setSent(quint64 threadId, std::uint64_t total, std::uint64_t delta,
                       std::uint64_t elapsedMs) {
    if (QTreeWidgetItem* item = find(threadId)) {
        item->setText(Sent, QString::fromStdString(byteCountText(total)));
        if (elapsedMs > 0) {
            item->setText(SendSpeed, QString::fromStdString(transferRateText(delta, elapsedMs)));
        }
    }
}

void UserList::setAccountInfo(quint64 threadId, const std::vector<std::string>& fields) {
    if (QTreeWidgetItem* item = find(threadId)) {
        QStringList info;
        for (const std::string& field : fields) {
            info << QString::fromStdString(field);
        }
        // Kept on the item, so a later change of tip fields can rebuild the tip from it.
        item->setData(Name, InfoRole, info);
        updateTip(item);
    }
}

void UserList::setTipFields(const std::vector<bool>& shown) {
    tipFields_ = shown;
    // A shorter list is padded with false and a longer one cut, so tipFields_ always has ten
    // entries for updateTip().
    tipFields_.resize(10, false);
    for (const auto& [threadId, item] : byThread_) {
        updateTip(item);
    }
}

void UserList::updateTip(QTreeWidgetItem* item) {
    const QStringList info = item->data(Name, InfoRole).toStringList();
    QStringList lines;
    for (int i = 0; i < 10; ++i) {
        if (tipFields_[static_cast<std::size_t>(i)]) {
            // A chosen field with no stored value still shows its label. With only the first flag
            // set and no account info, the tip is "Name: " alone.
            lines << QString::fromLatin1(kTipLabels[i]) + QLatin1Char(' ') +
                         (i < info.size() ? info[i] : QString());
        }
    }
    const QString tip = lines.join(QLatin1Char('\n'));
    // The same text goes on every column, so the tip shows wherever the pointer is on the row.
    for (int column = 0; column < ColumnCount; ++column) {
        item->setToolTip(column, tip);
    }
}

int UserList::rowCount() const {
    return static_cast<int>(byThread_.size());
}

UserList::Row UserList::rowOf(QTreeWidgetItem* item) const {
    return {item->data(Name, NumberRole).toULongLong(), item->data(Name, ThreadRole).toULongLong(),
            item->text(Name), item->text(Address)};
}

std::vector<UserList::Row> UserList::rows() const {
    std::vector<Row> result;
    // Walks the tree, not the map, so rows come back in display order rather than thread-id order.
    for (int i = 0; i < widget_->topLevelItemCount(); ++i) {
        result.push_back(rowOf(widget_->topLevelItem(i)));
    }
    return result;
}

std::vector<UserList::Row> UserList::selectedRows() const {
    std::vector<Row> result;
    for (int i = 0; i < widget_->topLevelItemCount(); ++i) {
        if (QTreeWidgetItem* item = widget_->topLevelItem(i); item->isSelected()) {
            result.push_back(rowOf(item));
        }
    }
    return result;
}

QString UserList::cell(quint64 threadId, Column column) const {
    QTreeWidgetItem* item = find(threadId);
    return item ? item->text(column) : QString();
}

} // namespace tarvik
