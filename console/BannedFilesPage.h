#pragma once

#include "console/OptionsPage.h"

namespace tarvik {

// The "Banned Files" page of the options dialog.
class BannedFilesPage : public OptionsPage {
    Q_OBJECT
public:
    BannedFilesPage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Banned Files"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
};

} // namespace tarvik
