#pragma once

#include "console/OptionsPage.h"

class QPushButton;
class QSpinBox;
class QTimer;
class QTreeWidget;

namespace tarvik {

// The "Login Protection" page of the options dialog: the automatic ban of an address after
// failed logins, the caps on connections that have not logged in yet, the login time-out, and
// the bans in force (refreshed every second while the page is shown), each of which the
// administrator may lift.
class LoginProtectionPage : public OptionsPage {
    Q_OBJECT
public:
    LoginProtectionPage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Login Protection"); }
    void load() override;
    bool validate() override { return true; }
    void apply() override;
    void resetToDefault() override;
    std::vector<SettingKey> settingKeys() const override {
        return {SettingKey::AutoBanFailures,  SettingKey::AutoBanWindow,
                SettingKey::AutoBanSeconds,   SettingKey::MaxPendingLoginsPerIp,
                SettingKey::MaxPendingLogins, SettingKey::LoginTimeout};
    }

    QSpinBox* banFailuresField() const { return banFailures_; }
    QSpinBox* banWindowField() const { return banWindow_; }
    QSpinBox* banSecondsField() const { return banSeconds_; }
    QSpinBox* pendingPerIpField() const { return pendingPerIp_; }
    QSpinBox* pendingField() const { return pending_; }
    QSpinBox* loginTimeoutField() const { return loginTimeout_; }
    // Address and time left of each ban in force, as last asked for.
    QTreeWidget* bansTable() const { return bans_; }
    QPushButton* liftButton() const { return lift_; }
    // Asks the server for the bans in force; the table shows them when they come.
    void refreshBans();
    // Lifts the ban of the selected address (at once, not only on OK).
    void liftSelected();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setValue(QSpinBox* field, SettingKey key, bool defaults);

    QSpinBox* banFailures_;
    QSpinBox* banWindow_;
    QSpinBox* banSeconds_;
    QSpinBox* pendingPerIp_;
    QSpinBox* pending_;
    QSpinBox* loginTimeout_;
    QTreeWidget* bans_;
    QPushButton* lift_;
    QTimer* poll_;
};

} // namespace tarvik
