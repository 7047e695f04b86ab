#include "console/AccountWizard.h"

namespace tarvik {

AccountWizard::AccountWizard(ConsoleController& host, QWidget* parent)
    : QWizard(parent), host_(host) {
    setWindowTitle(QStringLiteral("Account Wizard"));
}

} // namespace tarvik
