#include "console/BannedFilesPage.h"

namespace tarvik {

BannedFilesPage::BannedFilesPage(ConsoleController& host, QWidget* parent)
    : OptionsPage(host, parent) {}

void BannedFilesPage::load() {}

bool BannedFilesPage::validate() {
    return true;
}

void BannedFilesPage::apply() {}

void BannedFilesPage::resetToDefault() {}

} // namespace tarvik
