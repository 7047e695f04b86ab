#include "engine/RecentPassivePorts.h"

namespace tarvik {

RecentPassivePorts& RecentPassivePorts::instance() {
    static RecentPassivePorts record;
    return record;
}

void RecentPassivePorts::markUsed(int port, Clock::time_point until) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto [entry, added] = recentUntil_.try_emplace(port, until);
    if (!added && entry->second < until) {
        entry->second = until;
    }
}

void RecentPassivePorts::forget(int port) {
    const std::lock_guard<std::mutex> lock(mutex_);
    recentUntil_.erase(port);
}

int RecentPassivePorts::lowestNotRecent(int from, int to, Clock::time_point now) {
    const std::lock_guard<std::mutex> lock(mutex_);
    int candidate = from;
    auto entry = recentUntil_.lower_bound(from);
    // Walks the recent ports from `from` while they follow one another; the first gap (or an
    // entry that has expired, which is dropped on the way) is the answer.
    while (candidate <= to && entry != recentUntil_.end() && entry->first == candidate) {
        if (entry->second <= now) {
            recentUntil_.erase(entry);
            return candidate;
        }
        ++candidate;
        ++entry;
    }
    return candidate;
}

std::vector<int> RecentPassivePorts::recentIn(int from, int to, Clock::time_point now) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> ports;
    for (auto entry = recentUntil_.lower_bound(from);
         entry != recentUntil_.end() && entry->first <= to;) {
        if (entry->second <= now) {
            entry = recentUntil_.erase(entry);
            continue;
        }
        ports.push_back(entry->first);
        ++entry;
    }
    return ports;
}

} // namespace tarvik
