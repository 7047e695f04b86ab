#pragma once

#include "config/SettingKey.h"
#include "console/OptionsPage.h"

#include <QString>
#include <vector>

class QLabel;
class QLineEdit;

namespace tarvik {

// The "SSL Certificate" page of the options dialog: the subject of the server's self-signed
// certificate. The certificate is made at start-up, so a change takes effect at the next start.
class SslCertificatePage : public OptionsPage {
    Q_OBJECT
public:
    SslCertificatePage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("SSL Certificate"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
    std::vector<SettingKey> settingKeys() const override {
        return {SettingKey::Country,      SettingKey::State, SettingKey::City,
                SettingKey::Organization, SettingKey::Unit,  SettingKey::CommonName,
                SettingKey::Email};
    }

    // The field of a subject setting (Country, State, City, Organization, Unit, Common Name,
    // Email), or null.
    QLineEdit* field(SettingKey key) const;
    QString problemText() const;

private:
    struct Field {
        SettingKey key;
        QLineEdit* edit;
        QString loaded;            // the text as loaded (cut to the field's width)
        bool showsDefault = false; // reset and not edited since: the default is stored whole
    };
    std::vector<Field> fields_;
    QLabel* problem_;
};

} // namespace tarvik
