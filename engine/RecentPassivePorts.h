#pragma once

#include <chrono>
#include <cstdint>
#include <map>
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
    std::mutex mutex_;
    std::map<int, Clock::time_point> recentUntil_; // at most one entry per port
};

} // namespace tarvik
