/*
 * Keeps, per port, the clock second until which the port counts as recent, in a table allocated at
 * the first mark; every access takes one mutex. markUsed and forget write the table, and
 * lowestNotRecent and recentIn compare it with the current second. While the table does not exist,
 * every port reads as not recent and recentIn finds none.
 */
#include "engine/RecentPassivePorts.h"

#include <algorithm>
#include <limits>

namespace tarvik {

RecentPassivePorts& RecentPassivePorts::instance() {
    // A function-local static: built on the first call, once per process, with its construction
    // made thread-safe by the language.
    static RecentPassivePorts record;
    return record;
}

std::uint32_t RecentPassivePorts::secondsUntil(Clock::time_point until) {
    // Rounding `until` up while secondsAt rounds `now` down keeps a port recent through its last
    // partial second: an `until` of 100.2 s stores 101, and at 100.9 s the current second is 100,
    // so 101 > 100 still counts as recent. The clamp keeps negative or oversized counts inside
    // uint32.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(until.time_since_epoch()).count();
    return static_cast<std::uint32_t>(
        std::clamp<decltype(seconds)>(seconds, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t RecentPassivePorts::secondsAt(Clock::time_point now) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    return static_cast<std::uint32_t>(
        std::clamp<decltype(seconds)>(seconds, 0, std::numeric_limits<std::uint32_t>::max()));
}

void RecentPassivePorts::markUsed(int port, Clock::time_point until) {
    if (port < 0 || port >= kPorts) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!recentUntil_) {
        // calloc returns zeroed memory, and 0 is never greater than the current second, so every
        // port starts as not recent.
        recentUntil_.reset(static_cast<std::uint32_t*>(std::calloc(kPorts, sizeof(std::uint32_t))));
        if (!recentUntil_) {
            return; // no record: every port is simply tried lowest first
        }
    }
    // std::max keeps the later of two deadlines, so an earlier mark never shortens a later one.
    recentUntil_[port] = std::max(recentUntil_[port], secondsUntil(until));
}

void RecentPassivePorts::forget(int port) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (recentUntil_ && port >= 0 && port < kPorts) {
        recentUntil_[port] = 0;
    }
}

int RecentPassivePorts::lowestNotRecent(int from, int to, Clock::time_point now) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t second = secondsAt(now);
    // A negative `from` starts at 0, and ports past the table count as not recent; to + 1 is
    // returned when every port up to `to` is recent.
    for (int port = std::max(from, 0); port <= to; ++port) {
        if (!recentUntil_ || port >= kPorts || recentUntil_[port] <= second) {
            return port;
        }
    }
    return to + 1;
}

std::vector<int> RecentPassivePorts::recentIn(int from, int to, Clock::time_point now) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> ports;
    if (!recentUntil_) {
        return ports;
    }
    const std::uint32_t second = secondsAt(now);
    // The upper bound is clamped to the last table index, so a `to` of 65536 or more never reads
    // past the table.
    for (int port = std::max(from, 0); port <= std::min(to, kPorts - 1); ++port) {
        if (recentUntil_[port] > second) {
            ports.push_back(port);
        }
    }
    return ports;
}

} // namespace tarvik
