#include "console/SslCertificatePage.h"

namespace tarvik {

SslCertificatePage::SslCertificatePage(ConsoleController& host, QWidget* parent)
    : OptionsPage(host, parent) {}

void SslCertificatePage::load() {}

bool SslCertificatePage::validate() {
    return true;
}

void SslCertificatePage::apply() {}

void SslCertificatePage::resetToDefault() {}

} // namespace tarvik
