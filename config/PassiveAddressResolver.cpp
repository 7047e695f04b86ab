#include "config/PassiveAddressResolver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <boost/asio/post.hpp>
#include <chrono>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>

namespace tarvik {

// What a worker thread or a queued handler may touch after the resolver is gone: the flag
// that tells whether it still exists, guarded by a lock that the destructor takes too.
struct PassiveAddressResolver::Shared {
    std::mutex mutex;
    PassiveAddressResolver* owner = nullptr; // null once the resolver is destroyed
};

PassiveAddressResolver::PassiveAddressResolver(boost::asio::io_context& io, SettingsStore& settings,
                                               FailureHandler onFailure)
    : io_(io), settings_(settings), onFailure_(std::move(onFailure)), timer_(io),
      shared_(std::make_shared<Shared>()) {
    shared_->owner = this;
}

PassiveAddressResolver::~PassiveAddressResolver() {
    timer_.cancel();
    std::lock_guard lock(shared_->mutex);
    shared_->owner = nullptr;
}

std::string PassiveAddressResolver::resolvedAddress() const {
    std::lock_guard lock(addressMutex_);
    return address_;
}

void PassiveAddressResolver::setAddress(std::string address) {
    std::lock_guard lock(addressMutex_);
    address_ = std::move(address);
}

bool PassiveAddressResolver::lookupIpv4(const std::string& hostName, std::string& address) {
    address.clear();
    if (hostName.empty() || hostName.find('\0') != std::string::npos) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    bool found = false;
    for (const addrinfo* item = result; item != nullptr && !found; item = item->ai_next) {
        if (item->ai_family != AF_INET || item->ai_addr == nullptr) {
            continue;
        }
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(item->ai_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr) {
            address = text;
            found = true;
        }
    }
    ::freeaddrinfo(result);
    return found;
}

bool PassiveAddressResolver::resolveNow(const std::string& hostName) {
    std::string address;
    const bool found = lookupIpv4(hostName, address);
    setAddress(std::move(address));
    return found;
}

void PassiveAddressResolver::start() {
    started_ = true;
    armTimer();
    if (settings_.getNumber(SettingKey::PassiveType) == 2) {
        resolveInBackground();
    }
}

void PassiveAddressResolver::restartTimer() {
    if (started_) {
        armTimer();
    }
}

void PassiveAddressResolver::armTimer() {
    // The interval is in minutes; anything below one minute counts as one.
    const std::int32_t minutes = std::max(settings_.getNumber(SettingKey::PasvIpInterval), 1);
    timer_.expires_after(std::chrono::minutes(minutes)); // cancels a pending wait
    timer_.async_wait([shared = shared_](const boost::system::error_code& error) {
        if (error) {
            return;
        }
        PassiveAddressResolver* owner = nullptr;
        {
            std::lock_guard lock(shared->mutex);
            owner = shared->owner;
        }
        // A handler that was already due when the resolver went away must not touch it.
        if (owner != nullptr) {
            owner->onTick();
        }
    });
}

void PassiveAddressResolver::onTick() {
    if (settings_.getNumber(SettingKey::PassiveType) == 2) {
        resolveInBackground();
    }
    armTimer();
}

void PassiveAddressResolver::resolveInBackground() {
    if (resolving_) {
        return; // the previous resolution is still waiting for the name servers
    }
    const std::string hostName = settings_.getText(SettingKey::DynamicIp);
    resolving_ = true;
    try {
        std::thread([shared = shared_, io = &io_, hostName] {
            std::string address;
            const bool found = lookupIpv4(hostName, address);
            std::lock_guard lock(shared->mutex);
            if (shared->owner == nullptr) {
                return; // the resolver (and perhaps its io_context) is gone
            }
            // The io_context outlives the resolver, and the resolver cannot go away while the
            // lock is held, so posting here is safe.
            boost::asio::post(*io, [shared, hostName, found, address = std::move(address)] {
                PassiveAddressResolver* owner = nullptr;
                {
                    std::lock_guard innerLock(shared->mutex);
                    owner = shared->owner;
                }
                // Runs on the controller thread, the thread that destroys the resolver, so
                // the owner cannot go away from here on.
                if (owner != nullptr) {
                    owner->finishResolution(hostName, found, address);
                }
            });
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: resolve here instead.
        std::string address;
        const bool found = lookupIpv4(hostName, address);
        finishResolution(hostName, found, address);
    }
}

void PassiveAddressResolver::finishResolution(const std::string& hostName, bool found,
                                              const std::string& address) {
    resolving_ = false;
    setAddress(found ? address : std::string());
    if (!found && onFailure_) {
        onFailure_(hostName);
    }
}

} // namespace tarvik
