// The bookkeeping behind the server's bounds under hostile load: connections waiting for their
// login, failed logins with their delays and bans, and bursts of messages.

#include "engine/BurstLimit.h"
#include "engine/LoginFailures.h"
#include "engine/PreLoginLimit.h"

#include <gtest/gtest.h>

using namespace tarvik;
using namespace std::chrono_literals;
using Admission = PreLoginLimit::Admission;

TEST(PreLoginLimit, CapsPerAddressAndInTotalAndPlacesComeBack) {
    PreLoginLimit limit(2, 3);
    struct Step {
        const char* address;
        bool enter; // false: leave
        Admission expected;
    };
    const std::vector<Step> steps{
        {"10.0.0.1", true, Admission::Admitted},
        {"10.0.0.1", true, Admission::Admitted},
        {"10.0.0.1", true, Admission::AddressFull}, // a third from the same address
        {"10.0.0.2", true, Admission::Admitted},
        {"10.0.0.3", true, Admission::TotalFull}, // a new address, but all places taken
        {"10.0.0.1", false, Admission::Admitted},
        {"10.0.0.3", true, Admission::Admitted}, // the freed place
        {"10.0.0.1", true, Admission::TotalFull},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        if (steps[i].enter) {
            EXPECT_EQ(limit.enter(steps[i].address), steps[i].expected);
        } else {
            limit.leave(steps[i].address);
        }
    }
    EXPECT_EQ(limit.count(), 3u);
    EXPECT_EQ(limit.count("10.0.0.1"), 1u);
    limit.leave("10.0.0.9"); // never entered: changes nothing
    EXPECT_EQ(limit.count(), 3u);
}

TEST(PreLoginLimit, ThePerAddressCapNeverPassesTheTotalAndDescriptorsBoundIt) {
    PreLoginLimit limit(64, 10);
    EXPECT_EQ(limit.perAddressCap(), 10u);
    limit.setCaps(0, 0);
    EXPECT_EQ(limit.perAddressCap(), 1u);
    EXPECT_EQ(limit.totalCap(), 1u);
    // At the common soft limit of 1,024 descriptors, half of them for such connections at four
    // descriptors each.
    EXPECT_EQ(PreLoginLimit::affordable(1024), 128u);
    EXPECT_EQ(PreLoginLimit::affordable(3), 1u);
}

TEST(LoginFailures, DelayDoublesWithRecentFailuresUpToItsCap) {
    const std::vector<std::pair<std::size_t, std::chrono::milliseconds>> cases{
        {1, 500ms}, {2, 1000ms}, {3, 2000ms}, {4, 4000ms}, {5, 4000ms}, {1000, 4000ms}};
    for (const auto& [failures, delay] : cases) {
        EXPECT_EQ(LoginFailures::delayFor(failures), delay) << failures;
    }
}

TEST(LoginFailures, DelaysArePerAddressAndForgetOldFailures) {
    LoginFailures failures;
    const LoginFailures::BanPolicy off;
    const auto start = LoginFailures::Clock::time_point{} + 1h;
    EXPECT_EQ(failures.recordFailure("10.0.0.1", off, start).delay, 500ms);
    EXPECT_EQ(failures.recordFailure("10.0.0.1", off, start + 1s).delay, 1000ms);
    EXPECT_EQ(failures.recordFailure("10.0.0.1", off, start + 2s).delay, 2000ms);
    // Another address starts from the first delay.
    EXPECT_EQ(failures.recordFailure("10.0.0.2", off, start + 2s).delay, 500ms);
    // A minute after the first failure it no longer counts, nor after the others.
    EXPECT_EQ(failures.recordFailure("10.0.0.1", off, start + 60s).delay, 2000ms);
    EXPECT_EQ(failures.recordFailure("10.0.0.1", off, start + 200s).delay, 500ms);
    EXPECT_FALSE(failures.isBanned("10.0.0.1", start + 200s)); // no ban while it is off
}

TEST(LoginFailures, BanStartsAtTheCountWithinTheWindowAndEndsOrIsLifted) {
    LoginFailures::BanPolicy policy;
    policy.failures = 3;
    policy.window = 10s;
    policy.length = 30s;
    LoginFailures failures;
    const auto t = LoginFailures::Clock::time_point{} + 1h;
    EXPECT_FALSE(failures.recordFailure("10.0.0.1", policy, t).banned);
    EXPECT_FALSE(failures.recordFailure("10.0.0.1", policy, t + 6s).banned);
    // The first failure left the window: still two within it.
    EXPECT_FALSE(failures.recordFailure("10.0.0.1", policy, t + 11s).banned);
    EXPECT_TRUE(failures.recordFailure("10.0.0.1", policy, t + 12s).banned);
    EXPECT_TRUE(failures.isBanned("10.0.0.1", t + 13s));
    EXPECT_FALSE(failures.isBanned("10.0.0.2", t + 13s));

    const std::vector<LoginFailures::Ban> bans = failures.bans(t + 12s + 500ms);
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0].address, "10.0.0.1");
    EXPECT_EQ(bans[0].remaining, 30s); // 29.5 s shown rounded up

    EXPECT_FALSE(failures.isBanned("10.0.0.1", t + 42s)); // ended by itself
    EXPECT_TRUE(failures.bans(t + 42s).empty());
    // Its failures went with it: the next one is delayed as a first one and bans nothing.
    const LoginFailures::Outcome next = failures.recordFailure("10.0.0.1", policy, t + 43s);
    EXPECT_EQ(next.delay, 500ms);
    EXPECT_FALSE(next.banned);

    for (int i = 0; i < 3; ++i) {
        failures.recordFailure("10.0.0.3", policy, t + 50s);
    }
    EXPECT_TRUE(failures.lift("10.0.0.3", t + 51s));
    EXPECT_FALSE(failures.isBanned("10.0.0.3", t + 51s));
    EXPECT_FALSE(failures.lift("10.0.0.3", t + 51s));
}

TEST(LoginFailures, ABanNeedsAllThreeSettings) {
    const std::vector<LoginFailures::BanPolicy> incomplete{
        {0, 10s, 30s}, {1, 0s, 30s}, {1, 10s, 0s}};
    for (const LoginFailures::BanPolicy& policy : incomplete) {
        LoginFailures failures;
        EXPECT_FALSE(failures.recordFailure("10.0.0.1", policy).banned);
        EXPECT_FALSE(failures.isBanned("10.0.0.1"));
    }
}

TEST(BurstLimit, AllowsCountPerPeriodAndReportsEachBurstOnce) {
    using Verdict = BurstLimit::Verdict;
    BurstLimit limit(2, 1s);
    const auto t = BurstLimit::Clock::time_point{} + 1h;
    EXPECT_EQ(limit.take(t), Verdict::Allowed);
    EXPECT_EQ(limit.take(t + 100ms), Verdict::Allowed);
    EXPECT_EQ(limit.take(t + 200ms), Verdict::RefusedFirst);
    EXPECT_EQ(limit.take(t + 300ms), Verdict::Refused);
    EXPECT_EQ(limit.take(t + 1s), Verdict::Allowed);      // the first left the period
    EXPECT_EQ(limit.take(t + 1s), Verdict::RefusedFirst); // a new burst is reported again
}
