/*
 * Thread-safe store of listing texts keyed by folder and variant, each entry living for a
 * countdown of seconds. Connection threads call lookup, insert and invalidate, while a
 * once-per-second tick ages entries and drops expired ones. Every method holds the single mutex
 * for its whole body.
 */
#include "config/DirectoryCache.h"

#include "common/StringUtil.h"

#include <algorithm>
#include <limits>

namespace tarvik {

namespace {

bool serves(const CacheEntry& entry, const CacheQuery& query) {
    // Folder paths compare exactly but owners ignore case, so a home listing made for "Bob" serves
    // "bob"; an empty owner matches only an empty query owner.
    return entry.directory == query.directory && entry.hideHiddenFiles == query.hideHiddenFiles &&
           equalsIgnoreCase(entry.owner, query.owner);
}

} // namespace

std::optional<std::string> DirectoryCache::lookup(const CacheQuery& query) {
    std::lock_guard lock(mutex_);
    for (CacheEntry& entry : entries_) {
        if (serves(entry, query)) {
            if (entry.hits < std::numeric_limits<std::int32_t>::max()) {
                ++entry.hits;
            }
            return entry.listing;
        }
    }
    return std::nullopt;
}

bool DirectoryCache::insert(CacheEntry entry, std::int32_t maxEntries) {
    std::lock_guard lock(mutex_);
    // The size is checked before appending, so with maxEntries 2 a third entry is still taken and
    // a fourth refused; a negative limit refuses every entry.
    if (maxEntries < 0 || entries_.size() > static_cast<std::size_t>(maxEntries)) {
        return false;
    }
    entries_.push_back(std::move(entry));
    return true;
}

void DirectoryCache::invalidate(std::string_view directory) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_,
                  [directory](const CacheEntry& entry) { return entry.directory == directory; });
}

void DirectoryCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

void DirectoryCache::tick() {
    std::lock_guard lock(mutex_);
    for (CacheEntry& entry : entries_) {
        if (entry.secondsLeft > 0) {
            --entry.secondsLeft;
        }
    }
    std::erase_if(entries_, [](const CacheEntry& entry) { return entry.secondsLeft <= 0; });
}

std::vector<CacheEntry> DirectoryCache::snapshot() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::size_t DirectoryCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

} // namespace tarvik
