#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <ctime>
#include <map>
#include <vector>

class QTreeWidget;
class QTreeWidgetItem;

namespace tarvik {

// The list of logged-in users in the main window. Each row is one connection, named by a
// connection number that the console hands out and never reuses; the controller's thread id
// finds the row, but thread ids come back, so a row whose disconnect was dropped (sent while
// the server was off-line) is replaced by a new login on the same thread id, and rows whose
// connection is gone are pruned against the controller's list.
class UserList : public QObject {
    Q_OBJECT
public:
    enum Column {
        Name,
        Address,
        LoginTime,
        LastCommand,
        Directory,
        Received,
        ReceiveSpeed,
        Sent,
        SendSpeed,
        ColumnCount
    };
    struct Row {
        std::uint64_t number = 0;
        quint64 threadId = 0;
        QString userName;
        QString address;
    };

    // The ten account information fields the hover tip may show, in menu order.
    static const QStringList& tipFieldNames();

    explicit UserList(QTreeWidget* widget, QObject* parent = nullptr);

    void addLogin(quint64 threadId, const QString& userName, const QString& address,
                  const std::tm& loginTime);
    void remove(quint64 threadId);
    // Keeps only the rows whose thread id the controller still lists.
    void prune(const QSet<quint64>& liveThreadIds);
    void setLastCommand(quint64 threadId, const QString& text);
    void setDirectory(quint64 threadId, const QString& text);
    void setReceived(quint64 threadId, std::uint64_t total, std::uint64_t delta,
                     std::uint64_t elapsedMs);
    void setSent(quint64 threadId, std::uint64_t total, std::uint64_t delta,
                 std::uint64_t elapsedMs);
    // The account information of the row's user (the ten fields in tipFieldNames() order).
    void setAccountInfo(quint64 threadId, const std::vector<std::string>& fields);
    void setTipFields(const std::vector<bool>& shown);
    const std::vector<bool>& tipFields() const { return tipFields_; }

    int rowCount() const;
    std::vector<Row> rows() const;
    std::vector<Row> selectedRows() const;
    // The row's cell text (for tests and the monitor titles); empty when there is no row.
    QString cell(quint64 threadId, Column column) const;
    QTreeWidget* widget() const { return widget_; }

private:
    QTreeWidgetItem* find(quint64 threadId) const;
    Row rowOf(QTreeWidgetItem* item) const;
    void updateTip(QTreeWidgetItem* item);

    QTreeWidget* widget_;
    std::uint64_t nextNumber_ = 1;
    std::map<quint64, QTreeWidgetItem*> byThread_;
    std::vector<bool> tipFields_;
};

} // namespace tarvik
