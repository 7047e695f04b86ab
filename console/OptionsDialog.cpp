/*
 * Lays out the options pages as a tree of titles beside a stack. Both are built in the same order,
 * so a tree row's index is its page's stack index. OK first validates every page and applies them
 * only if all pass. It then waits for an empty step on the controller thread, which runs after the
 * pages' posted work, before it closes. A page that emits applyFailed during that round keeps the
 * dialog open on that page.
 */
#include "console/OptionsDialog.h"

#include "console/BannedFilesPage.h"
#include "console/ConsoleController.h"
#include "console/DirectoryCachePage.h"
#include "console/GeneralPage.h"
#include "console/IpAccessPage.h"
#include "console/LogOptionsPage.h"
#include "console/LoginProtectionPage.h"
#include "console/MessagePage.h"
#include "console/PasvModePage.h"
#include "console/SoundEffectsPage.h"
#include "console/SslCertificatePage.h"
#include "console/TaskSchedulePage.h"
#include "console/TipWindowPage.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tarvik {

OptionsDialog::OptionsDialog(ConsoleController& host, QWidget* parent)
    : QDialog(parent), host_(host) {
    setWindowTitle(QStringLiteral("Option"));
    tree_ = new QTreeWidget(this);
    tree_->setHeaderHidden(true);
    tree_->setRootIsDecorated(false);
    stack_ = new QStackedWidget(this);
    pages_ = {new GeneralPage(host, stack_),        new MessagePage(host, stack_),
              new TipWindowPage(host, stack_),      new SoundEffectsPage(host, stack_),
              new DirectoryCachePage(host, stack_), new TaskSchedulePage(host, stack_),
              new IpAccessPage(host, stack_),       new BannedFilesPage(host, stack_),
              new PasvModePage(host, stack_),       new SslCertificatePage(host, stack_),
              new LogOptionsPage(host, stack_),     new LoginProtectionPage(host, stack_)};
    for (OptionsPage* page : pages_) {
        // Only the first failure of a round is kept, so the dialog shows the first page that
        // reported one.
        connect(page, &OptionsPage::applyFailed, this, [this, page] {
            if (failedPage_ == nullptr) {
                failedPage_ = page;
            }
        });
        stack_->addWidget(page);
        new QTreeWidgetItem(tree_, QStringList{page->title()});
        // Each page reads its current values once, when the dialog is built.
        page->load();
    }
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        // Works because the tree items and the stack widgets were added in the same order.
        stack_->setCurrentIndex(tree_->indexOfTopLevelItem(item));
    });
    tree_->setCurrentItem(tree_->topLevelItem(0));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    auto* reset =
        buttons->addButton(QStringLiteral("&Reset to Default"), QDialogButtonBox::ResetRole);
    connect(reset, &QPushButton::clicked, this, [this] {
        if (OptionsPage* page = currentPage()) {
            // Resets only the page on show; nothing is stored until OK.
            page->resetToDefault();
        }
    });
    okButton_ = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &OptionsDialog::applyPages);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* body = new QHBoxLayout;
    body->addWidget(tree_, 0);
    body->addWidget(stack_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(body);
    layout->addWidget(buttons);
    // Sized to fit the text "SSL Certificate" plus 48 pixels.
    tree_->setFixedWidth(tree_->fontMetrics().horizontalAdvance(QStringLiteral("SSL Certificate")) +
                         48);
    resize(sizeHint().expandedTo(QSize(720, 520)));
}

void OptionsDialog::applyPages() {
    for (OptionsPage* page : pages_) {
        // Validation stops at the first invalid page and shows it; no page is applied then, so a
        // refused OK stores nothing.
        if (!page->validate()) {
            showPage(page->title());
            return;
        }
    }
    // Cleared before applying so that a failure from an earlier OK does not keep the dialog open
    // this time.
    failedPage_ = nullptr;
    for (OptionsPage* page : pages_) {
        page->apply();
    }
    // The pages' work runs on the controller thread in the order it was posted; once this
    // empty step has run there, every page has stored its values and reported any failure.
    okButton_->setEnabled(false);
    host_.callThen([](ServerController&) {}, this,
                   [this] {
                       okButton_->setEnabled(true);
                       emit logOptionsChanged();
                       if (failedPage_ != nullptr) {
                           // The page says what went wrong at its field; the dialog stays open for
                           // it.
                           showPage(failedPage_->title());
                           return;
                       }
                       accept();
                   });
}

bool OptionsDialog::showPage(const QString& title) {
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        if (tree_->topLevelItem(i)->text(0) == title) {
            tree_->setCurrentItem(tree_->topLevelItem(i));
            return true;
        }
    }
    return false;
}

OptionsPage* OptionsDialog::currentPage() const {
    const int index = stack_->currentIndex();
    // An empty stack has index -1, which gives null.
    return index >= 0 ? pages_[static_cast<std::size_t>(index)] : nullptr;
}

} // namespace tarvik
