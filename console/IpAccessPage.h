#pragma once

#include "console/OptionsPage.h"

namespace tarvik {

// The "Ip Access" page of the options dialog.
class IpAccessPage : public OptionsPage {
    Q_OBJECT
public:
    IpAccessPage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Ip Access"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
};

} // namespace tarvik
