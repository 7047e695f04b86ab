#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvik {

// The passive data ports this process listened on lately, for all connections.
//
// A data connection the server closes first (every download and listing) leaves its port in
// TIME_WAIT for a minute. The port may still be bound again (the listener reuses addresses),
// but the kernel checks every new bind and listen on a port against all the sockets that port
// holds, TIME_WAIT ones included: if every transfer took the lowest port of the range, a busy
// server would pile thousands of them on that one port and each PASV would cost more than the
// transfer. The port search therefore tries the ports not used lately first, lowest first, and
// turns to the recent ones (lowest first) only when none of the others can be had.
class RecentPassivePorts {
public:
    using Clock = std::chrono::steady_clock;
    // How long a port counts as recent after its listener opened or its connection closed:
    // TIME_WAIT lasts 60 s on Linux.
    static constexpr std::chrono::seconds kQuietTime{65};

    // The one record of this process.
    static RecentPassivePorts& instance();

    // The port counts as recent until `until` (a later mark wins).
    void markUsed(int port, Clock::time_point until);
    // The port is not recent any more (a listener that closed without a connection leaves no
    // TIME_WAIT behind).
    void forget(int port);
    // The lowest port in [from, to] that is not recent at `now`, or to + 1 when there is none.
    int lowestNotRecent(int from, int to, Clock::time_point now);
    // The recent ports in [from, to] at `now`, lowest first.
    std::vector<int> recentIn(int from, int to, Clock::time_point now);

private:
    static constexpr int kPorts = 65536;
    struct Free {
        void operator()(std::uint32_t* p) const { std::free(p); }
    };

    // Whole seconds of the clock: `until` rounded up, `now` rounded down.
    static std::uint32_t secondsUntil(Clock::time_point until);
    static std::uint32_t secondsAt(Clock::time_point now);

    std::mutex mutex_;
    // Per port, the clock second until which it is recent (0: not recent). Made at the first
    // mark, of zero pages that only the ports in use touch.
    std::unique_ptr<std::uint32_t[], Free> recentUntil_;
};

} // namespace tarvik
