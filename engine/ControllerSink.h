#pragma once

#include "common/MessageKind.h"
#include "logging/OperatorMessageList.h"

#include <cstdint>
#include <string>

namespace tarvik {

// What the server controller reports to its front-end (the console's window, or the daemon).
// Every operation is called on the controller thread, except logMessage, which connection
// threads call too; implementations of logMessage accept concurrent calls. The controller
// never holds its connection list's lock during a call, so an implementation may ask the
// controller for a connectionSnapshot() from inside any operation but logMessage.
class ControllerSink {
public:
    using ThreadId = std::uint64_t;

    virtual ~ControllerSink() = default;
    virtual void onServerOnline(const std::string& addressText, int port) = 0;
    virtual void onPortChanged(const std::string& addressText, int port) = 0;
    virtual void onServerOffline() = 0;
    virtual void onServerOpened() = 0;
    virtual void onServerClosed() = 0;
    virtual void showLastCommand(ThreadId threadId, const std::string& commandText, int zero) = 0;
    virtual void showDirectory(ThreadId threadId, const std::string& directoryText) = 0;
    virtual void onUserLoggedIn(ThreadId threadId, const std::string& userName,
                                const std::string& peerAddress, int peerPort) = 0;
    virtual void onConnectionClosed(ThreadId threadId, const std::string& userName) = 0;
    virtual void logMessage(MessageKind kind, const std::string& text) = 0;
    virtual void showServerReceiveRate(std::uint64_t totalReceived, std::uint64_t deltaReceived,
                                       std::uint64_t elapsedMs) = 0;
    virtual void showServerSendRate(std::uint64_t totalSent, std::uint64_t deltaSent,
                                    std::uint64_t elapsedMs) = 0;
    virtual void showConnectionReceiveRate(std::uint64_t totalReceived, std::uint64_t deltaReceived,
                                           ThreadId threadId, std::uint64_t elapsedMs) = 0;
    virtual void showConnectionSendRate(std::uint64_t totalSent, std::uint64_t deltaSent,
                                        ThreadId threadId, std::uint64_t elapsedMs) = 0;

    // A login under a name not announced since the server went on-line (the connected sound
    // and tip in the console, a log line in the daemon). Called just before onUserLoggedIn.
    virtual void announceLogin(ThreadId /*threadId*/, const std::string& /*userName*/,
                               const std::string& /*peerAddress*/, int /*peerPort*/) {}
    // A user's message to the administrator, just appended to the operator message list.
    virtual void onAdministratorMessage(const OperatorMessage& /*message*/) {}

    // The TLS key and certificate generated at start-up are ready, or could not be made
    // (errorText says why, ready to be logged). The attached sink hears one of the two once:
    // when the generation ends, or soon after attachSink when it ended before.
    virtual void onTlsKeyReady() {}
    virtual void onTlsKeyFailed(const std::string& /*errorText*/) {}
    // The account list (with the global file masks) or the IP access list was replaced or
    // changed as a whole: an administrative edit, a reload, a blocked address. A view of the
    // list reads it again.
    virtual void onAccountsReplaced() {}
    virtual void onIpMasksReplaced() {}
    // Every server counter was set to 0.
    virtual void onStatisticsReset() {}
};

} // namespace tarvik
