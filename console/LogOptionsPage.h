#pragma once

#include "console/OptionsPage.h"

namespace tarvik {

// The "Log" page of the options dialog.
class LogOptionsPage : public OptionsPage {
    Q_OBJECT
public:
    LogOptionsPage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Log"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
};

} // namespace tarvik
