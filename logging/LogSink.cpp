/*
 * Routes each log line to the screen log, its observer and a queued file writer, as the run
 * switches and per-kind settings allow. mutex_ guards the screen log and observer. fileMutex_
 * guards the log file, which both the writer thread's batches and openLogFile use. openLogFile
 * flushes the queued lines before it reopens the file.
 */
#include "logging/LogSink.h"

#include "config/SettingsStore.h"

namespace tarvik {

LogSink::LogSink(SettingsStore& settings)
    : settings_(settings), fileWriter_([this](const std::deque<std::string>& lines) {
          std::lock_guard lock(fileMutex_);
          logFile_.writeLines(lines);
      }) {
    applyScreenSettings();
}

void LogSink::applyScreenSettings() {
    struct Colors {
        MessageKind kind;
        SettingKey text;
        SettingKey back;
    };
    const Colors colors[] = {
        {MessageKind::System, SettingKey::ColorSystemMessage, SettingKey::BackColorSystemMessage},
        {MessageKind::Error, SettingKey::ColorErrorMessage, SettingKey::BackColorErrorMessage},
        {MessageKind::Client, SettingKey::ColorClientMessage, SettingKey::BackColorClientMessage},
        {MessageKind::Server, SettingKey::ColorServerMessage, SettingKey::BackColorServerMessage},
    };
    const std::int32_t limit = settings_.getNumber(SettingKey::ScreenLogMaxLine);
    std::lock_guard lock(mutex_);
    screenLog_.setLineLimit(limit);
    for (const Colors& c : colors) {
        screenLog_.setTextColor(c.kind, static_cast<std::uint32_t>(settings_.getNumber(c.text)));
        screenLog_.setBackColor(c.kind, static_cast<std::uint32_t>(settings_.getNumber(c.back)));
    }
}

bool LogSink::openLogFile(const std::string& programFolder, const std::tm& startDate) {
    const std::int32_t logType = settings_.getNumber(SettingKey::LogType);
    bool opened = false;
    std::string path;
    fileWriter_.flush(); // lines logged before go where they were meant to go
    {
        std::lock_guard lock(fileMutex_);
        opened = logFile_.open(programFolder + "log/", logType, startDate);
        path = logFile_.path();
    }
    // The failure is logged after fileMutex_ is released. If the line is queued for the file, the
    // stream is now null, so writeLines skips it.
    if (!opened) {
        logMessage(MessageKind::Error, "Cannot create or open file: '" + path + "'");
    }
    return opened;
}

void LogSink::logMessage(MessageKind kind, const std::string& text) {
    // Both targets are decided before locking, so a line that neither target takes costs no lock.
    const bool toScreen = screenLogOn_ && settings_.screenLogEnabled(kind) != 0;
    const bool toFile = fileLogOn_ && settings_.fileLogEnabled(kind) != 0;
    if (!toScreen && !toFile) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (toScreen) {
        screenLog_.append(text, kind);
        if (observer_) {
            observer_(kind, text);
        }
    }
    if (toFile) {
        // Under the sink's lock, so that the file gets the lines in the screen log's order.
        fileWriter_.push(text);
    }
}

void LogSink::flush() {
    fileWriter_.flush();
}

void LogSink::setScreenObserver(ScreenObserver observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::string LogSink::logFilePath() const {
    std::lock_guard lock(fileMutex_);
    return logFile_.path();
}

} // namespace tarvik
