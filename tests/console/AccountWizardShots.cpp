/*
 * Walks the account wizard through each of its pages and saves a screenshot through the given
 * callback at each step: the name page plain and then anonymous, the home page before and after a
 * folder is typed, then the limits page and the finish page.
 */
#include "console/AccountWizard.h"
#include "tests/console/DialogScreenshots.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>

namespace tarvik {

void shootAccountWizard(ConsoleController& host, QWidget* parent, const SaveShot& save) {
    AccountWizard wizard(host, parent);
    wizard.show();
    save(&wizard, QStringLiteral("wizard-name"));
    wizard.anonymousBox()->setChecked(true);
    save(&wizard, QStringLiteral("wizard-name-anonymous"));
    wizard.next();
    wizard.next(); // no folder yet: the page says so
    save(&wizard, QStringLiteral("wizard-home-missing"));
    wizard.homeEdit()->setText(QDir::tempPath());
    save(&wizard, QStringLiteral("wizard-home"));
    wizard.next();
    save(&wizard, QStringLiteral("wizard-limits"));
    wizard.next();
    save(&wizard, QStringLiteral("wizard-finish"));
    // Closed without Finish: no account is added.
    wizard.reject();
}

} // namespace tarvik
