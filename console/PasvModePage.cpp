#include "console/PasvModePage.h"

namespace tarvik {

PasvModePage::PasvModePage(ConsoleController& host, QWidget* parent) : OptionsPage(host, parent) {}

void PasvModePage::load() {}

bool PasvModePage::validate() {
    return true;
}

void PasvModePage::apply() {}

void PasvModePage::resetToDefault() {}

} // namespace tarvik
