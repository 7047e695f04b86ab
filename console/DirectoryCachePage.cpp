#include "console/DirectoryCachePage.h"

namespace tarvik {

DirectoryCachePage::DirectoryCachePage(ConsoleController& host, QWidget* parent)
    : OptionsPage(host, parent) {}

void DirectoryCachePage::load() {}

bool DirectoryCachePage::validate() {
    return true;
}

void DirectoryCachePage::apply() {}

void DirectoryCachePage::resetToDefault() {}

} // namespace tarvik
