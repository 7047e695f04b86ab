// The speed limit's one-second window, driven by a clock the test moves (no sleeping).

#include "engine/SpeedLimitWindow.h"

#include <gtest/gtest.h>
#include <vector>

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

using Clock = SpeedLimitWindow::Clock;
const Clock::time_point kStart = Clock::time_point{} + 1000s;

} // namespace

// 10 KB/s with a client that takes every chunk at once: three chunks, the sleep until the
// window ends, one more chunk counted in the old window, and the next call starts a new one.
TEST(SpeedLimitWindow, TenKilobytesPerSecondPass16384BytesPerSecond) {
    SpeedLimitWindow window{kStart, 0};
    Clock::time_point now = kStart;
    std::vector<Clock::time_point> sleeps;
    std::vector<std::uint64_t> bytesPerSecond(5, 0);
    for (int chunk = 0; chunk < 19; ++chunk) {
        const ThrottleStep step = throttle(window, 10, now);
        if (step.sleepUntil) {
            sleeps.push_back(*step.sleepUntil);
            now = *step.sleepUntil; // the sleep ends exactly at the window's end
        }
        const auto second = static_cast<std::size_t>((now - kStart) / 1s);
        ASSERT_LT(second, bytesPerSecond.size());
        // The chunk is sent at once (before the clock moves) and counted in the window.
        bytesPerSecond[second] += 4096;
        window.bytes += 4096;
    }
    // Chunk 4 of each window goes out after the sleep, at the next window's first instant,
    // but is counted in the old window; the chunk after it restarts the window.
    EXPECT_EQ(sleeps,
              (std::vector<Clock::time_point>{kStart + 1s, kStart + 2s, kStart + 3s, kStart + 4s}));
    EXPECT_EQ(bytesPerSecond, (std::vector<std::uint64_t>{12288, 16384, 16384, 16384, 16384}));
}

TEST(SpeedLimitWindow, SleepsOnlyPastWholeKilobytesOverTheLimitWithinTheWindow) {
    struct Case {
        const char* what;
        std::int64_t limit;
        std::uint64_t bytes;
        Clock::duration sinceStart;
        bool sleeps;
        bool restarts;
    };
    const Case cases[] = {
        {"no limit", 0, 1u << 30, 10ms, false, false},
        {"negative limit counts as none", -5, 1u << 30, 10ms, false, false},
        {"no limit leaves an old window alone", 0, 1u << 30, 5s, false, false},
        {"exactly the limit", 10, 10240, 10ms, false, false},
        {"below the next whole kilobyte", 10, 11263, 999ms, false, false},
        {"one whole kilobyte over", 10, 11264, 999ms, true, false},
        {"window over at exactly one second", 10, 1u << 20, 1000ms, false, true},
        {"window long over", 10, 0, 1h, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpeedLimitWindow window{kStart, c.bytes};
        const Clock::time_point now = kStart + c.sinceStart;
        const ThrottleStep step = throttle(window, c.limit, now);
        EXPECT_EQ(step.sleepUntil.has_value(), c.sleeps);
        if (step.sleepUntil) {
            EXPECT_EQ(*step.sleepUntil, kStart + 1s);
        }
        EXPECT_EQ(step.windowRestarted, c.restarts);
        EXPECT_EQ(window.start, c.restarts ? now : kStart);
        EXPECT_EQ(window.bytes, c.restarts ? 0u : c.bytes);
    }
}
