#pragma once

#include "config/SettingKey.h"
#include "console/OptionsPage.h"

#include <vector>

class QLabel;
class QLineEdit;

namespace tarvik {

// The "Message" page of the options dialog: the welcome and goodbye texts and the three
// refusal texts. Each is sent as the text of one reply line, so line breaks are refused.
class MessagePage : public OptionsPage {
    Q_OBJECT
public:
    MessagePage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Message"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
    std::vector<SettingKey> settingKeys() const override;

    // The field of a message key (null for other keys).
    QLineEdit* field(SettingKey key) const;
    // The text said at the fields (empty while there is nothing to say).
    QString message() const;

private:
    struct Field {
        SettingKey key;
        QLineEdit* edit;
    };
    std::vector<Field> fields_;
    QLabel* message_;
};

} // namespace tarvik
