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
// and applies every page.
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
    // The log options were stored: the screen log takes the new colours and line limit.
    void logOptionsChanged();

private:
    ConsoleController& host_;
    QTreeWidget* tree_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    std::vector<OptionsPage*> pages_;
};

} // namespace tarvik
