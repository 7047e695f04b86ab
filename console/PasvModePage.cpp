/*
 * Builds the options page for passive mode: a minimum and maximum port, a three-way choice of the
 * address PASV replies announce, the fixed address, the host name to resolve and how often to
 * resolve it. load and resetToDefault fill the widgets, from the settings store through the host
 * or from the store's defaults. validate checks them and shows the reason in a red label under the
 * groups. apply copies the values and posts a closure that writes all six settings through the
 * server controller and then restarts the passive timer. Radio clicks go through updateEnabled, so
 * only the fields of the chosen address type take input.
 */
#include "console/PasvModePage.h"

#include "console/ConsoleController.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace tarvik {

PasvModePage::PasvModePage(ConsoleController& host, QWidget* parent)
    : OptionsPage(host, parent), minPort_(new QSpinBox(this)), maxPort_(new QSpinBox(this)),
      type_(new QButtonGroup(this)), fixedIp_(new QLineEdit(this)), dynamicIp_(new QLineEdit(this)),
      interval_(new QSpinBox(this)), problem_(new QLabel(this)) {
    // Both ports use the TCP range 1..65535, so a stored value outside it is clamped by the spin
    // box when loaded.
    for (QSpinBox* port : {minPort_, maxPort_}) {
        port->setRange(1, 65535);
    }
    interval_->setRange(1, 9999);
    interval_->setSuffix(QStringLiteral(" min."));
    fixedIp_->setPlaceholderText(QStringLiteral("for example 203.0.113.7"));
    dynamicIp_->setPlaceholderText(QStringLiteral("for example ftp.example.org"));
    problem_->setStyleSheet(QStringLiteral("color: #b00000"));
    problem_->setWordWrap(true);
    problem_->hide();

    auto* range = new QGroupBox(QStringLiteral("Passive port range"), this);
    auto* rangeForm = new QFormLayout(range);
    rangeForm->addRow(QStringLiteral("M&inimum port:"), minPort_);
    rangeForm->addRow(QStringLiteral("Ma&ximum port:"), maxPort_);

    auto* address = new QGroupBox(QStringLiteral("Address announced in PASV replies"), this);
    auto* local = new QRadioButton(QStringLiteral("&Local address of the connection"), address);
    auto* fixed = new QRadioButton(QStringLiteral("&Fixed IP address:"), address);
    auto* dynamic =
        new QRadioButton(QStringLiteral("&Dynamic IP, resolved from host name:"), address);
    // The ids 0, 1 and 2 are the stored PassiveType values; passiveType and setPassiveType convert
    // through them.
    type_->addButton(local, 0);
    type_->addButton(fixed, 1);
    type_->addButton(dynamic, 2);
    auto* grid = new QGridLayout(address);
    grid->addWidget(local, 0, 0, 1, 2);
    grid->addWidget(fixed, 1, 0);
    grid->addWidget(fixedIp_, 1, 1);
    grid->addWidget(dynamic, 2, 0);
    grid->addWidget(dynamicIp_, 2, 1);
    auto* intervalLabel = new QLabel(QStringLiteral("Resolve the host name e&very:"), address);
    intervalLabel->setBuddy(interval_);
    grid->addWidget(intervalLabel, 3, 0);
    grid->addWidget(interval_, 3, 1, Qt::AlignLeft);
    grid->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(range);
    layout->addWidget(address);
    layout->addWidget(problem_);
    layout->addStretch(1);

    // idClicked comes only from user clicks; setPassiveType checks a button in code and so calls
    // updateEnabled itself.
    connect(type_, &QButtonGroup::idClicked, this, &PasvModePage::updateEnabled);
    // Editing a checked field hides the last refusal, so an old message does not stay next to
    // corrected input.
    for (QSpinBox* box : {minPort_, maxPort_}) {
        connect(box, &QSpinBox::valueChanged, problem_, &QLabel::hide);
    }
    connect(fixedIp_, &QLineEdit::textEdited, problem_, &QLabel::hide);
    connect(dynamicIp_, &QLineEdit::textEdited, problem_, &QLabel::hide);
}

int PasvModePage::passiveType() const {
    // checkedId is -1 while no button is checked, as before the first load; that counts as type 0,
    // the connection's own address.
    return type_->checkedId() < 0 ? 0 : type_->checkedId();
}

void PasvModePage::setPassiveType(int type) {
    // Any value other than 0 and 1 means the resolved host name.
    const int id = type == 0 || type == 1 ? type : 2;
    type_->button(id)->setChecked(true);
    // Needed here because setChecked does not emit idClicked, so the slot connected in the
    // constructor would not run.
    updateEnabled();
}

void PasvModePage::updateEnabled() {
    fixedIp_->setEnabled(passiveType() == 1);
    dynamicIp_->setEnabled(passiveType() == 2);
    interval_->setEnabled(passiveType() == 2);
}

QString PasvModePage::problemText() const {
    return problem_->isHidden() ? QString() : problem_->text();
}

void PasvModePage::load() {
    minPort_->setValue(host_.number(SettingKey::MinPassivePort));
    maxPort_->setValue(host_.number(SettingKey::MaxPassivePort));
    setPassiveType(host_.number(SettingKey::PassiveType));
    fixedIp_->setText(QString::fromStdString(host_.text(SettingKey::FixedIp)));
    dynamicIp_->setText(QString::fromStdString(host_.text(SettingKey::DynamicIp)));
    interval_->setValue(host_.number(SettingKey::PasvIpInterval));
    problem_->hide();
}

// Shared by every failing check: shows the text, moves focus to the field at fault and returns
// false, so validate can return its result directly.
bool PasvModePage::refuse(QWidget* field, const QString& text) {
    problem_->setText(text);
    problem_->show();
    field->setFocus();
    return false;
}

bool PasvModePage::validate() {
    // Equal ports pass, giving a range of one port, for example 50000..50000.
    if (minPort_->value() > maxPort_->value()) {
        return refuse(minPort_,
                      QStringLiteral("The minimum passive port (%1) is above the maximum (%2).")
                          .arg(minPort_->value())
                          .arg(maxPort_->value()));
    }
    if (passiveType() == 1) {
        const QHostAddress address(fixedIp_->text().trimmed());
        if (address.protocol() != QHostAddress::IPv4Protocol) {
            return refuse(fixedIp_, QStringLiteral("Please enter the fixed address as an IPv4 "
                                                   "address in dotted form, e.g. 203.0.113.7."));
        }
    }
    // The host name is only checked for being non-empty, not resolved. Only the chosen type's
    // field is checked, so text left in a disabled field never blocks the dialog.
    if (passiveType() == 2 && dynamicIp_->text().trimmed().isEmpty()) {
        return refuse(dynamicIp_, QStringLiteral("Please enter the host name to resolve."));
    }
    problem_->hide();
    return true;
}

void PasvModePage::apply() {
    // The values are read into locals first, so the closure captures plain copies and does not
    // read widgets when it runs.
    const int minPort = minPort_->value();
    const int maxPort = maxPort_->value();
    const int type = passiveType();
    const std::string fixedIp = fixedIp_->text().trimmed().toStdString();
    const std::string dynamicIp = dynamicIp_->text().trimmed().toStdString();
    const int interval = interval_->value();
    host_.post([=](ServerController& c) {
        SettingsStore& settings = c.settings();
        settings.setNumber(SettingKey::MinPassivePort, minPort);
        settings.setNumber(SettingKey::MaxPassivePort, maxPort);
        settings.setNumber(SettingKey::PassiveType, type);
        settings.setText(SettingKey::FixedIp, fixedIp);
        settings.setText(SettingKey::DynamicIp, dynamicIp);
        settings.setNumber(SettingKey::PasvIpInterval, interval);
        // Called after all six settings are stored, so the restarted timer works from the new host
        // name and interval.
        c.restartPassiveTimer();
    });
}

void PasvModePage::resetToDefault() {
    minPort_->setValue(SettingsStore::defaultNumber(SettingKey::MinPassivePort));
    maxPort_->setValue(SettingsStore::defaultNumber(SettingKey::MaxPassivePort));
    // Goes through setPassiveType so a default outside 0..2 maps to the host-name button and the
    // field enabling follows it.
    setPassiveType(SettingsStore::defaultNumber(SettingKey::PassiveType));
    fixedIp_->setText(QString::fromStdString(host_.settings().defaultText(SettingKey::FixedIp)));
    dynamicIp_->setText(
        QString::fromStdString(host_.settings().defaultText(SettingKey::DynamicIp)));
    interval_->setValue(SettingsStore::defaultNumber(SettingKey::PasvIpInterval));
    problem_->hide();
}

} // namespace tarvik
