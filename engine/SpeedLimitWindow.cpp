/*
 * Tells the caller, before each chunk, either to sleep until the current one-second window ends or
 * that a new window has begun; window.bytes is only reset here, never added to.
 */
#include "engine/SpeedLimitWindow.h"

namespace tarvik {

ThrottleStep throttle(SpeedLimitWindow& window, std::int64_t limit,
                      SpeedLimitWindow::Clock::time_point now) {
    ThrottleStep step;
    if (limit <= 0) {
        return step;
    }
    const auto windowEnd = window.start + std::chrono::milliseconds(1000);
    if (now < windowEnd) {
        // Whole kilobytes count: with limit 100, 103423 bytes gives 100 and no wait, while 103424
        // gives 101 and a sleep until windowEnd.
        if (static_cast<std::int64_t>(window.bytes / 1024) > limit) {
            step.sleepUntil = windowEnd;
        }
        return step;
    }
    window.start = now;
    window.bytes = 0;
    step.windowRestarted = true;
    return step;
}

} // namespace tarvik
