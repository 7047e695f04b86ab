#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarvik {

// Failed logins per peer address: the delay before each refusal, which grows with the recent
// failures of the address, and the optional automatic ban. Addresses are taken in any writing
// and kept in their canonical text (canonicalAddressText), so "::ffff:10.0.0.1" is 10.0.0.1 and
// "0:0:0:0:0:0:0:1" is ::1. Any thread.
class LoginFailures {
public:
    using Clock = std::chrono::steady_clock;

    // The automatic ban: failures within window make the address refused for length. Off while
    // any of the three is 0.
    struct BanPolicy {
        int failures = 0;
        std::chrono::seconds window{0};
        std::chrono::seconds length{0};
        bool enabled() const { return failures > 0 && window.count() > 0 && length.count() > 0; }
    };

    struct Outcome {
        std::chrono::milliseconds delay{0}; // before the refusal is answered
        bool banned = false;                // this failure started a ban
    };

    struct Ban {
        std::string address;
        std::chrono::seconds remaining{0};
    };

    // Failures older than this no longer slow an address down.
    static constexpr std::chrono::seconds kDelayMemory{60};
    static constexpr std::chrono::milliseconds kFirstDelay{500};
    static constexpr std::chrono::milliseconds kMaxDelay{4000};

    // The delay of the n-th recent failure (n from 1): kFirstDelay, doubled for each earlier
    // one, at most kMaxDelay.
    static std::chrono::milliseconds delayFor(std::size_t recentFailures);

    Outcome recordFailure(const std::string& address, const BanPolicy& policy,
                          Clock::time_point now = Clock::now());
    bool isBanned(const std::string& address, Clock::time_point now = Clock::now());
    // The bans in force, in address order.
    std::vector<Ban> bans(Clock::time_point now = Clock::now());
    // Ends the ban of address and forgets its failures; false when it was not banned.
    bool lift(const std::string& address, Clock::time_point now = Clock::now());

private:
    void dropExpired(Clock::time_point now);                         // locked
    void forgetStale(Clock::time_point now, Clock::duration memory); // locked

    std::mutex mutex_;
    std::map<std::string, std::deque<Clock::time_point>> failures_;
    std::map<std::string, Clock::time_point> bannedUntil_;
};

} // namespace tarvik
