#pragma once

#include "engine/ControllerSink.h"
#include "logging/LogSink.h"

namespace tarvik {

// The daemon's front-end: log lines go to the log sink (file, screen model, stdout echo);
// status pushes and rates have no window to go to.
class DaemonSink : public ControllerSink {
public:
    explicit DaemonSink(LogSink& log) : log_(log) {}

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

private:
    LogSink& log_;
};

} // namespace tarvik
