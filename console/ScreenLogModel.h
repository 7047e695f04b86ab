#pragma once

#include "console/ConsoleSink.h"
#include "logging/ScreenLog.h"

#include <QAbstractListModel>
#include <QColor>
#include <QStyledItemDelegate>
#include <vector>

namespace tarvik {

// The screen log as the window shows it: the lines of the core's ScreenLog model (with its
// line limit, bounded by emptying) on the GUI thread, appended a batch at a time.
class ScreenLogModel : public QAbstractListModel {
    Q_OBJECT
public:
    // The background of a selected line (its kind's back colour).
    static constexpr int SelectedBackgroundRole = Qt::UserRole + 1;
    static constexpr int KindRole = Qt::UserRole + 2;

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    void appendLines(std::vector<ConsoleSink::ScreenLine> lines);
    void clear();
    // The colours are 0x00BBGGRR values as the settings hold them.
    void setColors(MessageKind kind, std::uint32_t text, std::uint32_t back);
    void setLineLimit(std::int32_t limit) { log_.setLineLimit(limit); }
    // The given rows (all when none), in order, each followed by CR LF.
    QString copyText(std::vector<int> rows) const;
    const ScreenLog& log() const { return log_; }

private:
    ScreenLog log_;
};

// Draws a screen log line in its kind's colour, on the kind's background while selected.
class ScreenLogDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

QColor colorFromSetting(std::uint32_t bgr);

} // namespace tarvik
