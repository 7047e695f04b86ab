#pragma once

#include "console/OptionsPage.h"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;
class QWidget;

namespace tarvik {

// The "Pasv Mode" page of the options dialog: the passive port range and the address that
// PASV replies announce. Applying stores them and restarts the host-name resolution timer.
class PasvModePage : public OptionsPage {
    Q_OBJECT
public:
    PasvModePage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Pasv Mode"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
    std::vector<SettingKey> settingKeys() const override {
        return {SettingKey::MinPassivePort, SettingKey::MaxPassivePort, SettingKey::PassiveType,
                SettingKey::FixedIp,        SettingKey::DynamicIp,      SettingKey::PasvIpInterval};
    }

    QSpinBox* minPortField() const { return minPort_; }
    QSpinBox* maxPortField() const { return maxPort_; }
    // 0 the connection's own address, 1 the fixed address, 2 the resolved host name.
    int passiveType() const;
    void setPassiveType(int type);
    QLineEdit* fixedIpField() const { return fixedIp_; }
    QLineEdit* dynamicIpField() const { return dynamicIp_; }
    QSpinBox* intervalField() const { return interval_; }
    // The reason the last check failed; empty when it passed.
    QString problemText() const;

private:
    bool refuse(QWidget* field, const QString& text);
    void updateEnabled();

    QSpinBox* minPort_;
    QSpinBox* maxPort_;
    QButtonGroup* type_;
    QLineEdit* fixedIp_;
    QLineEdit* dynamicIp_;
    QSpinBox* interval_;
    QLabel* problem_;
};

} // namespace tarvik
