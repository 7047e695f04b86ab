#pragma once

#include "common/MessageKind.h"
#include "logging/LogFile.h"
#include "logging/LogWriter.h"
#include "logging/ScreenLog.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

namespace tarvik {

class SettingsStore;

// Takes every log line of the server and sends it to the screen log and the log file, as the
// two run switches and the per-kind settings allow. Any thread may log; each line is handled
// whole, so lines from different threads never interleave. The screen log and its observer are
// updated at once; file lines are queued and written by the sink's own writer thread, so a slow
// disk never holds up the thread that logs (no line is lost).
class LogSink {
public:
    // Called for every line that reaches the screen log, in order, under the sink's lock. It
    // must not block (a front-end that writes the line somewhere slow queues it first).
    using ScreenObserver = std::function<void(MessageKind, const std::string&)>;

    // Reads the screen log's line limit and colours from the settings.
    explicit LogSink(SettingsStore& settings);

    // Opens the log file under folder + "log/" as "Log Type" says. When the file cannot be
    // opened an Error line "Cannot create or open file: '<path>'" is logged and the file
    // output stays off for the run. Returns false in that case.
    bool openLogFile(const std::string& programFolder, const std::tm& startDate);

    void logMessage(MessageKind kind, const std::string& text);
    // Returns once every line logged before the call is in the log file.
    void flush();

    void setScreenLogOn(bool on) { screenLogOn_ = on; }
    void setFileLogOn(bool on) { fileLogOn_ = on; }
    bool screenLogOn() const { return screenLogOn_; }
    bool fileLogOn() const { return fileLogOn_; }

    void setScreenObserver(ScreenObserver observer);
    std::string logFilePath() const;

    // Runs f with the screen log under the sink's lock (the console reads and edits it so).
    template <typename F> auto withScreenLog(F&& f) {
        std::lock_guard lock(mutex_);
        return f(screenLog_);
    }

    // Re-reads the line limit and colours (after the log options were saved).
    void applyScreenSettings();

private:
    SettingsStore& settings_;
    std::atomic<bool> screenLogOn_{true};
    std::atomic<bool> fileLogOn_{true};
    mutable std::mutex mutex_;
    ScreenLog screenLog_;
    ScreenObserver observer_;
    mutable std::mutex fileMutex_; // the log file: its writer thread, opening and path
    LogFile logFile_;
    LogWriter fileWriter_; // last: its thread ends before the file closes
};

} // namespace tarvik
