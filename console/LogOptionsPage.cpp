/*
 * Log options page. The constructor builds three log-type radio buttons, a grid with one row per
 * entry of kKinds and a screen-log line-limit box. Each row's two check boxes and two colour
 * buttons are recorded with their SettingKey in switches_ and colours_. load, apply and
 * resetToDefault walk those vectors, so a kind added to kKinds needs no other change. A colour is
 * held in Colour::color and shown on its button as a swatch plus hex text. apply gathers every
 * value and posts them to the server in one task.
 */
#include "console/LogOptionsPage.h"

#include "config/SettingsStore.h"
#include "console/ConsoleController.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace tarvik {

namespace {

// One kind of log line with its four settings.
struct KindRow {
    const char* name;
    SettingKey file;
    SettingKey screen;
    SettingKey text;
    SettingKey back;
};

// Row order is the grid's order and the order of settingKeys.
constexpr KindRow kKinds[] = {
    {"Client", SettingKey::FileLogClientMessage, SettingKey::ScreenLogClientMessage,
     SettingKey::ColorClientMessage, SettingKey::BackColorClientMessage},
    {"Server", SettingKey::FileLogServerMessage, SettingKey::ScreenLogServerMessage,
     SettingKey::ColorServerMessage, SettingKey::BackColorServerMessage},
    {"System", SettingKey::FileLogSystemMessage, SettingKey::ScreenLogSystemMessage,
     SettingKey::ColorSystemMessage, SettingKey::BackColorSystemMessage},
    {"Error", SettingKey::FileLogErrorMessage, SettingKey::ScreenLogErrorMessage,
     SettingKey::ColorErrorMessage, SettingKey::BackColorErrorMessage},
};

} // namespace

QColor LogOptionsPage::fromStored(std::int32_t value) {
    // Red is the low byte; e.g. 0x00336699 gives red 0x99, green 0x66, blue 0x33. The top byte is
    // ignored.
    const auto bits = static_cast<std::uint32_t>(value);
    return QColor(static_cast<int>(bits & 0xFF), static_cast<int>((bits >> 8) & 0xFF),
                  static_cast<int>((bits >> 16) & 0xFF));
}

std::int32_t LogOptionsPage::toStored(const QColor& color) {
    // Inverse of fromStored without alpha: QColor(255, 128, 0) gives 0x000080FF.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(color.red()) |
                                     (static_cast<std::uint32_t>(color.green()) << 8) |
                                     (static_cast<std::uint32_t>(color.blue()) << 16));
}

LogOptionsPage::LogOptionsPage(ConsoleController& host, QWidget* parent)
    : OptionsPage(host, parent) {
    auto* typeBox = new QGroupBox(QStringLiteral("Log file"), this);
    logType_ = new QButtonGroup(this);
    const char* typeLabels[] = {"One file (TarvikServer.log)",
                                "One file per day (named by the date, as 20040507.txt)",
                                "No log file"};
    auto* typeLayout = new QVBoxLayout(typeBox);
    // Button ids equal the stored "Log Type" values 0, 1 and 2.
    for (int value = 0; value < 3; ++value) {
        auto* button = new QRadioButton(QString::fromUtf8(typeLabels[value]));
        logType_->addButton(button, value);
        typeLayout->addWidget(button);
    }
    auto* typeNote = new QLabel(QStringLiteral("A new log file type takes effect at the next "
                                               "start."));
    typeNote->setWordWrap(true);
    typeLayout->addWidget(typeNote);

    auto* kindsBox = new QGroupBox(QStringLiteral("Messages"), this);
    auto* grid = new QGridLayout(kindsBox);
    const char* headers[] = {"", "Log to file", "Log to screen", "Text colour", "Background"};
    // Header order must match widget columns: tool tips reuse headers[column].
    for (int column = 0; column < 5; ++column) {
        grid->addWidget(new QLabel(QString::fromUtf8(headers[column])), 0, column, Qt::AlignCenter);
    }
    int row = 1;
    for (const KindRow& kind : kKinds) {
        grid->addWidget(new QLabel(QString::fromUtf8(kind.name)), row, 0);
        int column = 1;
        // column runs on through both loops: check boxes take columns 1 and 2, colour buttons 3
        // and 4.
        for (SettingKey key : {kind.file, kind.screen}) {
            auto* box = new QCheckBox;
            box->setToolTip(QStringLiteral("%1 messages: %2")
                                .arg(QString::fromUtf8(kind.name),
                                     QString::fromUtf8(headers[column]).toLower()));
            grid->addWidget(box, row, column++, Qt::AlignCenter);
            switches_.push_back({key, box});
        }
        for (SettingKey key : {kind.text, kind.back}) {
            auto* button = new QPushButton;
            button->setToolTip(QStringLiteral("%1 messages: %2")
                                   .arg(QString::fromUtf8(kind.name),
                                        QString::fromUtf8(headers[column]).toLower()));
            // The key is captured, not the entry, and the entry is looked up again on each click.
            connect(button, &QPushButton::clicked, this, [this, key] { chooseColor(key); });
            grid->addWidget(button, row, column++, Qt::AlignCenter);
            // The colour stays invalid until load or resetToDefault calls setColor.
            colours_.push_back({key, button, QColor()});
        }
        ++row;
    }

    lineLimit_ = new QSpinBox(this);
    // Stored values outside 1 to 1000000 are clamped by the spin box on load.
    lineLimit_->setRange(1, 1000000);
    auto* limitLabel = new QLabel(QStringLiteral("Screen log &lines:"), this);
    limitLabel->setBuddy(lineLimit_);
    auto* limitForm = new QFormLayout;
    limitForm->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    limitForm->addRow(limitLabel, lineLimit_);
    auto* limitNote = new QLabel(QStringLiteral("When the screen log holds more lines than this, "
                                                "it is emptied and starts again."),
                                 this);
    limitNote->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(typeBox);
    layout->addWidget(kindsBox);
    layout->addLayout(limitForm);
    layout->addWidget(limitNote);
    layout->addStretch(1);
}

std::vector<SettingKey> LogOptionsPage::settingKeys() const {
    std::vector<SettingKey> keys{SettingKey::LogType, SettingKey::ScreenLogMaxLine};
    for (const KindRow& kind : kKinds) {
        keys.insert(keys.end(), {kind.file, kind.screen, kind.text, kind.back});
    }
    return keys;
}

// Linear search; nullptr for a key that has no check box on this page.
QCheckBox* LogOptionsPage::switchBox(SettingKey key) const {
    for (const Switch& each : switches_) {
        if (each.key == key) {
            return each.box;
        }
    }
    return nullptr;
}

LogOptionsPage::Colour* LogOptionsPage::findColour(SettingKey key) {
    for (Colour& each : colours_) {
        if (each.key == key) {
            return &each;
        }
    }
    return nullptr;
}

QPushButton* LogOptionsPage::colorButton(SettingKey key) const {
    for (const Colour& each : colours_) {
        if (each.key == key) {
            return each.button;
        }
    }
    return nullptr;
}

QColor LogOptionsPage::color(SettingKey key) const {
    for (const Colour& each : colours_) {
        if (each.key == key) {
            return each.color;
        }
    }
    // An invalid QColor for a key without a colour button.
    return {};
}

void LogOptionsPage::setColor(Colour& colour, const QColor& color) {
    colour.color = color;
    // The swatch is two text lines wide by one high, e.g. 32×16 for a 16-pixel font.
    const int side = colour.button->fontMetrics().height();
    QPixmap swatch(side * 2, side);
    swatch.fill(color);
    colour.button->setIcon(QIcon(swatch));
    colour.button->setIconSize(swatch.size());
    colour.button->setText(color.name(QColor::HexRgb).toUpper());
}

void LogOptionsPage::chooseColor(SettingKey key) {
    Colour* colour = findColour(key);
    if (colour == nullptr) {
        return;
    }
    // open() keeps the dialog non-modal, and WA_DeleteOnClose frees it when it closes.
    auto* dialog = new QColorDialog(colour->color, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(colour->button->toolTip());
    connect(dialog, &QColorDialog::colorSelected, this, [this, key](const QColor& chosen) {
        // colorSelected only comes on acceptance; the entry is found again by key rather than
        // through a pointer held across the dialog.
        if (Colour* target = findColour(key); target && chosen.isValid()) {
            setColor(*target, chosen);
        }
    });
    dialog->open();
}

void LogOptionsPage::load() {
    // Kept for apply, which writes an unusual "no file" value back unchanged.
    storedLogType_ = host_.number(SettingKey::LogType);
    if (QAbstractButton* button = logType_->button(storedLogType_)) {
        button->setChecked(true);
    } else {
        // Every value other than 0 and 1 means no file.
        logType_->button(2)->setChecked(true);
    }
    for (const Switch& each : switches_) {
        each.box->setChecked(host_.number(each.key) != 0);
    }
    for (Colour& each : colours_) {
        setColor(each, fromStored(host_.number(each.key)));
    }
    lineLimit_->setValue(host_.number(SettingKey::ScreenLogMaxLine));
}

bool LogOptionsPage::validate() {
    return true;
}

void LogOptionsPage::apply() {
    std::vector<std::pair<SettingKey, std::int32_t>> values;
    // checkedId would be -1 with nothing checked, but load and resetToDefault always check one
    // button.
    const int type = logType_->checkedId();
    // A stored "no file" value other than 2 stays as it is while "No log file" stays chosen.
    values.emplace_back(SettingKey::LogType, type == 2 && storedLogType_ != 0 && storedLogType_ != 1
                                                 ? storedLogType_
                                                 : type);
    for (const Switch& each : switches_) {
        values.emplace_back(each.key, each.box->isChecked() ? 1 : 0);
    }
    for (const Colour& each : colours_) {
        values.emplace_back(each.key, toStored(each.color));
    }
    values.emplace_back(SettingKey::ScreenLogMaxLine, lineLimit_->value());
    // values is copied into the task; nothing waits for the server to store them.
    host_.post([values](ServerController& c) {
        for (const auto& [key, value] : values) {
            c.settings().setNumber(key, value);
        }
    });
}

void LogOptionsPage::resetToDefault() {
    // The default is used directly as a button id, so it has to be 0, 1 or 2.
    storedLogType_ = SettingsStore::defaultNumber(SettingKey::LogType);
    logType_->button(storedLogType_)->setChecked(true);
    for (const Switch& each : switches_) {
        each.box->setChecked(SettingsStore::defaultNumber(each.key) != 0);
    }
    for (Colour& each : colours_) {
        setColor(each, fromStored(SettingsStore::defaultNumber(each.key)));
    }
    lineLimit_->setValue(SettingsStore::defaultNumber(SettingKey::ScreenLogMaxLine));
}

} // namespace tarvik
