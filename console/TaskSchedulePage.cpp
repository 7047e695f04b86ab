#include "console/TaskSchedulePage.h"

namespace tarvik {

TaskSchedulePage::TaskSchedulePage(ConsoleController& host, QWidget* parent)
    : OptionsPage(host, parent) {}

void TaskSchedulePage::load() {}

bool TaskSchedulePage::validate() {
    return true;
}

void TaskSchedulePage::apply() {}

void TaskSchedulePage::resetToDefault() {}

} // namespace tarvik
