#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarvik {

// The one-second window a data connection's speed limit is measured in: when it started and
// how many bytes moved in it.
struct SpeedLimitWindow {
    using Clock = std::chrono::steady_clock;

    Clock::time_point start;
    std::uint64_t bytes = 0;
};

// What the throttle asks of the caller before the next chunk.
struct ThrottleStep {
    // Sleep until then: the window's bytes passed the limit before it ended.
    std::optional<SpeedLimitWindow::Clock::time_point> sleepUntil;
    // The window had ended and a new one starts at `now`.
    bool windowRestarted = false;
};

// One call before every chunk, with the limit in KB/s (0 or less: none) and the current time.
// Within the window, more than `limit` whole kilobytes moved means: wait for the window's end.
// A call after the window's end starts a new one. Without a limit the window stays untouched.
ThrottleStep throttle(SpeedLimitWindow& window, std::int64_t limit,
                      SpeedLimitWindow::Clock::time_point now);

} // namespace tarvik
