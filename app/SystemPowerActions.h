#pragma once

#include "common/MessageKind.h"
#include "engine/PowerActions.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// The host's power actions, through logind and systemd: log off is
// "loginctl terminate-session $XDG_SESSION_ID" (or "loginctl terminate-user UID" outside a
// session), reboot "systemctl reboot", shut down "systemctl poweroff". Each runs as a child
// process without a shell; its outcome is not waited for, and a refusal is not reported.
//
// With TARVIK_NO_POWER_ACTIONS=1 in the environment nothing is run: a System line
// "Power action <name> skipped (TARVIK_NO_POWER_ACTIONS=1)." is logged instead. Tests and CI
// set it; tests use a recording implementation and never this one.
class SystemPowerActions final : public PowerActions {
public:
    using Logger = std::function<void(MessageKind, const std::string&)>;

    explicit SystemPowerActions(Logger log) : log_(std::move(log)) {}

    void logOff() override;
    void reboot() override;
    void shutDown() override;

    // True when the environment variable TARVIK_NO_POWER_ACTIONS is "1".
    static bool disabledByEnvironment();

private:
    void run(std::string_view name, const std::vector<std::string>& command);

    Logger log_;
};

} // namespace tarvik
