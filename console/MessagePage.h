#pragma once

#include "console/OptionsPage.h"

namespace tarvik {

// The "Message" page of the options dialog.
class MessagePage : public OptionsPage {
    Q_OBJECT
public:
    MessagePage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Message"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
};

} // namespace tarvik
