// The record of recently used passive ports, driven by explicit times.

#include "engine/RecentPassivePorts.h"

#include <gtest/gtest.h>
#include <vector>

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

using Clock = RecentPassivePorts::Clock;
const Clock::time_point kNow = Clock::time_point{} + 1000s;

} // namespace

TEST(RecentPassivePorts, LowestPortSkipsOnlyPortsStillRecent) {
    RecentPassivePorts recent;
    recent.markUsed(5000, kNow + 60s);
    recent.markUsed(5001, kNow + 60s);
    recent.markUsed(5002, kNow - 1s); // expired: free again
    recent.markUsed(5004, kNow + 60s);
    struct Case {
        int from, to, lowest;
    };
    const std::vector<Case> cases = {
        {5000, 5010, 5002},                     // 5000 and 5001 recent, 5002 expired
        {5003, 5010, 5003},                     // a gap right at the start
        {5004, 5010, 5005}, {5000, 5001, 5002}, // every port of the range is recent: past the end
        {4990, 5010, 4990},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + "-" + std::to_string(c.to));
        EXPECT_EQ(recent.lowestNotRecent(c.from, c.to, kNow), c.lowest);
    }
    // The recent ones come in order; expired ones are gone.
    EXPECT_EQ(recent.recentIn(4000, 6000, kNow), (std::vector<int>{5000, 5001, 5004}));
    EXPECT_EQ(recent.recentIn(5001, 5003, kNow), (std::vector<int>{5001}));
    // A minute later every mark has run out.
    EXPECT_EQ(recent.lowestNotRecent(5000, 5010, kNow + 61s), 5000);
    EXPECT_TRUE(recent.recentIn(4000, 6000, kNow + 61s).empty());
}

TEST(RecentPassivePorts, LaterMarkWinsAndForgetFreesAtOnce) {
    RecentPassivePorts recent;
    recent.markUsed(7000, kNow + 60s);
    recent.markUsed(7000, kNow + 10s); // an earlier end does not shorten the mark
    EXPECT_EQ(recent.lowestNotRecent(7000, 7000, kNow + 30s), 7001);
    recent.markUsed(7000, kNow + 90s);
    EXPECT_EQ(recent.lowestNotRecent(7000, 7000, kNow + 70s), 7001);
    recent.forget(7000);
    EXPECT_EQ(recent.lowestNotRecent(7000, 7000, kNow), 7000);
    EXPECT_TRUE(recent.recentIn(7000, 7000, kNow).empty());
}
