#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace tarvik {

// At most count events within any period. Each event asks take(); a refused event says whether
// it is the first refused one of its burst (a burst ends with the next allowed event), so that
// a flood is reported once. One owner thread.
class BurstLimit {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { Allowed, RefusedFirst, Refused };

    BurstLimit(std::size_t count, Clock::duration period) : count_(count), period_(period) {}

    Verdict take(Clock::time_point now = Clock::now()) {
        while (!allowed_.empty() && now - allowed_.front() >= period_) {
            allowed_.pop_front();
        }
        if (allowed_.size() < count_) {
            allowed_.push_back(now);
            refusing_ = false;
            return Verdict::Allowed;
        }
        if (refusing_) {
            return Verdict::Refused;
        }
        refusing_ = true;
        return Verdict::RefusedFirst;
    }

private:
    std::size_t count_;
    Clock::duration period_;
    std::deque<Clock::time_point> allowed_; // the allowed events within the last period
    bool refusing_ = false;
};

} // namespace tarvik
