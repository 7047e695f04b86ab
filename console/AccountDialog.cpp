#include "console/AccountDialog.h"

namespace tarvik {

AccountDialog::AccountDialog(ConsoleController& host, QWidget* parent)
    : QDialog(parent), host_(host) {
    setWindowTitle(QStringLiteral("User Accounts"));
}

} // namespace tarvik
