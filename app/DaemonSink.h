#pragma once

#include "common/LogTimestamp.h"
#include "common/StringUtil.h"
#include "config/SettingsStore.h"
#include "engine/ControllerSink.h"
#include "logging/LogSink.h"
#include "logging/Placeholders.h"

namespace tarvik {

// The daemon's front-end: log lines go to the log sink (file, screen model, stdout echo);
// status pushes and rates have no window to go to. What the console announces with a sound
// and a tip (a first login, a user's message) becomes a System log line.
class DaemonSink : public ControllerSink {
public:
    DaemonSink(LogSink& log, SettingsStore& settings) : log_(log), settings_(settings) {}

    void onServerOnline(const std::string&, int) override {}
    void onPortChanged(const std::string&, int) override {}
    void onServerOffline() override {}
    void onServerOpened() override {}
    void onServerClosed() override {}
    void showLastCommand(ThreadId, const std::string&, int) override {}
    void showDirectory(ThreadId, const std::string&) override {}
    void onUserLoggedIn(ThreadId, const std::string&, const std::string&, int) override {}
    void onConnectionClosed(ThreadId, const std::string&) override {}
    void logMessage(MessageKind kind, const std::string& text) override {
        log_.logMessage(kind, text);
    }
    void showServerReceiveRate(std::uint64_t, std::uint64_t, std::uint64_t) override {}
    void showServerSendRate(std::uint64_t, std::uint64_t, std::uint64_t) override {}
    void showConnectionReceiveRate(std::uint64_t, std::uint64_t, ThreadId, std::uint64_t) override {
    }
    void showConnectionSendRate(std::uint64_t, std::uint64_t, ThreadId, std::uint64_t) override {}

    // The Connected Tip, its line breaks turned into blanks.
    void announceLogin(ThreadId, const std::string& userName, const std::string& peerAddress,
                       int peerPort) override {
        std::string text = expandConnectedTip(settings_.getText(SettingKey::ConnectedTip), userName,
                                              peerAddress, peerPort, logTimestamp());
        text =
            replaceAll(replaceAll(replaceAll(std::move(text), "\r\n", " "), "\n", " "), "\r", " ");
        log_.logMessage(MessageKind::System, text);
    }
    // The server goes on without TLS; the reason is logged once.
    void onTlsKeyFailed(const std::string& errorText) override {
        log_.logMessage(MessageKind::Error, logTimestamp() + " " + errorText);
    }
    void onAdministratorMessage(const OperatorMessage& message) override {
        log_.logMessage(MessageKind::System, message.time + " Message from " + message.user + " (" +
                                                 message.peerAddress + "): " + message.message);
    }

private:
    LogSink& log_;
    SettingsStore& settings_;
};

} // namespace tarvik
