#pragma once

#include <QDialog>

namespace tarvik {

class ConsoleController;

// "User Accounts": the account list copied from the server, edited on eight pages, and handed
// back as a whole when accepted.
class AccountDialog : public QDialog {
    Q_OBJECT
public:
    AccountDialog(ConsoleController& host, QWidget* parent);

private:
    ConsoleController& host_;
};

} // namespace tarvik
