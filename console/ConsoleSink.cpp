/*
 * Turns controller callbacks into Qt signals: each override converts its strings with toQString
 * and emits a matching signal. The exception is logMessage, which first hands the line to the
 * LogSink and then maps two Error texts to their own signals. Screen lines come back from the
 * LogSink through the observer set in the constructor into pending_, guarded by pendingMutex_, and
 * the GUI thread drains them with takeScreenLines after screenLinesPending.
 */
#include "console/ConsoleSink.h"

#include "engine/ServerController.h"
#include "logging/LogSink.h"

namespace tarvik {

namespace {

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The controller reports these two failures only as Error lines; the console answers them
// with the error sound and a message box.
constexpr std::string_view kUnableToStart = " Unable to start server, port ";
constexpr std::string_view kCannotResolve = "Can not resolve hostname ";

} // namespace

QString toQString(const std::string& text) {
    // The size is passed explicitly, so the whole string is decoded as UTF-8, embedded null bytes
    // included.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

ConsoleSink::ConsoleSink(LogSink& log) : log_(log) {
    // The observer runs queueScreenLine on whichever thread logged the line; the destructor clears
    // it so the LogSink cannot call into a destroyed sink.
    log_.setScreenObserver(
        [this](MessageKind kind, const std::string& text) { queueScreenLine(kind, text); });
}

ConsoleSink::~ConsoleSink() {
    log_.setScreenObserver({});
}

void ConsoleSink::queueScreenLine(MessageKind kind, const std::string& text) {
    bool first = false;
    {
        std::lock_guard lock(pendingMutex_);
        first = pending_.empty();
        // At the 20000-line cap the oldest line is dropped before the new one is added, so the
        // size never exceeds the cap.
        if (pending_.size() >= kMaxPendingLines) {
            pending_.pop_front();
        }
        pending_.push_back({text, kind});
    }
    if (first) {
        // Emitted outside the lock, so a directly connected receiver may call takeScreenLines
        // without deadlocking on the mutex.
        emit screenLinesPending();
    }
}

std::vector<ConsoleSink::ScreenLine> ConsoleSink::takeScreenLines() {
    std::deque<ScreenLine> taken;
    {
        std::lock_guard lock(pendingMutex_);
        // Swapping empties pending_ while the lock is held and keeps the conversion to a vector
        // outside it.
        taken.swap(pending_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void ConsoleSink::publishSnapshot(const std::vector<ConnectionRecord>& records) {
    QList<quint64> ids;
    ids.reserve(static_cast<qsizetype>(records.size()));
    for (const ConnectionRecord& record : records) {
        // Only the thread ids leave the controller thread; the rest of each record is not
        // published.
        ids.push_back(record.threadId);
    }
    emit connectionsListed(ids);
}

void ConsoleSink::onServerOnline(const std::string& addressText, int port) {
    emit serverOnline(toQString(addressText), port);
}

void ConsoleSink::onPortChanged(const std::string& addressText, int port) {
    emit portChanged(toQString(addressText), port);
}

void ConsoleSink::onServerOffline() {
    emit serverOffline();
}

void ConsoleSink::onServerOpened() {
    emit serverOpened();
}

void ConsoleSink::onServerClosed() {
    emit serverClosed();
}

void ConsoleSink::showLastCommand(ThreadId threadId, const std::string& commandText, int) {
    emit lastCommand(threadId, toQString(commandText));
}

void ConsoleSink::showDirectory(ThreadId threadId, const std::string& directoryText) {
    emit directory(threadId, toQString(directoryText));
}

void ConsoleSink::onUserLoggedIn(ThreadId threadId, const std::string& userName,
                                 const std::string& peerAddress, int peerPort) {
    emit userLoggedIn(threadId, toQString(userName), toQString(peerAddress), peerPort);
}

void ConsoleSink::onConnectionClosed(ThreadId threadId, const std::string& userName) {
    emit connectionClosed(threadId, toQString(userName));
}

void ConsoleSink::logMessage(MessageKind kind, const std::string& text) {
    // Every line goes to the log sink first, whatever its kind; only Error lines are inspected
    // further.
    log_.logMessage(kind, text);
    if (kind != MessageKind::Error) {
        return;
    }
    // The start-failure text may appear anywhere in the line, but the resolve failure must begin
    // it; the host name is what follows the prefix, so "Can not resolve hostname host1" emits
    // "host1".
    if (text.find(kUnableToStart) != std::string::npos) {
        emit goingOnlineFailed();
    } else if (startsWith(text, kCannotResolve)) {
        emit hostNameUnresolved(toQString(text.substr(kCannotResolve.size())));
    }
}

void ConsoleSink::showServerReceiveRate(std::uint64_t totalReceived, std::uint64_t deltaReceived,
                                        std::uint64_t elapsedMs) {
    emit serverReceiveRate(totalReceived, deltaReceived, elapsedMs);
}

void ConsoleSink::showServerSendRate(std::uint64_t totalSent, std::uint64_t deltaSent,
                                     std::uint64_t elapsedMs) {
    emit serverSendRate(totalSent, deltaSent, elapsedMs);
}

void ConsoleSink::showConnectionReceiveRate(std::uint64_t totalReceived,
                                            std::uint64_t deltaReceived, ThreadId threadId,
                                            std::uint64_t elapsedMs) {
    // The signal puts threadId first, unlike the override's parameter order.
    emit connectionReceiveRate(threadId, totalReceived, deltaReceived, elapsedMs);
}

void ConsoleSink::showConnectionSendRate(std::uint64_t totalSent, std::uint64_t deltaSent,
                                         ThreadId threadId, std::uint64_t elapsedMs) {
    emit connectionSendRate(threadId, totalSent, deltaSent, elapsedMs);
}

void ConsoleSink::announceLogin(ThreadId threadId, const std::string& userName,
                                const std::string& peerAddress, int peerPort) {
    emit loginAnnounced(threadId, toQString(userName), toQString(peerAddress), peerPort);
}

void ConsoleSink::onAdministratorMessage(const OperatorMessage& message) {
    emit administratorMessage(toQString(message.user), toQString(message.message));
}

} // namespace tarvik
