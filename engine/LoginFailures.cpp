#include "engine/LoginFailures.h"

#include "accounts/IpAddressText.h"

#include <algorithm>

namespace tarvik {

namespace {
// Past this many addresses with failures, those whose failures are all stale are forgotten, so
// that failures from many addresses cannot grow the table without bound.
constexpr std::size_t kSweepAbove = 4096;
// The failures kept per address: enough for the delay and for any ban count up to this.
constexpr std::size_t kMaxKeptPerAddress = 1024;
} // namespace

std::chrono::milliseconds LoginFailures::delayFor(std::size_t recentFailures) {
    std::chrono::milliseconds delay = kFirstDelay;
    for (std::size_t i = 1; i < recentFailures && delay < kMaxDelay; ++i) {
        delay *= 2;
    }
    return std::min(delay, kMaxDelay);
}

LoginFailures::Outcome LoginFailures::recordFailure(const std::string& peer,
                                                    const BanPolicy& policy,
                                                    Clock::time_point now) {
    const std::string address = canonicalAddressText(peer);
    std::lock_guard lock(mutex_);
    const Clock::duration memory =
        std::max<Clock::duration>(kDelayMemory, policy.enabled() ? policy.window : kDelayMemory);
    if (failures_.size() > kSweepAbove) {
        forgetStale(now, memory);
    }
    std::deque<Clock::time_point>& times = failures_[address];
    while (!times.empty() && now - times.front() >= memory) {
        times.pop_front();
    }
    times.push_back(now);
    if (times.size() > kMaxKeptPerAddress) {
        times.pop_front();
    }

    Outcome outcome;
    const auto recent = std::count_if(times.begin(), times.end(),
                                      [&](Clock::time_point t) { return now - t < kDelayMemory; });
    outcome.delay = delayFor(static_cast<std::size_t>(recent));
    if (policy.enabled() && bannedUntil_.find(address) == bannedUntil_.end()) {
        const auto inWindow = std::count_if(times.begin(), times.end(), [&](Clock::time_point t) {
            return now - t < policy.window;
        });
        if (inWindow >= policy.failures) {
            bannedUntil_[address] = now + policy.length;
            outcome.banned = true;
        }
    }
    return outcome;
}

bool LoginFailures::isBanned(const std::string& peer, Clock::time_point now) {
    const std::string address = canonicalAddressText(peer);
    std::lock_guard lock(mutex_);
    dropExpired(now);
    return bannedUntil_.find(address) != bannedUntil_.end();
}

std::vector<LoginFailures::Ban> LoginFailures::bans(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    dropExpired(now);
    std::vector<Ban> list;
    for (const auto& [address, until] : bannedUntil_) {
        // Rounded up: a ban with half a second left still shows 1.
        const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
        list.push_back({address, left});
    }
    return list;
}

bool LoginFailures::lift(const std::string& peer, Clock::time_point now) {
    const std::string address = canonicalAddressText(peer);
    std::lock_guard lock(mutex_);
    dropExpired(now);
    failures_.erase(address);
    return bannedUntil_.erase(address) > 0;
}

void LoginFailures::dropExpired(Clock::time_point now) {
    for (auto it = bannedUntil_.begin(); it != bannedUntil_.end();) {
        if (it->second <= now) {
            // The failures that led to the ban were forgotten with it, so that the address
            // starts again from the first delay.
            failures_.erase(it->first);
            it = bannedUntil_.erase(it);
        } else {
            ++it;
        }
    }
}

void LoginFailures::forgetStale(Clock::time_point now, Clock::duration memory) {
    for (auto it = failures_.begin(); it != failures_.end();) {
        if (it->second.empty() || now - it->second.back() >= memory) {
            it = failures_.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace tarvik
