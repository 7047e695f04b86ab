#include "console/TipWindowPage.h"

namespace tarvik {

TipWindowPage::TipWindowPage(ConsoleController& host, QWidget* parent)
    : OptionsPage(host, parent) {}

void TipWindowPage::load() {}

bool TipWindowPage::validate() {
    return true;
}

void TipWindowPage::apply() {}

void TipWindowPage::resetToDefault() {}

} // namespace tarvik
