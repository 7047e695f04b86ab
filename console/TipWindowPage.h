#pragma once

#include "console/OptionsPage.h"

namespace tarvik {

// The "Tip Window" page of the options dialog.
class TipWindowPage : public OptionsPage {
    Q_OBJECT
public:
    TipWindowPage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Tip Window"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
};

} // namespace tarvik
