/*
 * Shows the server's task list on an options page and edits a local copy of it. load() fetches the
 * tasks from the controller into both tasks_ and loaded_. Add, Edit, Remove and double-click
 * change only tasks_, through one editor dialog at a time, and each change rebuilds the tree with
 * refill(). apply() sends the list only when it differs from what was last loaded or applied, and
 * reports a failed save through applyFailed.
 */
#include "console/TaskSchedulePage.h"

#include "console/ConsoleController.h"
#include "console/TaskEditorDialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tarvik {

TaskSchedulePage::TaskSchedulePage(ConsoleController& host, QWidget* parent)
    : OptionsPage(host, parent), list_(new QTreeWidget(this)),
      edit_(new QPushButton(QStringLiteral("&Edit..."), this)),
      remove_(new QPushButton(QStringLiteral("Re&move"), this)) {
    list_->setRootIsDecorated(false);
    list_->setHeaderLabels(
        {QStringLiteral("Date"), QStringLiteral("Time"), QStringLiteral("Action")});
    list_->setColumnWidth(0, 110);
    list_->setColumnWidth(1, 80);
    auto* label = new QLabel(QStringLiteral("&Scheduled tasks (checked once a second):"), this);
    label->setBuddy(list_);
    auto* add = new QPushButton(QStringLiteral("A&dd..."), this);
    connect(add, &QPushButton::clicked, this, &TaskSchedulePage::addTask);
    connect(edit_, &QPushButton::clicked, this, &TaskSchedulePage::editTask);
    connect(remove_, &QPushButton::clicked, this, &TaskSchedulePage::removeTask);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, &TaskSchedulePage::editTask);
    connect(list_, &QTreeWidget::currentItemChanged, this, &TaskSchedulePage::updateButtons);

    auto* buttons = new QVBoxLayout;
    buttons->addWidget(add);
    buttons->addWidget(edit_);
    buttons->addWidget(remove_);
    buttons->addStretch(1);
    auto* body = new QHBoxLayout;
    body->addWidget(list_, 1);
    body->addLayout(buttons);
    auto* note = new QLabel(QStringLiteral("A task runs when the server program is running at "
                                           "its second; a missed second is not caught up."),
                            this);
    note->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addLayout(body, 1);
    layout->addWidget(note);
    // Nothing is selected yet, so Edit and Remove start disabled.
    updateButtons();
}

void TaskSchedulePage::load() {
    // get() waits for the controller's copy of the tasks before the page fills its list.
    loaded_ = host_.call([](ServerController& c) { return c.tasks().copyTasks(); }).get();
    tasks_ = loaded_;
    // Select the first task, or none when the list is empty.
    refill(tasks_.empty() ? -1 : 0);
}

bool TaskSchedulePage::validate() {
    // Every task was checked in the editor.
    return true;
}

void TaskSchedulePage::apply() {
    // An unchanged list sends nothing to the controller.
    if (tasks_ == loaded_) {
        return;
    }
    // loaded_ is updated before the result arrives. The lambda takes its own copy of tasks_, so
    // later edits on the page do not change what is sent.
    loaded_ = tasks_;
    host_.callThen([tasks = tasks_](ServerController& c) { return c.replaceTasks(tasks); }, this,
                   [this](bool saved) {
                       if (!saved) {
                           emit applyFailed(QStringLiteral(
                               "The tasks are in force, but the task file could not be "
                               "written: they will be lost when the program ends."));
                       }
                   });
}

void TaskSchedulePage::resetToDefault() {
    // The page has no fields of its own; the task list is not a setting and stays.
}

void TaskSchedulePage::refill(int selectRow) {
    list_->clear();
    for (const CDateTimeAction& task : tasks_) {
        new QTreeWidgetItem(list_, {QString::fromStdString(task.dateRule),
                                    QString::fromStdString(task.timeOfDay),
                                    QString::fromStdString(task.action)});
    }
    // A row of -1 or past the end leaves no current item, and updateButtons then disables Edit and
    // Remove.
    if (selectRow >= 0 && selectRow < list_->topLevelItemCount()) {
        list_->setCurrentItem(list_->topLevelItem(selectRow));
    }
    updateButtons();
}

void TaskSchedulePage::updateButtons() {
    const bool selected = list_->currentItem() != nullptr;
    edit_->setEnabled(selected);
    remove_->setEnabled(selected);
}

void TaskSchedulePage::addTask() {
    openEditor(-1);
}

void TaskSchedulePage::editTask() {
    if (QTreeWidgetItem* item = list_->currentItem()) {
        openEditor(list_->indexOfTopLevelItem(item));
    }
}

void TaskSchedulePage::removeTask() {
    QTreeWidgetItem* item = list_->currentItem();
    if (!item) {
        return;
    }
    const int row = list_->indexOfTopLevelItem(item);
    tasks_.erase(tasks_.begin() + row);
    // Keeps the selection at the same position, or on the new last task. Removing row 2 of three
    // leaves two tasks and selects row 1; removing the only task gives -1 and no selection.
    refill(std::min(row, static_cast<int>(tasks_.size()) - 1));
}

void TaskSchedulePage::openEditor(int row) {
    // A second request brings the open editor to the front. editor_ is a QPointer, so it becomes
    // null once the dialog deletes itself on close.
    if (editor_) {
        editor_->raise();
        return;
    }
    const bool adding = row < 0;
    editor_ = new TaskEditorDialog(
        adding ? QStringLiteral("Add Task") : QStringLiteral("Edit Task"), this);
    editor_->setAttribute(Qt::WA_DeleteOnClose);
    if (!adding) {
        editor_->setTask(tasks_[static_cast<std::size_t>(row)]);
    }
    // Runs after the editor's own accept() has checked the day. A negative row, or one no longer
    // inside tasks_, appends the task and selects it; otherwise that row is replaced in place.
    connect(editor_, &QDialog::accepted, this, [this, row] {
        const CDateTimeAction task = editor_->task();
        int selected = row;
        if (row < 0 || row >= static_cast<int>(tasks_.size())) {
            tasks_.push_back(task);
            selected = static_cast<int>(tasks_.size()) - 1;
        } else {
            tasks_[static_cast<std::size_t>(row)] = task;
        }
        refill(selected);
    });
    editor_->setWindowModality(Qt::WindowModal);
    // open() returns at once. The result arrives only through the accepted connection above, and a
    // cancelled editor changes nothing.
    editor_->open();
}

} // namespace tarvik
