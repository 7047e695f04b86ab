#pragma once

#include "common/MessageKind.h"
#include "engine/ControllerSink.h"

#include <QList>
#include <QObject>
#include <QString>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tarvik {

class LogSink;
struct ConnectionSnapshot;
using ConnectionRecord = ConnectionSnapshot;

// The console's ControllerSink: every call of the controller (on its own thread, or on a
// connection thread for log lines) is re-emitted as a Qt signal that carries values only, so
// that receivers on the GUI thread get queued calls and never touch the core's objects.
//
// Log lines go to the log sink (screen switch, file, per-kind settings); the lines that reach
// the screen wait in a bounded queue and are announced once per batch, so that a flood of
// connections costs the GUI thread one wake-up per batch, not one per line.
class ConsoleSink : public QObject, public ControllerSink {
    Q_OBJECT
public:
    struct ScreenLine {
        std::string text;
        MessageKind kind;
    };
    // Lines queued for the screen beyond this many are dropped, oldest first: the screen log
    // keeps far fewer, so nothing visible is lost, and a stalled window cannot eat memory.
    static constexpr std::size_t kMaxPendingLines = 20000;

    explicit ConsoleSink(LogSink& log);
    ~ConsoleSink() override;

    // The lines queued since the last call, in order (GUI thread).
    std::vector<ScreenLine> takeScreenLines();
    // Publishes the connections the controller lists now (controller thread), ordered with
    // the other events.
    void publishSnapshot(const std::vector<ConnectionRecord>& records);

    // ControllerSink
    void onServerOnline(const std::string& addressText, int port) override;
    void onPortChanged(const std::string& addressText, int port) override;
    void onServerOffline() override;
    void onServerOpened() override;
    void onServerClosed() override;
    void showLastCommand(ThreadId threadId, const std::string& commandText, int zero) override;
    void showDirectory(ThreadId threadId, const std::string& directoryText) override;
    void onUserLoggedIn(ThreadId threadId, const std::string& userName,
                        const std::string& peerAddress, int peerPort) override;
    void onConnectionClosed(ThreadId threadId, const std::string& userName) override;
    void logMessage(MessageKind kind, const std::string& text) override;
    void showServerReceiveRate(std::uint64_t totalReceived, std::uint64_t deltaReceived,
                               std::uint64_t elapsedMs) override;
    void showServerSendRate(std::uint64_t totalSent, std::uint64_t deltaSent,
                            std::uint64_t elapsedMs) override;
    void showConnectionReceiveRate(std::uint64_t totalReceived, std::uint64_t deltaReceived,
                                   ThreadId threadId, std::uint64_t elapsedMs) override;
    void showConnectionSendRate(std::uint64_t totalSent, std::uint64_t deltaSent, ThreadId threadId,
                                std::uint64_t elapsedMs) override;
    void announceLogin(ThreadId threadId, const std::string& userName,
                       const std::string& peerAddress, int peerPort) override;
    void onAdministratorMessage(const OperatorMessage& message) override;

signals:
    void serverOnline(QString address, int port);
    void portChanged(QString address, int port);
    void serverOffline();
    void serverOpened();
    void serverClosed();
    // Going on-line failed (the port could not be bound), whoever asked for it.
    void goingOnlineFailed();
    // The passive-address resolver could not resolve its host name.
    void hostNameUnresolved(QString hostName);
    void lastCommand(quint64 threadId, QString text);
    void directory(quint64 threadId, QString text);
    void userLoggedIn(quint64 threadId, QString userName, QString peerAddress, int peerPort);
    void connectionClosed(quint64 threadId, QString userName);
    void loginAnnounced(quint64 threadId, QString userName, QString peerAddress, int peerPort);
    void administratorMessage(QString userName, QString message);
    void serverReceiveRate(quint64 total, quint64 delta, quint64 elapsedMs);
    void serverSendRate(quint64 total, quint64 delta, quint64 elapsedMs);
    void connectionReceiveRate(quint64 threadId, quint64 total, quint64 delta, quint64 elapsedMs);
    void connectionSendRate(quint64 threadId, quint64 total, quint64 delta, quint64 elapsedMs);
    void connectionsListed(QList<quint64> threadIds);
    void screenLinesPending();

private:
    void queueScreenLine(MessageKind kind, const std::string& text);

    LogSink& log_;
    std::mutex pendingMutex_;
    std::deque<ScreenLine> pending_;
};

QString toQString(const std::string& text);

} // namespace tarvik
