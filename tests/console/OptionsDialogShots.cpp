/*
 * Saves a screenshot of each Options dialog page, named options- plus the page title in lower case
 * with spaces turned to hyphens (for example "Tip Window" gives options-tip-window), then closes
 * the dialog without applying anything.
 */
#include "console/OptionsDialog.h"
#include "console/OptionsPage.h"
#include "tests/console/DialogScreenshots.h"

#include <QMessageBox>

namespace tarvik {

void shootOptionsDialog(ConsoleController& host, QWidget* parent, const SaveShot& save) {
    OptionsDialog dialog(host, parent);
    dialog.show();
    for (OptionsPage* page : dialog.pages()) {
        dialog.showPage(page->title());
        // The page must be shown before save so the picture holds that page, not the one shown
        // before.
        save(&dialog, QStringLiteral("options-") +
                          page->title().toLower().replace(QLatin1Char(' '), QLatin1Char('-')));
    }
    // Closed without OK: nothing is stored or installed.
    dialog.reject();
}

} // namespace tarvik
