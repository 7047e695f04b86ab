#pragma once

#include "config/SettingsStore.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tarvik {

// Keeps the dotted IPv4 address of the host name in "Dynamic Ip", for PASV replies of a
// server behind a changing public address ("Passive Type" 2).
//
// Lives on the controller thread: start(), restartTimer(), the timer and the hand-over of
// results run there. resolvedAddress() may be called from any thread.
//
// Threading: getaddrinfo can block for many seconds when the name servers do not answer, so
// the timer never calls it on the controller thread. Each scheduled resolution runs on a
// short-lived detached worker thread, which posts its result back to the controller's
// io_context; resolvedAddress is written there. At most one worker runs at a time (a tick
// that finds one still running does nothing). A worker that finishes after the resolver is
// gone drops its result. resolveNow() is the blocking form, for callers that may wait.
class PassiveAddressResolver {
public:
    // Called on the controller thread with the host name when a scheduled resolution failed.
    using FailureHandler = std::function<void(const std::string& hostName)>;

    PassiveAddressResolver(boost::asio::io_context& io, SettingsStore& settings,
                           FailureHandler onFailure = {});
    ~PassiveAddressResolver();
    PassiveAddressResolver(const PassiveAddressResolver&) = delete;
    PassiveAddressResolver& operator=(const PassiveAddressResolver&) = delete;

    // A copy of the address; empty until a resolution succeeds and after one fails.
    std::string resolvedAddress() const;

    // Resolves the host name now, blocking the caller: on success the address is its first
    // IPv4 address in dotted form and the result is true; on failure the address becomes
    // empty and the result is false (the caller reports "Can not resolve hostname %s").
    bool resolveNow(const std::string& hostName);

    // Starts the timer with the current "Pasv Ip Interval" (minutes) and, when "Passive Type"
    // is 2, resolves "Dynamic Ip" at once (in the background). Calling it again restarts.
    void start();
    // After the passive options were saved: once started, the timer starts over with the
    // current interval. Nothing is resolved at once.
    void restartTimer();
    bool started() const { return started_; }
    // True while a background resolution runs.
    bool resolving() const { return resolving_; }

    // The first IPv4 address of the host name in dotted form, via the system resolver.
    static bool lookupIpv4(const std::string& hostName, std::string& address);

private:
    struct Shared;

    void armTimer();
    void onTick();
    void resolveInBackground();
    void finishResolution(const std::string& hostName, bool found, const std::string& address);
    void setAddress(std::string address);

    boost::asio::io_context& io_;
    SettingsStore& settings_;
    FailureHandler onFailure_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<Shared> shared_;
    bool started_ = false;
    bool resolving_ = false;

    mutable std::mutex addressMutex_;
    std::string address_;
};

} // namespace tarvik
