/*
 * Builds the Sound Effects options page from the kSounds table. Each of the three sound settings
 * gets a row with a label, a path field, a browse button and a play button, and one checkbox sets
 * whether sounds play. sounds_ keeps each row's key, field and play button, so field, playButton,
 * load, apply and resetToDefault can reach a row by its setting key. apply copies the checkbox and
 * the paths and posts a closure that stores them through the server controller; validate always
 * passes.
 */
#include "console/SoundEffectsPage.h"

#include "config/SettingsStore.h"
#include "console/ConsoleController.h"
#include "console/Notifications.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarvik {

namespace {

// Pairs a sound setting with its label text; the ampersand marks the shortcut key that focuses the
// label's buddy field.
struct SoundField {
    SettingKey key;
    const char* label;
};

// The rows of the page follow the order of this table.
constexpr SoundField kSounds[] = {
    {SettingKey::OnlineSound, "&On-line:"},
    {SettingKey::ConnectedSound, "&Connected:"},
    {SettingKey::ErrorSound, "&Error:"},
};

} // namespace

SoundEffectsPage::SoundEffectsPage(ConsoleController& host, QWidget* parent)
    : OptionsPage(host, parent), player_(new QtSoundPlayer(this)) {
    playSound_ = new QCheckBox(QStringLiteral("&Play sounds"), this);
    auto* grid = new QGridLayout;
    int row = 0;
    // Each lambda captures its own row's edit, so a row's buttons act on that row's field only.
    for (const SoundField& each : kSounds) {
        auto* edit = new QLineEdit(this);
        edit->setMinimumWidth(260);
        auto* label = new QLabel(QString::fromUtf8(each.label), this);
        label->setBuddy(edit);
        auto* browse = new QPushButton(QStringLiteral("..."), this);
        browse->setToolTip(QStringLiteral("Choose a sound file"));
        browse->setFixedWidth(browse->fontMetrics().horizontalAdvance(QStringLiteral("....")) + 16);
        auto* play = new QPushButton(QStringLiteral("Play"), this);
        play->setToolTip(QStringLiteral("Play this sound"));
        connect(play, &QPushButton::clicked, this, [this, edit] {
            // setSoundPlayer can replace player_ with any pointer, so a null player is skipped, as
            // is an empty path.
            if (player_ != nullptr && !edit->text().isEmpty()) {
                player_->play(edit->text());
            }
        });
        connect(browse, &QPushButton::clicked, this, [this, edit] {
            // The dialog opens in the folder of the current path. WA_DeleteOnClose and open() make
            // it non-blocking and let it delete itself; fileSelected writes the chosen path into
            // the field, and cancelling leaves the field unchanged.
            auto* dialog = new QFileDialog(this, QStringLiteral("Choose a sound file"),
                                           QFileInfo(edit->text()).absolutePath(),
                                           QStringLiteral("Sounds (*.wav);;All files (*)"));
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->setFileMode(QFileDialog::ExistingFile);
            connect(dialog, &QFileDialog::fileSelected, edit, &QLineEdit::setText);
            dialog->open();
        });
        grid->addWidget(label, row, 0);
        grid->addWidget(edit, row, 1);
        grid->addWidget(browse, row, 2);
        grid->addWidget(play, row, 3);
        ++row;
        // Kept in kSounds order, which load, apply and resetToDefault follow.
        sounds_.push_back({each.key, edit, play});
    }
    grid->setColumnStretch(1, 1);
    auto* note = new QLabel(QStringLiteral("The on-line sound plays when the server goes on-line, "
                                           "the connected sound when a user logs in for the first "
                                           "time in a session, and the error sound when the server "
                                           "cannot go on-line."),
                            this);
    note->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(playSound_);
    layout->addLayout(grid);
    layout->addWidget(note);
    layout->addStretch(1);
}

SoundEffectsPage::~SoundEffectsPage() = default;

QLineEdit* SoundEffectsPage::field(SettingKey key) const {
    for (const Sound& each : sounds_) {
        if (each.key == key) {
            return each.edit;
        }
    }
    return nullptr;
}

QPushButton* SoundEffectsPage::playButton(SettingKey key) const {
    for (const Sound& each : sounds_) {
        if (each.key == key) {
            return each.play;
        }
    }
    return nullptr;
}

void SoundEffectsPage::load() {
    // Any nonzero stored number ticks the box.
    playSound_->setChecked(host_.number(SettingKey::PlaySound) != 0);
    for (const Sound& each : sounds_) {
        each.edit->setText(QString::fromStdString(host_.text(each.key)));
    }
}

bool SoundEffectsPage::validate() {
    return true;
}

void SoundEffectsPage::apply() {
    const int play = playSound_->isChecked() ? 1 : 0;
    std::vector<std::pair<SettingKey, std::string>> files;
    for (const Sound& each : sounds_) {
        // Paths are stored as typed: they are not trimmed or checked for a file.
        files.emplace_back(each.key, each.edit->text().toStdString());
    }
    // The closure holds copies of the flag and the paths, so it does not depend on the widgets
    // when it runs.
    host_.post([play, files](ServerController& c) {
        c.settings().setNumber(SettingKey::PlaySound, play);
        for (const auto& [key, file] : files) {
            c.settings().setText(key, file);
        }
    });
}

void SoundEffectsPage::resetToDefault() {
    playSound_->setChecked(SettingsStore::defaultNumber(SettingKey::PlaySound) != 0);
    for (const Sound& each : sounds_) {
        each.edit->setText(QString::fromStdString(host_.settings().defaultText(each.key)));
    }
}

} // namespace tarvik
