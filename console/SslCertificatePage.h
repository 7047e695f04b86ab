#pragma once

#include "console/OptionsPage.h"

namespace tarvik {

// The "SSL Certificate" page of the options dialog.
class SslCertificatePage : public OptionsPage {
    Q_OBJECT
public:
    SslCertificatePage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("SSL Certificate"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;
};

} // namespace tarvik
