#pragma once

#include "console/OptionsPage.h"

class QCheckBox;
class QPlainTextEdit;

namespace tarvik {

// The "Tip Window" page of the options dialog: whether pop-ups are shown, and the texts shown
// when the server goes on-line and when a user connects.
class TipWindowPage : public OptionsPage {
    Q_OBJECT
public:
    TipWindowPage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Tip Window"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
    std::vector<SettingKey> settingKeys() const override {
        return {SettingKey::ShowTipWindow, SettingKey::OnlineTip, SettingKey::ConnectedTip};
    }

    QCheckBox* showTipBox() const { return showTip_; }
    QPlainTextEdit* onlineTipEdit() const { return onlineTip_; }
    QPlainTextEdit* connectedTipEdit() const { return connectedTip_; }

private:
    QCheckBox* showTip_;
    QPlainTextEdit* onlineTip_;
    QPlainTextEdit* connectedTip_;
};

} // namespace tarvik
