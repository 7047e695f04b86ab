#pragma once

#include <QDialog>
#include <vector>

class QPushButton;
class QStackedWidget;
class QTreeWidget;

namespace tarvik {

class ConsoleController;
class OptionsPage;

// "Option": a tree of pages, each with "&Reset to Default"; OK checks every page, then stores
// and applies every page. The dialog closes once the server has taken every page's values,
// unless a page reported that the server could not use one (it stays open on that page).
class OptionsDialog : public QDialog {
    Q_OBJECT
public:
    OptionsDialog(ConsoleController& host, QWidget* parent);

    const std::vector<OptionsPage*>& pages() const { return pages_; }
    QTreeWidget* tree() const { return tree_; }
    // Shows the page with this title; false when there is none.
    bool showPage(const QString& title);
    OptionsPage* currentPage() const;

signals:
    // The options were stored (also when a page failed and the dialog stays open): the screen
    // log takes the new colours and line limit.
    void logOptionsChanged();

private:
    void applyPages();

    ConsoleController& host_;
    QPushButton* okButton_ = nullptr;
    // The first page whose apply failed during the last OK.
    OptionsPage* failedPage_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    std::vector<OptionsPage*> pages_;
};

} // namespace tarvik
