#include "console/GeneralPage.h"

namespace tarvik {

GeneralPage::GeneralPage(ConsoleController& host, QWidget* parent) : OptionsPage(host, parent) {}

void GeneralPage::load() {}

bool GeneralPage::validate() {
    return true;
}

void GeneralPage::apply() {}

void GeneralPage::resetToDefault() {}

} // namespace tarvik
