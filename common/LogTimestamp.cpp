/*
 * Builds log time stamp text from a calendar time or from now; localtime_r fills a local struct,
 * so threads calling at once share no state.
 */
#include "common/LogTimestamp.h"

#include <cstdio>

namespace tarvik {

std::tm localTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

std::string logTimestamp(const std::tm& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%d-%d-%d  %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string logTimestamp() {
    return logTimestamp(localTimeNow());
}

} // namespace tarvik
