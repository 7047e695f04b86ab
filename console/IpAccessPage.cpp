#include "console/IpAccessPage.h"

namespace tarvik {

IpAccessPage::IpAccessPage(ConsoleController& host, QWidget* parent) : OptionsPage(host, parent) {}

void IpAccessPage::load() {}

bool IpAccessPage::validate() {
    return true;
}

void IpAccessPage::apply() {}

void IpAccessPage::resetToDefault() {}

} // namespace tarvik
