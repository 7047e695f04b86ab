#include "console/MessagePage.h"

namespace tarvik {

MessagePage::MessagePage(ConsoleController& host, QWidget* parent) : OptionsPage(host, parent) {}

void MessagePage::load() {}

bool MessagePage::validate() {
    return true;
}

void MessagePage::apply() {}

void MessagePage::resetToDefault() {}

} // namespace tarvik
