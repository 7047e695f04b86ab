#pragma once

#include <QWizard>

namespace tarvik {

class ConsoleController;

// The account wizard: name and password, home folder with its permissions, limits; the account
// is added with addOrReplaceAccount, and the last page offers to start the server.
class AccountWizard : public QWizard {
    Q_OBJECT
public:
    AccountWizard(ConsoleController& host, QWidget* parent);

signals:
    // The administrator asked on the last page for the server to go on-line.
    void startServerRequested();

private:
    ConsoleController& host_;
};

} // namespace tarvik
