#pragma once

#include "console/OptionsPage.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace tarvik {

// The "General" page of the options dialog: port, user limit, idle time-out, instance and
// start-up switches, automatic start with the desktop session, the TLS mode and the protocol
// extensions for today's clients.
class GeneralPage : public OptionsPage {
    Q_OBJECT
public:
    GeneralPage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("General"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
    std::vector<SettingKey> settingKeys() const override {
        return {
            SettingKey::Serverport,    SettingKey::MaxUsers,       SettingKey::Timeout,
            SettingKey::MultiInstance, SettingKey::ShowSystemInfo, SettingKey::ConfirmExit,
            SettingKey::AutoRun,       SettingKey::Security,       SettingKey::ProtocolExtensions};
    }

    // The automatic-start choices as ids of autoRunGroup().
    enum AutoRunChoice { AutoRunOff = 0, AutoRunSession = 1 };

    QLineEdit* portEdit() const { return port_; }
    QSpinBox* maxUsersBox() const { return maxUsers_; }
    QSpinBox* timeoutBox() const { return timeout_; }
    QCheckBox* multiInstanceBox() const { return multiInstance_; }
    QCheckBox* systemInfoBox() const { return systemInfo_; }
    QCheckBox* confirmExitBox() const { return confirmExit_; }
    QCheckBox* protocolExtensionsBox() const { return protocolExtensions_; }
    QButtonGroup* autoRunGroup() const { return autoRun_; }
    // Ids 0, 1 and 2 are the "Security" values.
    QButtonGroup* securityGroup() const { return security_; }
    // The text said at the port field (empty while there is nothing to say).
    QString portMessage() const;

private:
    void showPortMessage(const QString& text);
    void setSecurity(int value);
    void setAutoRun(int value);

    QLineEdit* port_;
    QLabel* portMessage_;
    QSpinBox* maxUsers_;
    QSpinBox* timeout_;
    QCheckBox* multiInstance_;
    QCheckBox* systemInfo_;
    QCheckBox* confirmExit_;
    QCheckBox* protocolExtensions_;
    QButtonGroup* autoRun_;
    QButtonGroup* security_;
    // The port the running server listens on when the page was filled (0 while off-line):
    // choosing it again is not "in use".
    int ownPort_ = 0;
    // The stored "Security" value, kept when none of the three choices is shown.
    int storedSecurity_ = 0;
    // Set while the page itself chooses the mode (the port field then stays as it is).
    bool filling_ = false;
    // The "Auto Run" value to store: the one the page was filled with until a choice is made.
    int autoRunValue_ = -1;
};

} // namespace tarvik
