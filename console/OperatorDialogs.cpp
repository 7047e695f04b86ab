/*
 * Builds the operator's smaller windows: the statistics table, the list of users' messages, the
 * send-message form, the per-connection monitor, the IP block prompt, the About box and the tip of
 * the day. StatisticsDialog and MessageListDialog read their data from the ConsoleController, and
 * SendMessageDialog passes its inputs to the Sender it was given. MonitorRelay is called from
 * connection threads: it queues each log line to its MonitorWindow under a mutex that detach also
 * takes. loadTips reads the tip file that TipOfTheDayDialog shows.
 */
#include "console/OperatorDialogs.h"

#include "console/ConsoleController.h"
#include "console/ConsoleSink.h"
#include "console/ConsoleText.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTextStream>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tarvik {

namespace {

// Makes a flat list that selects whole rows; column widths are set only for the columns that
// widths covers, in order.
QTreeWidget* makeList(const QStringList& labels, const QList<int>& widths, QWidget* parent) {
    auto* list = new QTreeWidget(parent);
    list->setHeaderLabels(labels);
    list->setRootIsDecorated(false);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setAllColumnsShowFocus(true);
    for (int i = 0; i < widths.size(); ++i) {
        list->setColumnWidth(i, widths[i]);
    }
    return list;
}

QString number(std::uint32_t value) {
    return QString::asprintf("%d", static_cast<int>(value));
}

} // namespace

StatisticsDialog::StatisticsDialog(ConsoleController& host, QWidget* parent)
    : QDialog(parent), host_(host),
      list_(makeList({QStringLiteral("Statistics"), QStringLiteral("Value")}, {200, 100}, this)),
      timer_(new QTimer(this)) {
    setWindowTitle(QStringLiteral("Server Statistics"));
    // Row layout: 0 and 9 are headings, 1 to 7 hold the all-sessions values, 8 is a spacer, and 10
    // to 16 hold this session's values. refresh writes by these row numbers, so the order here
    // must not change.
    const char* const labels[] = {"---All Sessions---",
                                  "Connections",
                                  "File Downloaded",
                                  "File Uploaded",
                                  "Fail Downloads",
                                  "Fail Uploads",
                                  "Received",
                                  "Sent",
                                  " ",
                                  "---This Sessions---",
                                  "Connections",
                                  "File Downloaded",
                                  "File Uploaded",
                                  "Failed Downloads",
                                  "Failed Uploads",
                                  "Received",
                                  "Sent"};
    for (const char* label : labels) {
        new QTreeWidgetItem(list_, {QString::fromLatin1(label)});
    }
    auto* ok = new QPushButton(QStringLiteral("&OK"), this);
    auto* reset = new QPushButton(QStringLiteral("&Reset"), this);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    // The reset goes to the host; the cleared counters appear on the next timer tick.
    connect(reset, &QPushButton::clicked, this, [this] { host_.resetStatistics(); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(reset);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addLayout(buttons);
    resize(340, 420);
    // Filled once now so the first paint shows values before the 100 ms timer first fires.
    refresh();
    timer_->setInterval(100);
    connect(timer_, &QTimer::timeout, this, &StatisticsDialog::refresh);
    timer_->start();
}

void StatisticsDialog::refresh() {
    // Writes the seven values of one counter set into rows first to first+6, in the order of
    // values; fill(1, ...) covers rows 1 to 7 and fill(10, ...) covers rows 10 to 16.
    const auto fill = [this](int first, const StatisticsValues& v) {
        const QString values[] = {number(v.connections),
                                  number(v.downloads),
                                  number(v.uploads),
                                  number(v.failedDownloads),
                                  number(v.failedUploads),
                                  toQString(kilobyteText(v.received)),
                                  toQString(kilobyteText(v.sent))};
        for (int i = 0; i < 7; ++i) {
            QTreeWidgetItem* item = list_->topLevelItem(first + i);
            // A cell is set only when its text differs, so a tick where nothing changed writes
            // nothing to the list.
            if (item->text(1) != values[i]) {
                item->setText(1, values[i]);
            }
        }
    };
    fill(1, host_.allRuns());
    fill(10, host_.thisRun());
}

MessageListDialog::MessageListDialog(ConsoleController& host, QWidget* parent)
    : QDialog(parent), host_(host),
      list_(makeList({QStringLiteral("User"), QStringLiteral("Time"), QStringLiteral("Ip"),
                      QStringLiteral("Message")},
                     {70, 130, 100, 150}, this)) {
    setWindowTitle(QStringLiteral("Server Message List"));
    auto* ok = new QPushButton(QStringLiteral("&OK"), this);
    auto* refurbishButton = new QPushButton(QStringLiteral("&Refurbish"), this);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(refurbishButton, &QPushButton::clicked, this, &MessageListDialog::refurbish);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(refurbishButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addLayout(buttons);
    resize(500, 320);
    refurbish();
}

void MessageListDialog::refurbish() {
    // Rebuilds the list from scratch on each call, in the order operatorMessages returns, so
    // pressing Refurbish again adds no duplicate rows.
    list_->clear();
    for (const OperatorMessage& message : host_.operatorMessages()) {
        new QTreeWidgetItem(list_, {toQString(message.user), toQString(message.time),
                                    toQString(message.peerAddress), toQString(message.message)});
    }
}

SendMessageDialog::SendMessageDialog(const QString& title, const QString& noticeLabel,
                                     Sender sender, QWidget* parent)
    : QDialog(parent), sender_(std::move(sender)), text_(new QLineEdit(this)),
      time_(new QCheckBox(QStringLiteral("&Time"), this)),
      notice_(new QCheckBox(noticeLabel, this)) {
    setWindowTitle(title);
    // The window deletes itself when closed, so the caller must not use its pointer afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* include = new QGroupBox(QStringLiteral("Include"), this);
    auto* includeLayout = new QHBoxLayout(include);
    includeLayout->addWidget(time_);
    includeLayout->addWidget(notice_);
    auto* sendButton = new QPushButton(QStringLiteral("&Send"), this);
    auto* cancel = new QPushButton(QStringLiteral("&Cancel"), this);
    // As the default button, Send is triggered by Enter in the text field.
    sendButton->setDefault(true);
    connect(sendButton, &QPushButton::clicked, this, &SendMessageDialog::send);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(sendButton);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
    layout->addWidget(include);
    layout->addLayout(buttons);
    resize(380, 150);
}

void SendMessageDialog::send() {
    // send itself neither closes the window nor clears the text, so the same text can be edited
    // and sent again.
    sender_(text_->text(), time_->isChecked(), notice_->isChecked());
}

MonitorWindow::MonitorWindow(const QString& userName, QWidget* parent)
    : QDialog(parent), view_(new QPlainTextEdit(this)) {
    setWindowTitle(QStringLiteral("Monitor User %1").arg(userName));
    setAttribute(Qt::WA_DeleteOnClose);
    view_->setReadOnly(true);
    view_->setMaximumBlockCount(5000); // a long session must not grow the window without end
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(view_);
    resize(560, 300);
}

void MonitorWindow::appendLine(const QString& line) {
    // Runs on the GUI thread; MonitorRelay queues the lines that come from connection threads.
    view_->appendPlainText(line);
}

QString MonitorWindow::text() const {
    return view_->toPlainText();
}

void MonitorRelay::onLogLine(const std::string& line) {
    // The lock makes the check and the posting one step with respect to detach: once detach has
    // returned, no further line is queued.
    std::lock_guard lock(mutex_);
    if (window_ != nullptr) {
        // A queued call to a window that is deleted before it runs is dropped by Qt.
        QMetaObject::invokeMethod(
            window_, [window = window_, text = toQString(line)] { window->appendLine(text); },
            Qt::QueuedConnection);
    }
}

void MonitorRelay::detach() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
}

BlockIpDialog::BlockIpDialog(const QString& address, QWidget* parent)
    : QDialog(parent), field_(new QLineEdit(address, this)) {
    setWindowTitle(QStringLiteral("Add IP address or range"));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* label = new QLabel(QStringLiteral("IP address or range (* and ? match any):"), this);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(field_);
    layout->addWidget(buttons);
    resize(320, 110);
}

QString BlockIpDialog::address() const {
    // Surrounding spaces are stripped; a field holding only spaces gives an empty string.
    return field_->text().trimmed();
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Tarvik Server"));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* version = new QLabel(toQString(std::string(kVersionLine)), this);
    QFont bold = version->font();
    bold.setBold(true);
    version->setFont(bold);
    auto* text = new QLabel(QStringLiteral("An FTP server run and watched from its own window.\n"
                                           "Accounts, folders and limits, TLS, statistics,\n"
                                           "scheduled tasks and messages to users."),
                            this);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(version);
    layout->addWidget(text);
    layout->addWidget(buttons);
}

QStringList loadTips(const QString& path) {
    QStringList tips;
    QFile file(path);
    // A missing or unreadable file gives an empty list, which TipOfTheDayDialog replaces with a
    // single notice.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return tips;
    }
    QTextStream in(&file);
    while (!in.atEnd()) {
        // Lines are trimmed first, so an indented ';' still marks a comment and a line of spaces
        // is skipped.
        const QString line = in.readLine().trimmed();
        if (!line.isEmpty() && !line.startsWith(QLatin1Char(';'))) {
            tips << line;
        }
    }
    return tips;
}

TipOfTheDayDialog::TipOfTheDayDialog(QStringList tips, QWidget* parent)
    : QDialog(parent), tips_(std::move(tips)), text_(new QLabel(this)) {
    setWindowTitle(QStringLiteral("Tip of the day"));
    setAttribute(Qt::WA_DeleteOnClose);
    if (tips_.isEmpty()) {
        // Guarantees at least one tip, which both the random pick and the modulo in nextTip need.
        tips_ << QStringLiteral("No tips: the file TIPS.TXT was not found in the program folder.");
    }
    // Starts at a random tip; bounded returns a value in [0, size).
    index_ = static_cast<int>(QRandomGenerator::global()->bounded(tips_.size()));
    auto* heading = new QLabel(QStringLiteral("Did you know..."), this);
    QFont big = heading->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.3);
    heading->setFont(big);
    text_->setWordWrap(true);
    text_->setMinimumHeight(80);
    text_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    text_->setText(tips_[index_]);
    auto* next = new QPushButton(QStringLiteral("&Next Tip"), this);
    auto* close = new QPushButton(QStringLiteral("&Close"), this);
    connect(next, &QPushButton::clicked, this, &TipOfTheDayDialog::nextTip);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(next);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(text_, 1);
    layout->addLayout(buttons);
    resize(420, 200);
}

void TipOfTheDayDialog::nextTip() {
    // Wraps around to the first tip: with three tips, index 2 goes to (2 + 1) % 3 = 0.
    index_ = (index_ + 1) % static_cast<int>(tips_.size());
    text_->setText(tips_[index_]);
}

QString TipOfTheDayDialog::currentTip() const {
    return tips_[index_];
}

} // namespace tarvik
