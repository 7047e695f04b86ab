#include "console/MaskListEditor.h"

#include <QTreeWidget>
#include <QVBoxLayout>

namespace tarvik {

MaskListEditor::MaskListEditor(Kind kind, const QString& caption, QWidget* parent)
    : QWidget(parent), kind_(kind) {
    list_ = new QTreeWidget(this);
    list_->setHeaderLabels({caption});
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
}

void MaskListEditor::setEntries(const std::vector<MaskEntry>& entries) {
    entries_ = entries;
}

std::vector<MaskEntry> MaskListEditor::entries() const {
    return entries_;
}

} // namespace tarvik
