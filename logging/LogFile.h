#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace tarvik {

// The log file under "log/" of the program folder: one file for every run ("Log Type" 0) or
// one named after the start date ("Log Type" 1). Opened once, appended to, flushed after each
// line or batch of lines.
class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // The file name for a log type and start date; empty for types that keep no file.
    static std::string fileName(std::int32_t logType, const std::tm& startDate);

    // Creates the folder if needed and opens folder + fileName for appending. False when the
    // file cannot be opened; path() then names the file that failed.
    bool open(const std::string& folder, std::int32_t logType, const std::tm& startDate);
    bool isOpen() const { return stream_ != nullptr; }
    const std::string& path() const { return path_; }

    // Writes the text and a line end, flushing both.
    void writeLine(const std::string& text);
    // Writes each line with its line end, then flushes once.
    template <typename Lines> void writeLines(const Lines& lines) {
        if (stream_ == nullptr) {
            return;
        }
        for (const std::string& text : lines) {
            std::fwrite(text.data(), 1, text.size(), stream_);
            std::fputc('\n', stream_);
        }
        std::fflush(stream_);
    }

private:
    std::string path_;
    std::FILE* stream_ = nullptr;
};

} // namespace tarvik
