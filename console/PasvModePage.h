#pragma once

#include "console/OptionsPage.h"

namespace tarvik {

// The "Pasv Mode" page of the options dialog.
class PasvModePage : public OptionsPage {
    Q_OBJECT
public:
    PasvModePage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Pasv Mode"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
};

} // namespace tarvik
