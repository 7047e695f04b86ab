/*
 * Builds an account dialog, fills the first account with sample values on every tab through the
 * pages' own widgets, and hands each tab to the save callback under a fixed name. Two directory
 * entries are added through the directory editor, the second one read-only and shown under a
 * virtual name. That entry's editor is then reopened for one more screenshot. Warnings are
 * swallowed so no message box stops the run. Both dialogs are closed with reject, so none of the
 * sample values are kept.
 */
#include "console/AccountDialog.h"
#include "console/DirectoryDialog.h"
#include "console/MaskListEditor.h"
#include "tests/console/DialogScreenshots.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>

namespace tarvik {

void shootAccountDialog(ConsoleController& host, QWidget* parent, const SaveShot& save) {
    auto* dialog = new AccountDialog(host, parent);
    // The dialog deletes itself once the final reject closes it, so no owner has to free it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->warn = [](const QString&) {};
    dialog->open();
    dialog->selectAccount(0);

    // A realistic account: a home folder and a read-only virtual folder.
    GeneralAccountPage* general = dialog->generalPage();
    general->password()->setText("secret");
    const QString base = QDir::tempPath();
    // The first entry is the temp folder with full rights; the second maps the root folder under
    // the virtual name "pub" with read-only rights.
    const struct {
        QString path;
        QString virtualName;
        bool readOnly;
    } entries[] = {{base, {}, false}, {QDir::rootPath(), QStringLiteral("pub"), true}};
    for (const auto& entry : entries) {
        general->addDirectory();
        DirectoryDialog* editor = general->directoryDialog();
        editor->pathEdit()->setText(entry.path);
        if (!entry.virtualName.isEmpty()) {
            editor->visualDirectory()->setChecked(true);
            editor->virtualNameEdit()->setText(entry.virtualName);
        }
        if (entry.readOnly) {
            // In the R W D A M L K N check order this clears every check but read and list.
            for (int i : {1, 2, 3, 4, 6, 7}) {
                editor->flag(i)->setChecked(false);
            }
        }
        editor->accept();
    }
    general->changePassword()->setChecked(true);
    LimitAccountPage* limit = dialog->limitPage();
    limit->downloadSpeed()->setValue(200);
    limit->maxConnections()->setValue(3);
    limit->maxPerIp()->setValue(1);
    RatioAccountPage* ratio = dialog->ratioPage();
    ratio->enabled()->setChecked(true);
    ratio->downloads()->setText("3");
    ratio->mode(3)->click();
    ratio->credit()->setText("2048");
    QuotaAccountPage* quota = dialog->quotaPage();
    quota->enabled()->setChecked(true);
    quota->maxQuota()->setText("512000");
    dialog->informationPage()->field(2)->setText("Uppsala");
    dialog->ipAccessPage()->setEntries(
        {{"192.168.1.*", RefuseFlag::Allow}, {"*", RefuseFlag::Refuse}});
    dialog->bannedFilesPage()->setEntries(
        {{"*.exe", RefuseFlag::Refuse}, {"*.tmp", RefuseFlag::Refuse}});

    // Indexed by tab position: the loop names each tab's shot with the entry at its index.
    const char* names[8] = {"account-general",      "account-limit",     "account-ip-access",
                            "account-banned-files", "account-ratios",    "account-quota",
                            "account-information",  "account-statistics"};
    for (int i = 0; i < dialog->pages()->count(); ++i) {
        dialog->pages()->setCurrentIndex(i);
        save(dialog, QString::fromLatin1(names[i]));
    }

    dialog->pages()->setCurrentIndex(0);
    QTreeWidget* list = general->directoryList();
    // The second entry is the read-only one with the virtual name "pub".
    list->setCurrentItem(list->topLevelItem(1));
    general->editDirectory();
    save(general->directoryDialog(), QStringLiteral("account-directory"));
    general->directoryDialog()->reject();
    dialog->reject();
}

} // namespace tarvik
