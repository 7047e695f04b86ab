/*
 * Exercises the directory listing cache through its whole life cycle. Entries built by a local
 * helper are inserted under a size limit and looked up by folder, hidden-file flag and owner.
 * tick() ages them by one second per call, and invalidate() or clear() drops them. snapshot()
 * returns the entries in insertion order, so the tests can check hit counts and remaining seconds.
 * The last test runs several inserting threads against a tick loop to check that concurrent use
 * leaves only complete entries.
 */
#include "config/DirectoryCache.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace tarvik;

namespace {

// Builds an entry with a fixed user. By default it lives 600 ticks, hides dot-files and has no
// owner, which is the variant a lookup of {directory, 1, ""} asks for.
CacheEntry entry(std::string directory, std::string listing, std::int32_t seconds = 600,
                 std::int32_t hideHiddenFiles = 1, std::string owner = "") {
    CacheEntry e;
    e.directory = std::move(directory);
    e.listing = std::move(listing);
    e.user = "maker";
    e.secondsLeft = seconds;
    e.hideHiddenFiles = hideHiddenFiles;
    e.owner = std::move(owner);
    return e;
}

TEST(DirectoryCacheTest, LookupServesOnlyTheSameFolderAndVariant) {
    DirectoryCache cache;
    cache.insert(entry("/srv/a", "plain"), 25);
    cache.insert(entry("/srv/a", "with dot-files", 600, 0), 25);
    cache.insert(entry("/srv/a", "alice's home", 600, 1, "alice"), 25);
    struct Case {
        const char* directory;
        std::int32_t hideHiddenFiles;
        const char* owner;
        const char* expected; // nullptr: nothing
    };
    // A hit needs the directory to match byte for byte and the hidden-file flag to be equal. The
    // owner only has to match ignoring ASCII case, so a different owner or a different flag finds
    // nothing.
    const Case cases[] = {
        {"/srv/a", 1, "", "plain"},
        {"/srv/a", 0, "", "with dot-files"},
        {"/srv/a", 1, "alice", "alice's home"},
        {"/srv/a", 1, "ALICE", "alice's home"}, // account names ignore case
        {"/srv/a", 1, "bob", nullptr},
        {"/srv/a", 0, "alice", nullptr},
        {"/srv/A", 1, "", nullptr},  // disk paths compare exactly
        {"/srv/a/", 1, "", nullptr}, // whole string
        {"/srv", 1, "", nullptr},
    };
    for (const Case& c : cases) {
        const auto found = cache.lookup({c.directory, c.hideHiddenFiles, c.owner});
        if (c.expected == nullptr) {
            EXPECT_FALSE(found) << c.directory << " " << c.hideHiddenFiles << " " << c.owner;
        } else {
            ASSERT_TRUE(found) << c.directory << " " << c.hideHiddenFiles << " " << c.owner;
            EXPECT_EQ(*found, c.expected);
        }
    }
}

// Lookup stops at the first matching entry in insertion order. The later duplicate is never
// served, so its hit count stays 0 while the first entry counts both lookups.
TEST(DirectoryCacheTest, FirstMatchingEntryIsServedAndCountsItsHits) {
    DirectoryCache cache;
    cache.insert(entry("/srv/a", "first"), 25);
    cache.insert(entry("/srv/a", "second"), 25);
    EXPECT_EQ(cache.lookup({"/srv/a", 1, ""}), "first");
    EXPECT_EQ(cache.lookup({"/srv/a", 1, ""}), "first");
    const std::vector<CacheEntry> entries = cache.snapshot();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].hits, 2);
    EXPECT_EQ(entries[1].hits, 0);
}

TEST(DirectoryCacheTest, InsertIsRefusedWhileTheCountIsAboveTheLimit) {
    DirectoryCache cache;
    // Limit 25: up to 26 entries; the 27th waits until an entry expires.
    for (int i = 0; i < 26; ++i) {
        // Only /d0 gets 1 second, so a single tick removes exactly one entry and makes room.
        EXPECT_TRUE(cache.insert(entry("/d" + std::to_string(i), "x", i == 0 ? 1 : 600), 25));
    }
    // With 26 entries the count is above 25, so the insert is refused and the list is unchanged.
    EXPECT_FALSE(cache.insert(entry("/late", "x"), 25));
    EXPECT_EQ(cache.size(), 26u);
    cache.tick(); // the first entry expires
    EXPECT_TRUE(cache.insert(entry("/late", "x"), 25));
    // An accepted entry is appended at the end of the list.
    EXPECT_EQ(cache.snapshot().back().directory, "/late");

    DirectoryCache none;
    EXPECT_TRUE(none.insert(entry("/a", "x"), 0)); // 0 entries is not above 0
    EXPECT_FALSE(none.insert(entry("/b", "x"), 0));
}

TEST(DirectoryCacheTest, EveryTickTakesOneSecondAndEntriesReachingZeroGo) {
    DirectoryCache cache;
    cache.insert(entry("/long", "x", 600), 25);
    cache.insert(entry("/short", "x", 2), 25);
    cache.tick();
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.snapshot()[0].secondsLeft, 599);
    EXPECT_EQ(cache.snapshot()[1].secondsLeft, 1);
    cache.tick();
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.snapshot()[0].directory, "/long");
    // Ticks 3 through 599 leave /long at 1 second; it goes on the 600th tick, when its count
    // reaches 0.
    for (int i = 2; i < 599; ++i) {
        cache.tick();
    }
    EXPECT_EQ(cache.size(), 1u);
    cache.tick(); // the 600th tick
    EXPECT_EQ(cache.size(), 0u);
}

TEST(DirectoryCacheTest, InvalidateDropsEveryVariantOfTheFolderOnly) {
    DirectoryCache cache;
    cache.insert(entry("/srv/a", "plain"), 25);
    cache.insert(entry("/srv/b", "other"), 25);
    cache.insert(entry("/srv/a", "dot-files", 600, 0), 25);
    cache.insert(entry("/srv/a", "home", 600, 1, "alice"), 25);
    // Every entry whose directory equals the argument goes, whatever its hide flag or owner, and
    // /srv/b stays.
    cache.invalidate("/srv/a");
    const std::vector<CacheEntry> entries = cache.snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].directory, "/srv/b");
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
}

// Connection threads and the controller thread use the cache at once (run under TSan to see
// a missing lock).
TEST(DirectoryCacheTest, ConcurrentUseKeepsTheListConsistent) {
    DirectoryCache cache;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            const std::string folder = "/f" + std::to_string(t);
            for (int i = 0; i < 500; ++i) {
                // At most 200 ticks run against entries that live 1000 seconds, so no entry can
                // expire by ticking. An entry left at the end with 0 seconds or another listing
                // would show that concurrent updates interfered.
                cache.insert(entry(folder, "x", 1000), 1000);
                cache.lookup({folder, 1, ""});
                // Every seventh round drops the thread's own folder, so removals interleave with
                // other threads' inserts, lookups and the ticks.
                if (i % 7 == 0) {
                    cache.invalidate(folder);
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        cache.tick();
        cache.snapshot();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const CacheEntry& e : cache.snapshot()) {
        EXPECT_GT(e.secondsLeft, 0);
        EXPECT_EQ(e.listing, "x");
    }
}

} // namespace
