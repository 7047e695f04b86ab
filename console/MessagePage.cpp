/*
 * Builds one line edit per entry of kFields, in table order, and keeps each paired with its
 * setting key in fields_; validate relies on that order to find a field's label by the same index.
 * load and resetToDefault fill the edits from the host's current or default texts. validate
 * refuses any text that contains CR or LF and explains why in the red message label. apply copies
 * every text and posts the writes to the controller. The label stays hidden except while a
 * validation error is shown.
 */
#include "console/MessagePage.h"

#include "config/SettingsStore.h"
#include "console/ConsoleController.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace tarvik {

namespace {

// Pairs a setting key with its form label; the & marks the mnemonic letter, and the label ends
// with a colon that validate strips.
struct MessageField {
    SettingKey key;
    const char* label;
};

constexpr MessageField kFields[] = {
    {SettingKey::WelcomeMessage, "&Welcome message:"},
    {SettingKey::ByeMessage, "&Goodbye message:"},
    {SettingKey::ServerClosedMessage, "Server &closed message:"},
    {SettingKey::UserLimitMessage, "&User limit message:"},
    {SettingKey::IpBannedMessage, "&IP banned message:"},
};

} // namespace

MessagePage::MessagePage(ConsoleController& host, QWidget* parent) : OptionsPage(host, parent) {
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    for (const MessageField& each : kFields) {
        auto* edit = new QLineEdit(this);
        edit->setMinimumWidth(320);
        auto* label = new QLabel(QString::fromUtf8(each.label), this);
        // The buddy lets the label's mnemonic move focus into this edit.
        label->setBuddy(edit);
        form->addRow(label, edit);
        fields_.push_back({each.key, edit});
    }
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("message"));
    message_->setWordWrap(true);
    message_->setStyleSheet(QStringLiteral("color: #b00000;"));
    message_->hide();
    auto* note = new QLabel(QStringLiteral("The welcome text is sent when a client connects, the "
                                           "goodbye text when it quits, and the other three when "
                                           "a connection is refused. Each is sent as one line."),
                            this);
    note->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(message_);
    layout->addWidget(note);
    layout->addStretch(1);
}

// Lists the keys straight from kFields, so they match the page's fields in order and count.
std::vector<SettingKey> MessagePage::settingKeys() const {
    std::vector<SettingKey> keys;
    for (const MessageField& each : kFields) {
        keys.push_back(each.key);
    }
    return keys;
}

QLineEdit* MessagePage::field(SettingKey key) const {
    for (const Field& each : fields_) {
        if (each.key == key) {
            return each.edit;
        }
    }
    return nullptr;
}

QString MessagePage::message() const {
    return message_->isHidden() ? QString() : message_->text();
}

void MessagePage::load() {
    for (const Field& each : fields_) {
        each.edit->setText(QString::fromStdString(host_.text(each.key)));
        // setText leaves the cursor at the end; moving it to 0 shows the start of a text that is
        // longer than the edit.
        each.edit->setCursorPosition(0);
    }
    message_->hide();
}

bool MessagePage::validate() {
    // The index i serves fields_ and kFields alike, which holds because the constructor appended
    // one field per kFields entry, in order. Only the first field with a line break is reported
    // and focused.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        const QString text = fields_[i].edit->text();
        if (text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'))) {
            // For example "Server &closed message:" becomes "Server closed message" here, and the
            // text says "server closed message".
            QString name = QString::fromUtf8(kFields[i].label).remove(QLatin1Char('&'));
            name.chop(1); // the colon
            message_->setText(QStringLiteral("The %1 cannot contain line breaks: it is sent as "
                                             "one reply line.")
                                  .arg(name.toLower()));
            message_->show();
            fields_[i].edit->setFocus();
            return false;
        }
    }
    message_->hide();
    return true;
}

void MessagePage::apply() {
    std::vector<std::pair<SettingKey, std::string>> values;
    for (const Field& each : fields_) {
        // The texts are copied here on the GUI thread; the lambda captures the vector by value, so
        // the posted work reads no widget.
        values.emplace_back(each.key, each.edit->text().toStdString());
    }
    host_.post([values](ServerController& c) {
        for (const auto& [key, text] : values) {
            c.settings().setText(key, text);
        }
    });
}

void MessagePage::resetToDefault() {
    // The default texts need a store (some are built from the program folder); the running
    // one answers from memory without writing anything.
    for (const Field& each : fields_) {
        each.edit->setText(QString::fromStdString(host_.settings().defaultText(each.key)));
        each.edit->setCursorPosition(0);
    }
    message_->hide();
}

} // namespace tarvik
