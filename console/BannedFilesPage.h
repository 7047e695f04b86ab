#pragma once

#include "accounts/MaskEntry.h"
#include "console/OptionsPage.h"

#include <vector>

namespace tarvik {

class MaskListEditor;

// The "Banned Files" page of the options dialog: the global list, edited as a copy and applied
// entry by entry to the running list. "&Reset to Default" leaves the list as it is.
class BannedFilesPage : public OptionsPage {
    Q_OBJECT
public:
    BannedFilesPage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Banned Files"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;

    MaskListEditor* editor() const { return editor_; }

private:
    MaskListEditor* editor_;
    std::vector<MaskEntry> loaded_;
};

} // namespace tarvik
