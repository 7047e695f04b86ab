#pragma once

namespace tarvik {

// Logging off the interactive user, rebooting and shutting down the machine, for the task
// schedule. The front-end gives the controller the host's implementation
// (app/SystemPowerActions.h); tests give it one that only records the calls. Called on the
// controller thread; a request the system refuses does nothing.
class PowerActions {
public:
    virtual ~PowerActions() = default;

    virtual void logOff() = 0;
    virtual void reboot() = 0;
    virtual void shutDown() = 0;
};

} // namespace tarvik
