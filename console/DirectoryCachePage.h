#pragma once

#include "console/OptionsPage.h"

namespace tarvik {

// The "Directory Cache" page of the options dialog.
class DirectoryCachePage : public OptionsPage {
    Q_OBJECT
public:
    DirectoryCachePage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Directory Cache"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
};

} // namespace tarvik
