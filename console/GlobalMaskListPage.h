#pragma once

#include "accounts/MaskEntry.h"
#include "console/MaskListEditor.h"
#include "console/OptionsPage.h"

#include <functional>
#include <vector>

namespace tarvik {

class ServerController;

// An options page over one of the server's global mask lists: the list is edited as a copy and
// applied entry by entry to the running list, so entries others added meanwhile (a blocked
// address) stay. "&Reset to Default" leaves the list as it is: it is not a setting.
class GlobalMaskListPage : public OptionsPage {
    Q_OBJECT
public:
    using MaskList = std::vector<MaskEntry>;
    struct Description {
        QString title;
        MaskListEditor::Kind kind;
        QString caption;     // above the list
        QString note;        // below it
        QString failureText; // when the list is in force but its file could not be written
        std::function<MaskList(ServerController&)> copy;
        std::function<bool(ServerController&, const std::function<void(MaskList&)>&)> edit;
    };

    QString title() const override { return description_.title; }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;

    MaskListEditor* editor() const { return editor_; }

protected:
    GlobalMaskListPage(ConsoleController& host, QWidget* parent, Description description);

private:
    Description description_;
    MaskListEditor* editor_;
    MaskList loaded_;
};

} // namespace tarvik
