/*
 * Keeps the pre-login places in one running total and a per-address map, both changed under one
 * mutex so that a check and its increment in enter cannot interleave with another thread's. enter
 * and leave are meant to be called as a pair for each connection. The caps only gate enter, and
 * affordable derives a ceiling for the total from the process descriptor limit.
 */
#include "engine/PreLoginLimit.h"

#include "accounts/IpAddressText.h"

#include <algorithm>

namespace tarvik {

namespace {
// Descriptors one connection costs before login: the control socket plus its thread's event
// loop (epoll, its wake-up and timer descriptors).
constexpr std::size_t kDescriptorsPerConnection = 4;
} // namespace

PreLoginLimit::Admission PreLoginLimit::enter(const std::string& peer) {
    const std::string address = canonicalAddressText(peer);
    std::lock_guard lock(mutex_);
    // The total is checked before the map is touched, so a refusal for a full server leaves no
    // entry behind.
    if (count_ >= total_) {
        return Admission::TotalFull;
    }
    // operator[] makes a zero entry for a new address; perAddress_ is at least 1, so a zero entry
    // always passes the check below and no empty entry stays in the map.
    std::size_t& fromAddress = byAddress_[address];
    if (fromAddress >= perAddress_) {
        return Admission::AddressFull;
    }
    ++fromAddress;
    ++count_;
    return Admission::Admitted;
}

void PreLoginLimit::leave(const std::string& peer) {
    const std::string address = canonicalAddressText(peer);
    std::lock_guard lock(mutex_);
    const auto it = byAddress_.find(address);
    // A leave without a matching enter finds no entry and changes nothing, not even the total.
    if (it == byAddress_.end()) {
        return;
    }
    // Entries that drop to zero are erased, so the map only holds addresses that still have
    // places.
    if (--it->second == 0) {
        byAddress_.erase(it);
    }
    if (count_ > 0) {
        --count_;
    }
}

std::size_t PreLoginLimit::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::size_t PreLoginLimit::count(const std::string& peer) const {
    const std::string address = canonicalAddressText(peer);
    std::lock_guard lock(mutex_);
    const auto it = byAddress_.find(address);
    return it == byAddress_.end() ? 0 : it->second;
}

std::size_t PreLoginLimit::affordable(std::size_t descriptorLimit) {
    // Example: a limit of 1024 gives 1024 / 2 / 4 = 128 connections; any limit below 8 still gives
    // 1.
    return std::max<std::size_t>(descriptorLimit / 2 / kDescriptorsPerConnection, 1);
}

void PreLoginLimit::setCaps(std::size_t perAddress, std::size_t total) {
    std::lock_guard lock(mutex_);
    // Example: caps of (10, 5) become (5, 5), and (0, 0) become (1, 1).
    total_ = std::max<std::size_t>(total, 1);
    perAddress_ = std::clamp<std::size_t>(perAddress, 1, total_);
}

std::size_t PreLoginLimit::perAddressCap() const {
    std::lock_guard lock(mutex_);
    return perAddress_;
}

std::size_t PreLoginLimit::totalCap() const {
    std::lock_guard lock(mutex_);
    return total_;
}

} // namespace tarvik
