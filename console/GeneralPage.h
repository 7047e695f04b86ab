#pragma once

#include "console/OptionsPage.h"

namespace tarvik {

// The "General" page of the options dialog.
class GeneralPage : public OptionsPage {
    Q_OBJECT
public:
    GeneralPage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("General"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
};

} // namespace tarvik
