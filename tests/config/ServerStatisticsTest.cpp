/*
 * Tests the server statistics store, which keeps seven 32-bit counters twice: once for this run
 * and once summed over all runs. The all-runs set is saved to statis.wfd in the given folder.
 * apply() routes a traffic event to a byte counter or an outcome counter, loginCounted() and
 * loggedInConnectionClosed() move the connection count, and reset() zeroes both sets. load() fills
 * only the all-runs set and records in lastLoad() whether the file was whole, missing, foreign or
 * damaged, together with a text detail. On disk the data is a length-prefixed header followed by
 * the counters at four bytes each.
 */
#include "config/ServerStatistics.h"

#include "tests/support/ByteText.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;

namespace {

const std::string kHeaderText = "Tarvik Server Statistics Data";
// The first byte is the header's length, 29 characters.
const std::string kHeader = bytes({29}) + kHeaderText;

// The seven counters in file order.
std::string counters(std::initializer_list<std::uint32_t> values) {
    std::string out;
    for (std::uint32_t v : values) {
        out += le32(v);
    }
    return out;
}

std::string statisticsFile(const TempDir& dir) {
    return readFile(dir.file("statis.wfd"));
}

const StatisticsValues kZero{};

} // namespace

TEST(ServerStatistics, SavesTheAllRunsCountersIn58BytesAndLoadsThemBack) {
    TempDir dir;
    ServerStatistics stats(dir.path());
    stats.apply(TrafficKind::BytesReceived, 0x01020304);
    stats.apply(TrafficKind::BytesSent, 1000);
    stats.loginCounted();
    stats.loginCounted();
    // Outcome codes 2 to 5 raise the fourth to seventh counters; repeating them 3, 4, 5 and 6
    // times gives each counter a distinct value.
    const std::pair<int, int> transfers[] = {{2, 3}, {3, 4}, {4, 5}, {5, 6}};
    for (const auto& [code, times] : transfers) {
        for (int i = 0; i < times; ++i) {
            stats.apply(TrafficKind::Outcome, static_cast<std::uint64_t>(code));
        }
    }
    const StatisticsValues expected{0x01020304, 1000, 2, 3, 4, 5, 6};
    EXPECT_EQ(stats.thisRun(), expected);
    EXPECT_EQ(stats.allRuns(), expected);

    ASSERT_TRUE(stats.save());
    const std::string file = statisticsFile(dir);
    // 58 bytes is the one-byte length, the 29-byte header and seven four-byte counters.
    EXPECT_EQ(file.size(), 58u);
    EXPECT_EQ(file, kHeader + counters({0x01020304, 1000, 2, 3, 4, 5, 6}));

    ServerStatistics next(dir.path());
    // A fresh store's this-run counters start at zero, and load() fills only the all-runs set.
    next.load();
    EXPECT_EQ(next.allRuns(), expected);
    EXPECT_EQ(next.thisRun(), kZero);
}

TEST(ServerStatistics, LoadAcceptsEveryHeaderLengthForm) {
    // The same length 0x1D is written in three forms: a single byte, an 0xFF marker followed by a
    // two-byte length, and three 0xFF bytes followed by a four-byte length.
    const std::string prefixes[] = {
        bytes({0x1D}),
        bytes({0xFF, 0x1D, 0x00}),
        bytes({0xFF, 0xFF, 0xFF, 0x1D, 0x00, 0x00, 0x00}),
    };
    for (const std::string& prefix : prefixes) {
        TempDir dir;
        writeFile(dir.file("statis.wfd"), prefix + kHeaderText + counters({1, 2, 3, 4, 5, 6, 7}));
        ServerStatistics stats(dir.path());
        stats.load();
        EXPECT_EQ(stats.allRuns(), (StatisticsValues{1, 2, 3, 4, 5, 6, 7})) << prefix.size();
    }
}

TEST(ServerStatistics, ForeignHeaderIsIgnoredAndReplacedAtTheNextSave) {
    // A header that differs in case, is one character short or uses other words counts as foreign.
    const std::string headers[] = {"tarvik Server Statistics Data", "Tarvik Server Statistics Dat",
                                   "Tarvik Server Users Data"};
    for (const std::string& header : headers) {
        TempDir dir;
        writeFile(dir.file("statis.wfd"), bytes({static_cast<int>(header.size())}) + header +
                                              counters({1, 2, 3, 4, 5, 6, 7}));
        ServerStatistics stats(dir.path());
        // A foreign file makes load() return false and leaves the counters at zero, and save()
        // then writes the store's own header over it.
        EXPECT_FALSE(stats.load()) << header;
        EXPECT_EQ(stats.lastLoad().state, DataFileLoad::State::Foreign) << header;
        EXPECT_EQ(stats.allRuns(), kZero) << header;
        ASSERT_TRUE(stats.save());
        EXPECT_EQ(statisticsFile(dir), kHeader + counters({0, 0, 0, 0, 0, 0, 0}));
    }
}

TEST(ServerStatistics, ShortFileKeepsTheCountersReadBeforeItsEnd) {
    const std::string whole = kHeader + counters({1, 2, 3, 4, 5, 6, 7});
    struct Case {
        std::size_t length;
        StatisticsValues loaded;
    };
    // The counters begin at byte 30, so lengths up to 33 hold no whole counter and 34 holds the
    // first. Length 41 holds two whole counters and three bytes of the third, and 57 stops one
    // byte short of the seventh.
    const Case cases[] = {
        {0, {}},
        {20, {}},
        {30, {}},
        {33, {}},
        {34, {1, 0, 0, 0, 0, 0, 0}},
        {41, {1, 2, 0, 0, 0, 0, 0}},
        {57, {1, 2, 3, 4, 5, 6, 0}},
        {58, {1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("statis.wfd"), whole.substr(0, c.length));
        ServerStatistics stats(dir.path());
        // Any length short of 58 is damaged and load() returns false, yet counters read completely
        // before the cut are kept.
        EXPECT_EQ(stats.load(), c.length == whole.size()) << c.length;
        EXPECT_EQ(stats.lastLoad().state, c.length == whole.size() ? DataFileLoad::State::Whole
                                                                   : DataFileLoad::State::Damaged)
            << c.length;
        EXPECT_EQ(stats.allRuns(), c.loaded) << c.length;
    }
    TempDir dir;
    writeFile(dir.file("statis.wfd"), whole.substr(0, 41));
    ServerStatistics stats(dir.path());
    stats.load();
    EXPECT_EQ(stats.lastLoad().detail,
              "2 of 7 counters read, the data breaks off at byte 38 of 41");
    // Two extra bytes after complete data also make load() return false, after all seven counters
    // were read.
    writeFile(dir.file("statis.wfd"), whole + "!!");
    EXPECT_FALSE(stats.load());
    EXPECT_EQ(stats.lastLoad().detail, "7 counters read, then 2 bytes after the end of the data");
}

TEST(ServerStatistics, MissingFileOrFolderChangesNothing) {
    TempDir dir;
    // The folder does not exist. A missing file counts as a successful load that changes nothing,
    // while save() into that folder returns false.
    ServerStatistics stats(dir.path() + "missing/");
    EXPECT_TRUE(stats.load());
    EXPECT_EQ(stats.lastLoad().state, DataFileLoad::State::Missing);
    EXPECT_EQ(stats.allRuns(), kZero);
    stats.loginCounted();
    EXPECT_FALSE(stats.save());
}

TEST(ServerStatistics, EachEventRaisesOnlyItsOwnCounterInBothSets) {
    struct Case {
        std::int32_t kind; // a TrafficKind value, or one outside it
        std::uint64_t amount;
        StatisticsValues after;
    };
    // Kind 0 raises the sent bytes and kind 1 the received bytes by the amount. Kind 2 takes the
    // amount as an outcome code and raises one of the last four counters by one.
    const Case cases[] = {
        {0, 1536, {0, 1536, 0, 0, 0, 0, 0}},
        {1, 1536, {1536, 0, 0, 0, 0, 0, 0}},
        {2, 2, {0, 0, 0, 1, 0, 0, 0}},
        {2, 3, {0, 0, 0, 0, 1, 0, 0}},
        {2, 4, {0, 0, 0, 0, 0, 1, 0}},
        {2, 5, {0, 0, 0, 0, 0, 0, 1}},
        // Unknown transfer event kinds and unknown first parameters change nothing.
        {2, 0, {}},
        {2, 1, {}},
        {2, 6, {}},
        {2, 0x100000002ull, {}},
        {3, 100, {}},
        {-1, 5, {}},
        {1226, 1, {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ServerStatistics stats(dir.path());
        stats.apply(static_cast<TrafficKind>(c.kind), c.amount);
        EXPECT_EQ(stats.thisRun(), c.after) << c.kind << " " << c.amount;
        EXPECT_EQ(stats.allRuns(), c.after) << c.kind << " " << c.amount;
    }
}

TEST(ServerStatistics, ByteCountersWrapAt32Bits) {
    TempDir dir;
    ServerStatistics stats(dir.path());
    stats.apply(TrafficKind::BytesReceived, 4294967295u);
    // 0xFFFFFFFF plus 2 is 0x100000001, and keeping the low 32 bits leaves 1.
    stats.apply(TrafficKind::BytesReceived, 2);
    EXPECT_EQ(stats.thisRun().received, 1u);
    EXPECT_EQ(stats.allRuns().received, 1u);
    // Only the low 32 bits of a larger amount count.
    stats.apply(TrafficKind::BytesSent, 0x100000005ull);
    EXPECT_EQ(stats.thisRun().sent, 5u);
}

TEST(ServerStatistics, LogoutTakesTheLoginOffThisRunOnly) {
    TempDir dir;
    ServerStatistics stats(dir.path());
    stats.loginCounted();
    stats.loginCounted();
    stats.loggedInConnectionClosed();
    EXPECT_EQ(stats.thisRun().connections, 1u);
    EXPECT_EQ(stats.allRuns().connections, 2u);

    // After a reset with a user still logged in, that user's logout stays at 0.
    stats.reset();
    // The this-run count does not go below zero.
    stats.loggedInConnectionClosed();
    EXPECT_EQ(stats.thisRun().connections, 0u);
    stats.loginCounted();
    EXPECT_EQ(stats.thisRun().connections, 1u);
}

TEST(ServerStatistics, ResetThenSaveWritesZeros) {
    TempDir dir;
    writeFile(dir.file("statis.wfd"), kHeader + counters({1, 2, 3, 4, 5, 6, 7}));
    ServerStatistics stats(dir.path());
    stats.load();
    stats.apply(TrafficKind::BytesSent, 10);
    stats.loginCounted();
    stats.reset();
    EXPECT_EQ(stats.thisRun(), kZero);
    EXPECT_EQ(stats.allRuns(), kZero);
    ASSERT_TRUE(stats.save());
    EXPECT_EQ(statisticsFile(dir), kHeader + counters({0, 0, 0, 0, 0, 0, 0}));
}

TEST(ServerStatistics, LogoutsOnConnectionThreadsRaceLoginsExactly) {
    TempDir dir;
    ServerStatistics stats(dir.path());
    // All 10000 logins are counted before the threads start, so the 10000 closes can never push
    // the count below zero. The final this-run value is exactly 10000 + 3000 - 10000 = 3000.
    constexpr int kThreads = 4;
    constexpr int kClosesPerThread = 2500;
    for (int i = 0; i < kThreads * kClosesPerThread; ++i) {
        stats.loginCounted();
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kClosesPerThread; ++i) {
                stats.loggedInConnectionClosed();
            }
        });
    }
    // These logins run on the main thread while the closes run, so increments and decrements race.
    for (int i = 0; i < 3000; ++i) {
        stats.loginCounted();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(stats.thisRun().connections, 3000u);
    EXPECT_EQ(stats.allRuns().connections, kThreads * kClosesPerThread + 3000u);
}
