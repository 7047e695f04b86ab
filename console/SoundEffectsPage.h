#pragma once

#include "console/OptionsPage.h"

namespace tarvik {

// The "Sound Effects" page of the options dialog.
class SoundEffectsPage : public OptionsPage {
    Q_OBJECT
public:
    SoundEffectsPage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Sound Effects"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
};

} // namespace tarvik
