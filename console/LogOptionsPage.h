#pragma once

#include "config/SettingKey.h"
#include "console/OptionsPage.h"

#include <QColor>
#include <cstdint>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QPushButton;
class QSpinBox;

namespace tarvik {

// The "Log" page of the options dialog: the log file type, which kinds of lines go to the file
// and to the screen, the screen colours of each kind and the screen log's line limit.
class LogOptionsPage : public OptionsPage {
    Q_OBJECT
public:
    LogOptionsPage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Log"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
    std::vector<SettingKey> settingKeys() const override;

    // Stored colours are 0x00BBGGRR.
    static QColor fromStored(std::int32_t value);
    static std::int32_t toStored(const QColor& color);

    // Ids 0 (one file), 1 (one file per day) and 2 (no file) are the stored "Log Type" values.
    QButtonGroup* logTypeGroup() const { return logType_; }
    QCheckBox* switchBox(SettingKey key) const;
    QPushButton* colorButton(SettingKey key) const;
    QColor color(SettingKey key) const;
    QSpinBox* lineLimitBox() const { return lineLimit_; }

private:
    struct Switch {
        SettingKey key;
        QCheckBox* box;
    };
    struct Colour {
        SettingKey key;
        QPushButton* button;
        QColor color;
    };
    void setColor(Colour& colour, const QColor& color);
    void chooseColor(SettingKey key);
    Colour* findColour(SettingKey key);

    QButtonGroup* logType_;
    int storedLogType_ = 1;
    std::vector<Switch> switches_;
    std::vector<Colour> colours_;
    QSpinBox* lineLimit_;
};

} // namespace tarvik
