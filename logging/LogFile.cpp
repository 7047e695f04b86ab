/*
 * Names, opens and appends to the server's log file. fileName picks the name from the log type,
 * and open closes any earlier stream before it opens folder plus name for appending. Each written
 * line is flushed at once.
 */
#include "logging/LogFile.h"

#include <cstdint>
#include <sys/stat.h>

namespace tarvik {

LogFile::~LogFile() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
    }
}

std::string LogFile::fileName(std::int32_t logType, const std::tm& startDate) {
    if (logType == 0) {
        return "TarvikServer.log";
    }
    if (logType == 1) {
        char name[32];
        std::snprintf(name, sizeof name, "%04d%02d%02d.txt", startDate.tm_year + 1900,
                      startDate.tm_mon + 1, startDate.tm_mday);
        return name;
    }
    return {};
}

bool LogFile::open(const std::string& folder, std::int32_t logType, const std::tm& startDate) {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    path_.clear();
    const std::string name = fileName(logType, startDate);
    if (name.empty()) {
        return true; // this log type keeps no file
    }
    ::mkdir(folder.c_str(), 0755); // an existing folder is fine; a failure shows at the open
    path_ = folder + name;
    // "e" asks for close-on-exec on glibc. path_ is set before the open, so path() names the file
    // even when the open fails.
    stream_ = std::fopen(path_.c_str(), "ae");
    return stream_ != nullptr;
}

void LogFile::writeLine(const std::string& text) {
    if (stream_ == nullptr) {
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::fputc('\n', stream_);
    std::fflush(stream_);
}

} // namespace tarvik
