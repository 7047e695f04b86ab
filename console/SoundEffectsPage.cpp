#include "console/SoundEffectsPage.h"

namespace tarvik {

SoundEffectsPage::SoundEffectsPage(ConsoleController& host, QWidget* parent)
    : OptionsPage(host, parent) {}

void SoundEffectsPage::load() {}

bool SoundEffectsPage::validate() {
    return true;
}

void SoundEffectsPage::apply() {}

void SoundEffectsPage::resetToDefault() {}

} // namespace tarvik
