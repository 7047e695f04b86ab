/*
 * Options page for the directory cache settings, which also shows the live cache contents. load()
 * fills the fields from the stored settings, and resetToDefault() fills them from the defaults.
 * validate() range-checks the two numbers, and apply() posts all three values to the controller
 * thread in one closure. While the page is shown, a one-second timer calls refresh(), which
 * fetches a cache snapshot through callThen and rebuilds the table. refreshing_ keeps requests
 * from overlapping.
 */
#include "console/DirectoryCachePage.h"

#include "console/ConsoleController.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tarvik {

namespace {

constexpr int kMaxCachedLimit = 999;     // three digits
constexpr int kTimeOutLimit = 9'999'999; // seven digits

} // namespace

DirectoryCachePage::DirectoryCachePage(ConsoleController& host, QWidget* parent)
    : OptionsPage(host, parent),
      enable_(new QCheckBox(QStringLiteral("&Enable directory cache"), this)),
      maxCached_(new QLineEdit(this)), timeOut_(new QLineEdit(this)), problem_(new QLabel(this)),
      table_(new QTreeWidget(this)), timer_(new QTimer(this)) {
    maxCached_->setMaxLength(3);
    // The validators only restrict typing and can still leave text such as an empty field.
    // validate() checks the range again before apply() reads the text.
    maxCached_->setValidator(new QIntValidator(0, kMaxCachedLimit, maxCached_));
    timeOut_->setMaxLength(7);
    timeOut_->setValidator(new QIntValidator(1, kTimeOutLimit, timeOut_));
    // The fields are sized from the width of a digit: room for six digits in the three-digit field
    // and ten in the seven-digit one, plus a margin.
    const int digitWidth = fontMetrics().horizontalAdvance(QStringLiteral("0"));
    maxCached_->setMaximumWidth(digitWidth * 6 + 16);
    timeOut_->setMaximumWidth(digitWidth * 10 + 16);
    problem_->setStyleSheet(QStringLiteral("color: #b00000"));
    problem_->setWordWrap(true);
    problem_->hide();

    table_->setRootIsDecorated(false);
    table_->setHeaderLabels({QStringLiteral("Cached dir"), QStringLiteral("Left seconds"),
                             QStringLiteral("User"), QStringLiteral("Hit")});
    const int widths[] = {100, 90, 80, 80};
    for (int column = 0; column < 4; ++column) {
        table_->setColumnWidth(column, widths[column]);
    }

    auto* form = new QFormLayout;
    form->addRow(enable_);
    form->addRow(QStringLiteral("&Max. cached directories:"), maxCached_);
    form->addRow(QStringLiteral("Cache &time-out (seconds):"), timeOut_);
    auto* listLabel = new QLabel(QStringLiteral("Cached directories:"), this);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(problem_);
    layout->addWidget(listLabel);
    layout->addWidget(table_, 1);

    // Any edit to either number hides a range message left over from an earlier validate().
    connect(maxCached_, &QLineEdit::textEdited, problem_, &QLabel::hide);
    connect(timeOut_, &QLineEdit::textEdited, problem_, &QLabel::hide);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &DirectoryCachePage::refresh);
}

void DirectoryCachePage::load() {
    enable_->setChecked(host_.number(SettingKey::EnableDirCache) != 0);
    maxCached_->setText(QString::number(host_.number(SettingKey::MaxCachedDir)));
    timeOut_->setText(QString::number(host_.number(SettingKey::CachedTimeOut)));
    problem_->hide();
}

// toInt() fails on empty or non-numeric text, which is reported like an out-of-range value. For
// example, "0" in the time-out field fails the minimum of 1 and shows "Please enter a number from
// 1 to 9999999.", then focuses and selects that field.
bool DirectoryCachePage::checkField(QLineEdit* field, int minimum, int maximum) {
    bool ok = false;
    const int value = field->text().toInt(&ok);
    if (ok && value >= minimum && value <= maximum) {
        return true;
    }
    problem_->setText(
        QStringLiteral("Please enter a number from %1 to %2.").arg(minimum).arg(maximum));
    problem_->show();
    field->setFocus();
    field->selectAll();
    return false;
}

bool DirectoryCachePage::validate() {
    // The && stops at the first bad field, so only one message and one focused field are shown at
    // a time.
    return checkField(maxCached_, 0, kMaxCachedLimit) && checkField(timeOut_, 1, kTimeOutLimit);
}

void DirectoryCachePage::apply() {
    // The values are read on the GUI thread and copied into the closure. The setting writes then
    // happen on the controller thread.
    const int enable = enable_->isChecked() ? 1 : 0;
    const int maxCached = maxCached_->text().toInt();
    const int timeOut = timeOut_->text().toInt();
    host_.post([enable, maxCached, timeOut](ServerController& c) {
        c.settings().setNumber(SettingKey::EnableDirCache, enable);
        c.settings().setNumber(SettingKey::MaxCachedDir, maxCached);
        c.settings().setNumber(SettingKey::CachedTimeOut, timeOut);
    });
}

void DirectoryCachePage::resetToDefault() {
    enable_->setChecked(SettingsStore::defaultNumber(SettingKey::EnableDirCache) != 0);
    maxCached_->setText(QString::number(SettingsStore::defaultNumber(SettingKey::MaxCachedDir)));
    timeOut_->setText(QString::number(SettingsStore::defaultNumber(SettingKey::CachedTimeOut)));
    problem_->hide();
}

void DirectoryCachePage::refresh() {
    // Skipping is needed because the timer can fire again before the controller thread has
    // answered.
    if (refreshing_) {
        return; // the last request has not come back yet
    }
    refreshing_ = true;
    // Passing this as the context drops the reply if the page has been destroyed before it
    // arrives. The callback runs on the GUI thread.
    host_.callThen([](ServerController& c) { return c.directoryCache().snapshot(); }, this,
                   [this](std::vector<CacheEntry> entries) {
                       refreshing_ = false;
                       fillTable(entries);
                   });
}

void DirectoryCachePage::fillTable(const std::vector<CacheEntry>& entries) {
    QString selected;
    // The selection is remembered by directory text because clear() deletes every item. If several
    // new rows share that text, the last one ends up current.
    if (QTreeWidgetItem* item = table_->currentItem()) {
        selected = item->text(0);
    }
    table_->clear();
    for (const CacheEntry& entry : entries) {
        auto* item = new QTreeWidgetItem(
            table_, {QString::fromStdString(entry.directory), QString::number(entry.secondsLeft),
                     QString::fromStdString(entry.user), QString::number(entry.hits)});
        // The tooltip shows the full directory when the 100-pixel column cuts it off.
        item->setToolTip(0, item->text(0));
        if (!selected.isEmpty() && item->text(0) == selected) {
            table_->setCurrentItem(item);
        }
    }
}

void DirectoryCachePage::showEvent(QShowEvent* event) {
    OptionsPage::showEvent(event);
    // One refresh is made at once so the table does not stay stale for the first second.
    refresh();
    timer_->start();
}

void DirectoryCachePage::hideEvent(QHideEvent* event) {
    // Stopping the timer ends polling while hidden. A request already sent can still come back and
    // fill the table.
    timer_->stop();
    OptionsPage::hideEvent(event);
}

} // namespace tarvik
