#pragma once

// Small helpers shared by the benchmark clients: argument numbers and latency summaries.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarvik::bench {

// The decimal number in text when it lies in [low, high]; -1 otherwise.
inline long parseNumber(const char* text, long low, long high) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        return -1;
    }
    return value;
}

// The three-digit code that starts a reply line; -1 when it starts otherwise.
inline int replyCode(const std::string& line) {
    if (line.size() < 3) {
        return -1;
    }
    int value = 0;
    for (int i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return -1;
        }
        value = value * 10 + (line[i] - '0');
    }
    return value;
}

// " <prefix>p50_ms=.. <prefix>p99_ms=.. <prefix>max_ms=.." of the samples (milliseconds); "-"
// for each when there are none.
inline std::string latencySummary(std::vector<double> samples, const char* prefix = "") {
    char text[160];
    if (samples.empty()) {
        std::snprintf(text, sizeof text, " %sp50_ms=- %sp99_ms=- %smax_ms=-", prefix, prefix,
                      prefix);
        return text;
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
    };
    std::snprintf(text, sizeof text, " %sp50_ms=%.3f %sp99_ms=%.3f %smax_ms=%.3f", prefix, at(0.5),
                  prefix, at(0.99), prefix, samples.back());
    return text;
}

} // namespace tarvik::bench
