/*
 * Edits one scheduled task in a dialog with an editable day field, a drop-down calendar, a time
 * field and an action list. setTask fills the fields and keeps a copy of the task. accept() turns
 * the typed day into a stored rule through dateRuleFor. If that fails, it shows the reason under
 * the day field and keeps the dialog open; otherwise it writes the day, time and action texts into
 * the copy, which task() returns. Dates and times are stored as hyphen-joined numbers without
 * leading zeros.
 */
#include "console/TaskEditorDialog.h"

#include "config/TaskSchedule.h"

#include <QCalendarWidget>
#include <QComboBox>
#include <QDate>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QTime>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <algorithm>

namespace tarvik {

namespace {

// "Everyday" and the weekday names in their stored spelling; dateRuleFor matches typed text
// against them case-insensitively.
const QStringList kDayRules = {QStringLiteral("Everyday"),  QStringLiteral("Sunday"),
                               QStringLiteral("Monday"),    QStringLiteral("Tuesday"),
                               QStringLiteral("Wednesday"), QStringLiteral("Thursday"),
                               QStringLiteral("Friday"),    QStringLiteral("Saturday")};

// The actions offered; setTask appends any other action text it meets.
const QStringList kActions = {QStringLiteral("Online"),       QStringLiteral("Offline"),
                              QStringLiteral("Open Server"),  QStringLiteral("Close Server"),
                              QStringLiteral("Offline+Exit"), QStringLiteral("Log Off"),
                              QStringLiteral("Reboot"),       QStringLiteral("Shutdown")};

// Plain int arguments give no padding, so 7 May 2004 becomes "2004-5-7" and 13:05:00 becomes
// "13-5-0" in timeText.
QString dateText(const QDate& date) {
    return QStringLiteral("%1-%2-%3").arg(date.year()).arg(date.month()).arg(date.day());
}

QString timeText(const QTime& time) {
    return QStringLiteral("%1-%2-%3").arg(time.hour()).arg(time.minute()).arg(time.second());
}

} // namespace

TaskEditorDialog::TaskEditorDialog(const QString& title, QWidget* parent)
    : QDialog(parent), date_(new QComboBox(this)), pick_(new QToolButton(this)),
      calendar_(new QCalendarWidget), time_(new QTimeEdit(this)), action_(new QComboBox(this)),
      problem_(new QLabel(this)) {
    setWindowTitle(title);
    date_->setEditable(true);
    // NoInsert keeps typed dates from being added as list items, so a typed date lives only in the
    // edit text.
    date_->setInsertPolicy(QComboBox::NoInsert);
    date_->addItems(kDayRules);
    date_->setToolTip(QStringLiteral("Everyday, a weekday, or a date written year-month-day"));

    // The action owns the calendar. The calendar drops down from the button beside the day field
    // and writes the picked date.
    auto* menu = new QMenu(pick_);
    auto* holder = new QWidgetAction(menu);
    holder->setDefaultWidget(calendar_);
    menu->addAction(holder);
    pick_->setText(QStringLiteral("&Calendar..."));
    pick_->setMenu(menu);
    pick_->setPopupMode(QToolButton::InstantPopup);
    // A click writes the date in stored form, hides any shown problem and closes the popup.
    connect(calendar_, &QCalendarWidget::clicked, this, [this, menu](const QDate& date) {
        date_->setEditText(dateText(date));
        problem_->hide();
        menu->close();
    });
    calendar_->setSelectedDate(QDate::currentDate());

    time_->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    time_->setTime(QTime(0, 0, 0));
    action_->addItems(kActions);
    problem_->setStyleSheet(QStringLiteral("color: #b00000"));
    problem_->setWordWrap(true);
    problem_->hide();
    // Any edit of the day text hides a shown problem, so the message stays only until the user
    // starts changing the day.
    connect(date_, &QComboBox::editTextChanged, problem_, &QLabel::hide);

    auto* dateRow = new QHBoxLayout;
    dateRow->addWidget(date_, 1);
    dateRow->addWidget(pick_);
    auto* form = new QFormLayout;
    auto* dateLabel = new QLabel(QStringLiteral("&Date:"), this);
    dateLabel->setBuddy(date_);
    form->addRow(dateLabel, dateRow);
    form->addRow(QString(), problem_);
    form->addRow(QStringLiteral("&Time:"), time_);
    form->addRow(QStringLiteral("&Action:"), action_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &TaskEditorDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addStretch(1);
    layout->addWidget(buttons);
    setMinimumWidth(340);
}

void TaskEditorDialog::setTask(const CDateTimeAction& task) {
    date_->setEditText(QString::fromStdString(task.dateRule));
    // "13-5-0" splits into three parts and gives QTime(13, 5, 0). Any other part count, or
    // out-of-range numbers such as "25-0-0", leaves an invalid time, and the field shows 00:00:00.
    const auto parts = QString::fromStdString(task.timeOfDay).split(QLatin1Char('-'));
    QTime time;
    if (parts.size() == 3) {
        time = QTime(parts[0].toInt(), parts[1].toInt(), parts[2].toInt());
    }
    time_->setTime(time.isValid() ? time : QTime(0, 0, 0));
    const int action = action_->findText(QString::fromStdString(task.action));
    if (action >= 0) {
        action_->setCurrentIndex(action);
    } else {
        // An action this program does not know stays as it was (it does nothing when due).
        action_->addItem(QString::fromStdString(task.action));
        action_->setCurrentIndex(action_->count() - 1);
    }
    // accept() writes into this copy, so anything in the task besides the three edited texts is
    // handed back unchanged.
    task_ = task;
}

QString TaskEditorDialog::problemText() const {
    // Empty while no problem is shown, even if the label still holds an earlier text.
    return problem_->isHidden() ? QString() : problem_->text();
}

TaskEditorDialog::DateRule TaskEditorDialog::dateRuleFor(const QString& typed) {
    const QString text = typed.trimmed();
    for (const QString& rule : kDayRules) {
        // " monday " is trimmed, matches, and yields "Monday", the list's own spelling.
        if (text.compare(rule, Qt::CaseInsensitive) == 0) {
            return {rule, {}};
        }
    }
    // Anchored pattern of one to four digits, then one or two, then one or two, joined by hyphens:
    // "2004-05-07" matches, "2004/5/7" does not.
    static const QRegularExpression datePattern(
        QStringLiteral("^(\\d{1,4})-(\\d{1,2})-(\\d{1,2})$"));
    const QRegularExpressionMatch match = datePattern.match(text);
    if (!match.hasMatch()) {
        return {{},
                QStringLiteral("Please choose Everyday or a weekday, or enter a date as "
                               "year-month-day (for example 2004-5-7).")};
    }
    // QDate rejects impossible days such as 2003-2-30.
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(),
                     match.captured(3).toInt());
    if (!date.isValid() || date.year() < 1) {
        return {{}, QStringLiteral("The date %1 does not exist.").arg(text)};
    }
    // Rebuilding the text drops leading zeros, so "2004-05-07" is stored as "2004-5-7". The result
    // must also pass isValidDateRule before it is used.
    const QString rule = dateText(date);
    if (!isValidDateRule(rule.toStdString())) {
        return {{}, QStringLiteral("The date %1 does not exist.").arg(text)};
    }
    return {rule, {}};
}

void TaskEditorDialog::accept() {
    const DateRule rule = dateRuleFor(date_->currentText());
    if (!rule.problem.isEmpty()) {
        problem_->setText(rule.problem);
        problem_->show();
        // Grows the dialog to fit the newly shown message, never shrinking it.
        resize(width(), std::max(height(), sizeHint().height()));
        date_->setFocus();
        date_->lineEdit()->selectAll();
        return;
    }
    problem_->hide();
    task_.dateRule = rule.text.toStdString();
    task_.timeOfDay = timeText(time_->time()).toStdString();
    task_.action = action_->currentText().toStdString();
    // Only reached with a usable rule, so accepted() is emitted only for a complete task.
    QDialog::accept();
}

} // namespace tarvik
