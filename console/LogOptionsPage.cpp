#include "console/LogOptionsPage.h"

namespace tarvik {

LogOptionsPage::LogOptionsPage(ConsoleController& host, QWidget* parent)
    : OptionsPage(host, parent) {}

void LogOptionsPage::load() {}

bool LogOptionsPage::validate() {
    return true;
}

void LogOptionsPage::apply() {}

void LogOptionsPage::resetToDefault() {}

} // namespace tarvik
