#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// One cached listing text.
struct CacheEntry {
    std::string directory; // disk path of the listed folder; the key (compared exactly)
    std::string listing;   // the complete text as sent to the client
    std::string user;      // the account whose listing made the entry (shown, not compared)
    std::int32_t secondsLeft = 0;
    std::int32_t hits = 0;

    // The variant of the folder's listing this text is. A listing depends on more than the
    // folder: the hideHiddenFiles option of the account decides whether dot-files are in it,
    // and the listing of an account's home folder carries that account's virtual folder lines.
    // Serving the text by folder alone would show one account's dot-files or virtual folder
    // names to another, so an entry serves a lookup only for the same variant:
    std::int32_t hideHiddenFiles = 0; // the option value the text was built with
    // "" for a text every account may get; otherwise the name of the one account the text is
    // for (a home-folder listing that carries, or may carry, that account's virtual folders).
    std::string owner;
};

// What a listing asks the cache for: the folder and the variant it needs.
struct CacheQuery {
    std::string_view directory;
    std::int32_t hideHiddenFiles = 0;
    std::string_view owner; // as CacheEntry::owner; account names compare ignoring case
};

// Recently built listing texts, kept for a number of seconds. Connection threads look up,
// insert and invalidate; the controller thread ticks, clears and takes snapshots. One lock
// makes every operation atomic. The list is short (bounded by the size limit + 1) and is
// searched linearly; new entries go to the end.
class DirectoryCache {
public:
    // The listing of the first entry that serves the query; that entry's hits grow by one.
    std::optional<std::string> lookup(const CacheQuery& query);

    // Appends the entry unless the cache already holds more than maxEntries entries (there is
    // no eviction: while over the limit, new listings are not kept). True when appended.
    bool insert(CacheEntry entry, std::int32_t maxEntries);

    // Removes every entry of the folder, whatever its variant.
    void invalidate(std::string_view directory);
    void clear();

    // One second passed: every entry's secondsLeft drops by one, and entries reaching 0 go.
    void tick();

    std::vector<CacheEntry> snapshot() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<CacheEntry> entries_;
};

} // namespace tarvik
