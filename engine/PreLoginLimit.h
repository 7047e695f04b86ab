#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace tarvik {

// Counts the connections that have not logged in yet, per peer address and in total, and
// refuses one more past either cap. Each connection holds at most one place, from its accept
// until it logs in or ends. Addresses count in their canonical text (canonicalAddressText), so
// one host is one address whether it came over IPv4 or as an IPv4-mapped IPv6 peer. Any thread.
class PreLoginLimit {
public:
    enum class Admission { Admitted, AddressFull, TotalFull };

    PreLoginLimit(std::size_t perAddress, std::size_t total) { setCaps(perAddress, total); }

    // New caps for later admissions; places already taken stay. The per-address cap is kept at
    // most the total one.
    void setCaps(std::size_t perAddress, std::size_t total);

    // Takes a place for a new connection from address unless a cap is reached.
    Admission enter(const std::string& address);
    // Gives back the place taken by enter.
    void leave(const std::string& address);

    std::size_t perAddressCap() const;
    std::size_t totalCap() const;
    std::size_t count() const;
    std::size_t count(const std::string& address) const;

    // The most connections waiting for their login that a process which may open
    // descriptorLimit descriptors can afford: each costs a few (its socket and its thread's
    // event loop), and half of the limit stays for logged-in sessions, their data connections
    // and files.
    static std::size_t affordable(std::size_t descriptorLimit);

private:
    std::size_t perAddress_ = 0;
    std::size_t total_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> byAddress_;
    std::size_t count_ = 0;
};

} // namespace tarvik
