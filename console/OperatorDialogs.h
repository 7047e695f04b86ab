#pragma once

#include "engine/SessionState.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTimer;
class QTreeWidget;

namespace tarvik {

class ConsoleController;

// "Server Statistics": the seventeen rows of both counter sets, refreshed every 100 ms.
class StatisticsDialog : public QDialog {
    Q_OBJECT
public:
    StatisticsDialog(ConsoleController& host, QWidget* parent);
    QTreeWidget* list() const { return list_; }
    void refresh();

private:
    ConsoleController& host_;
    QTreeWidget* list_;
    QTimer* timer_;
};

// "Server Message List": the users' messages to the administrator, oldest first; reloaded
// when opened and on "&Refurbish".
class MessageListDialog : public QDialog {
    Q_OBJECT
public:
    MessageListDialog(ConsoleController& host, QWidget* parent);
    QTreeWidget* list() const { return list_; }
    void refurbish();

private:
    ConsoleController& host_;
    QTreeWidget* list_;
};

// "Send Message To User %s" and "Broadcast Message": the text, "&Time" and the reply notice;
// "&Send" hands them on and keeps the window open for more.
class SendMessageDialog : public QDialog {
    Q_OBJECT
public:
    using Sender = std::function<void(const QString& text, bool withTime, bool withNotice)>;
    SendMessageDialog(const QString& title, const QString& noticeLabel, Sender sender,
                      QWidget* parent);
    QLineEdit* textField() const { return text_; }
    QCheckBox* timeBox() const { return time_; }
    QCheckBox* noticeBox() const { return notice_; }
    void send();

private:
    Sender sender_;
    QLineEdit* text_;
    QCheckBox* time_;
    QCheckBox* notice_;
};

// "Monitor User %s": every log line of one connection as it happens.
class MonitorWindow : public QDialog {
    Q_OBJECT
public:
    MonitorWindow(const QString& userName, QWidget* parent);
    void appendLine(const QString& line);
    QString text() const;

private:
    QPlainTextEdit* view_;
};

// Hands a connection's log lines to its monitor window on the GUI thread. The connection
// thread calls onLogLine; the window detaches the relay before it goes, after which lines are
// dropped.
class MonitorRelay : public SessionMonitor {
public:
    explicit MonitorRelay(MonitorWindow* window) : window_(window) {}
    void onLogLine(const std::string& line) override;
    void detach();

private:
    std::mutex mutex_;
    MonitorWindow* window_;
};

// "Add IP address or range", pre-filled with an address.
class BlockIpDialog : public QDialog {
    Q_OBJECT
public:
    BlockIpDialog(const QString& address, QWidget* parent);
    QString address() const;
    QLineEdit* field() const { return field_; }

private:
    QLineEdit* field_;
};

// The About box with the version line.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent);
};

// "Tip of the day": the tips of TIPS.TXT one at a time.
class TipOfTheDayDialog : public QDialog {
    Q_OBJECT
public:
    TipOfTheDayDialog(QStringList tips, QWidget* parent);
    void nextTip();
    QString currentTip() const;

private:
    QStringList tips_;
    int index_ = 0;
    QLabel* text_;
};

// The tips of a TIPS.TXT: one per non-empty line; lines starting with ";" are comments.
QStringList loadTips(const QString& path);

} // namespace tarvik
