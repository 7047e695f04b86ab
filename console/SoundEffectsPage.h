#pragma once

#include "config/SettingKey.h"
#include "console/OptionsPage.h"

#include <vector>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace tarvik {

class SoundPlayer;

// The "Sound Effects" page of the options dialog: whether sounds play, and the three sound
// files, each with a button that plays it.
class SoundEffectsPage : public OptionsPage {
    Q_OBJECT
public:
    SoundEffectsPage(ConsoleController& host, QWidget* parent);
    ~SoundEffectsPage() override;
    QString title() const override { return QStringLiteral("Sound Effects"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
    std::vector<SettingKey> settingKeys() const override {
        return {SettingKey::PlaySound, SettingKey::OnlineSound, SettingKey::ConnectedSound,
                SettingKey::ErrorSound};
    }

    // Replaces the player of the play buttons (the page keeps its own until then).
    void setSoundPlayer(SoundPlayer* player) { player_ = player; }
    QCheckBox* playSoundBox() const { return playSound_; }
    QLineEdit* field(SettingKey key) const;
    QPushButton* playButton(SettingKey key) const;

private:
    struct Sound {
        SettingKey key;
        QLineEdit* edit;
        QPushButton* play;
    };
    QCheckBox* playSound_;
    std::vector<Sound> sounds_;
    SoundPlayer* player_;
};

} // namespace tarvik
