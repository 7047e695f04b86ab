/*
 * Shows the core ScreenLog to Qt views as a flat list model and draws its lines. Each row is one
 * stored line; data gives its text, its kind's text colour, its kind's background for selection,
 * and the kind itself. appendLines adds a batch and tells views either that rows were inserted or,
 * when the log emptied itself to keep its line limit, that the model was reset. ScreenLogDelegate
 * reads the colour roles back when it paints.
 */
#include "console/ScreenLogModel.h"

#include <QPainter>
#include <algorithm>

namespace tarvik {

// The settings hold 0x00BBGGRR, so red is the low byte: 0x00336699 gives red 0x99, green 0x66 and
// blue 0x33.
QColor colorFromSetting(std::uint32_t bgr) {
    return QColor(static_cast<int>(bgr & 0xFF), static_cast<int>((bgr >> 8) & 0xFF),
                  static_cast<int>((bgr >> 16) & 0xFF));
}

int ScreenLogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(log_.lines().size());
}

QVariant ScreenLogModel::data(const QModelIndex& index, int role) const {
    // Views may ask for rows that no longer exist after a change; those get an empty value.
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const ScreenLog::Line& line = log_.lines()[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return toQString(line.text);
    case Qt::ForegroundRole:
        return colorFromSetting(log_.textColor(line.kind));
    case SelectedBackgroundRole:
        return colorFromSetting(log_.backColor(line.kind));
    case KindRole:
        return static_cast<int>(line.kind);
    default:
        return {};
    }
}

void ScreenLogModel::appendLines(std::vector<ConsoleSink::ScreenLine> lines) {
    if (lines.empty()) {
        return;
    }
    // Appending one by one keeps the emptying rule exact; the view hears about it once.
    const std::size_t before = log_.lines().size();
    // A size that does not grow after an append means the log dropped its lines to keep its limit.
    // For example, with 3 lines before and a batch of 2, if the second append leaves 1 line, rows
    // 3..4 no longer exist, so views are reset instead.
    bool emptied = false;
    for (ConsoleSink::ScreenLine& line : lines) {
        const std::size_t size = log_.lines().size();
        log_.append(std::move(line.text), line.kind);
        if (log_.lines().size() <= size) {
            emptied = true;
        }
    }
    if (emptied) {
        beginResetModel();
        endResetModel();
        return;
    }
    // The new rows run from the old size to the end: 10 lines before and 3 appended gives rows
    // 10..12.
    const int first = static_cast<int>(before);
    const int last = static_cast<int>(log_.lines().size()) - 1;
    beginInsertRows({}, first, last);
    endInsertRows();
}

void ScreenLogModel::clear() {
    beginResetModel();
    log_.clear();
    endResetModel();
}

void ScreenLogModel::setColors(MessageKind kind, std::uint32_t text, std::uint32_t back) {
    log_.setTextColor(kind, text);
    log_.setBackColor(kind, back);
    // Every row is refreshed because any row may be of the changed kind; an empty log is skipped,
    // since index(0) would not be valid.
    if (rowCount() > 0) {
        emit dataChanged(index(0), index(rowCount() - 1));
    }
}

QString ScreenLogModel::copyText(std::vector<int> rows) const {
    const auto& lines = log_.lines();
    // No rows means the whole log, in the form ScreenLog::copyText gives it.
    if (rows.empty()) {
        return toQString(log_.copyText());
    }
    // Sorting makes the copied text follow the log's order whatever the selection order. Rows out
    // of range are skipped, and a repeated row is copied twice.
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (int row : rows) {
        if (row >= 0 && static_cast<std::size_t>(row) < lines.size()) {
            text += lines[static_cast<std::size_t>(row)].text;
            text += "\r\n";
        }
    }
    return toQString(text);
}

void ScreenLogDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    painter->save();
    // Only selected rows get their kind's back colour; other rows get the palette's base colour.
    if (opt.state & QStyle::State_Selected) {
        painter->fillRect(opt.rect,
                          index.data(ScreenLogModel::SelectedBackgroundRole).value<QColor>());
    } else {
        painter->fillRect(opt.rect, opt.palette.base());
    }
    painter->setPen(index.data(Qt::ForegroundRole).value<QColor>());
    painter->setFont(opt.font);
    // The text is inset 3 pixels on each side and centred vertically.
    painter->drawText(opt.rect.adjusted(3, 0, -3, 0), Qt::AlignVCenter | Qt::AlignLeft, opt.text);
    painter->restore();
}

} // namespace tarvik
