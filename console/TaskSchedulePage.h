#pragma once

#include "config/CDateTimeAction.h"
#include "console/OptionsPage.h"
#include "console/TaskEditorDialog.h"

#include <QPointer>
#include <vector>

class QPushButton;
class QTreeWidget;

namespace tarvik {

// The "Task Schedule" page of the options dialog: the planned tasks in the order they are
// checked, with Add, Edit and Remove through the task editor. Applying replaces the running
// schedule and writes its data file.
class TaskSchedulePage : public OptionsPage {
    Q_OBJECT
public:
    TaskSchedulePage(ConsoleController& host, QWidget* parent);
    QString title() const override { return QStringLiteral("Task Schedule"); }
    void load() override;
    bool validate() override;
    void apply() override;
    void resetToDefault() override;

    QTreeWidget* list() const { return list_; }
    std::vector<CDateTimeAction> tasks() const { return tasks_; }
    // Open the editor (not modal) for a new task or the selected one; the list changes when
    // it is accepted. The editor open now, or null.
    void addTask();
    void editTask();
    void removeTask();
    TaskEditorDialog* editor() const { return editor_; }

private:
    void openEditor(int row);
    void refill(int selectRow);
    void updateButtons();

    QTreeWidget* list_;
    QPushButton* edit_;
    QPushButton* remove_;
    std::vector<CDateTimeAction> tasks_;
    std::vector<CDateTimeAction> loaded_;
    QPointer<TaskEditorDialog> editor_;
};

} // namespace tarvik
