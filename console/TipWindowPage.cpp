/*
 * Edits the tip-window settings: a check box and two multi-line tip texts. load() and
 * resetToDefault() fill the widgets, turning stored CR LF line ends into LF for editing. apply()
 * turns them back into CR LF and posts the three values to the controller's settings. The widgets
 * reach the settings only through apply().
 */
#include "console/TipWindowPage.h"

#include "config/SettingsStore.h"
#include "console/ConsoleController.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace tarvik {

namespace {

// The stored tip texts end their lines with CR LF; the editor works with LF.
QString forEditing(const std::string& stored) {
    // Only CR LF pairs are changed; a lone CR is left as it is.
    return QString::fromStdString(stored).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

std::string forStoring(const QPlainTextEdit* edit) {
    QString text = edit->toPlainText();
    // Every line end is made LF first and only then expanded to CR LF. "a\r\nb\rc" becomes
    // "a\nb\nc" and then "a\r\nb\r\nc"; doing the last step first would turn an existing CR LF
    // into CR CR LF.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return text.toStdString();
}

QPlainTextEdit* tipEdit(QWidget* parent) {
    auto* edit = new QPlainTextEdit(parent);
    edit->setTabChangesFocus(true);
    edit->setMinimumWidth(320);
    // Room for four lines of the widget's font plus 12 pixels.
    edit->setFixedHeight(edit->fontMetrics().lineSpacing() * 4 + 12);
    return edit;
}

} // namespace

TipWindowPage::TipWindowPage(ConsoleController& host, QWidget* parent) : OptionsPage(host, parent) {
    showTip_ = new QCheckBox(QStringLiteral("&Show the tip window"), this);
    onlineTip_ = tipEdit(this);
    connectedTip_ = tipEdit(this);
    auto* online = new QLabel(QStringLiteral("&On-line tip:"), this);
    online->setBuddy(onlineTip_);
    auto* connected = new QLabel(QStringLiteral("&Connected tip:"), this);
    connected->setBuddy(connectedTip_);
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addRow(online, onlineTip_);
    form->addRow(connected, connectedTip_);
    auto* note = new QLabel(QStringLiteral("The on-line tip is shown when the server goes on-line, "
                                           "the connected tip when a user logs in for the first "
                                           "time in a session. In both, %t stands for the time, "
                                           "%i for the address and %p for the port; in the "
                                           "connected tip, %u stands for the user name."),
                            this);
    note->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(showTip_);
    layout->addLayout(form);
    layout->addWidget(note);
    layout->addStretch(1);
}

void TipWindowPage::load() {
    // Any non-zero stored number counts as checked.
    showTip_->setChecked(host_.number(SettingKey::ShowTipWindow) != 0);
    onlineTip_->setPlainText(forEditing(host_.text(SettingKey::OnlineTip)));
    connectedTip_->setPlainText(forEditing(host_.text(SettingKey::ConnectedTip)));
}

bool TipWindowPage::validate() {
    return true;
}

void TipWindowPage::apply() {
    // The values are read from the widgets here and captured by value, so the posted function
    // works only with these copies.
    const int show = showTip_->isChecked() ? 1 : 0;
    const std::string online = forStoring(onlineTip_);
    const std::string connected = forStoring(connectedTip_);
    host_.post([=](ServerController& c) {
        c.settings().setNumber(SettingKey::ShowTipWindow, show);
        c.settings().setText(SettingKey::OnlineTip, online);
        c.settings().setText(SettingKey::ConnectedTip, connected);
    });
}

void TipWindowPage::resetToDefault() {
    // Only the widgets change; the defaults are stored when apply() runs.
    showTip_->setChecked(SettingsStore::defaultNumber(SettingKey::ShowTipWindow) != 0);
    onlineTip_->setPlainText(forEditing(host_.settings().defaultText(SettingKey::OnlineTip)));
    connectedTip_->setPlainText(forEditing(host_.settings().defaultText(SettingKey::ConnectedTip)));
}

} // namespace tarvik
