#pragma once

#include "config/CDateTimeAction.h"

#include <QDialog>
#include <QString>

class QCalendarWidget;
class QComboBox;
class QLabel;
class QTimeEdit;
class QToolButton;

namespace tarvik {

// One planned task: the day ("Everyday", a weekday or a date picked from the calendar or
// typed as year-month-day), the time of day and the action. OK writes the texts the task
// check compares with ("2004-5-7", "13-5-0", no leading zeros) and refuses a day that does
// not exist, saying so under the field.
class TaskEditorDialog : public QDialog {
    Q_OBJECT
public:
    TaskEditorDialog(const QString& title, QWidget* parent);

    void setTask(const CDateTimeAction& task);
    // The task as accepted (valid after accepted()).
    CDateTimeAction task() const { return task_; }

    QComboBox* dateField() const { return date_; }
    QCalendarWidget* calendar() const { return calendar_; }
    QTimeEdit* timeField() const { return time_; }
    QComboBox* actionField() const { return action_; }
    QString problemText() const;

    // The stored date rule for a typed text (weekday names and "Everyday" in their own
    // spelling, dates without leading zeros), or the reason it cannot be used.
    struct DateRule {
        QString text;
        QString problem;
    };
    static DateRule dateRuleFor(const QString& typed);

public slots:
    void accept() override;

private:
    QComboBox* date_;
    QToolButton* pick_;
    QCalendarWidget* calendar_;
    QTimeEdit* time_;
    QComboBox* action_;
    QLabel* problem_;
    CDateTimeAction task_;
};

} // namespace tarvik
