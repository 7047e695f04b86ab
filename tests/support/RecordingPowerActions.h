#pragma once

#include "engine/PowerActions.h"

#include <string>
#include <vector>

namespace tarvik::test {

// Power actions that only note each call ("logOff", "reboot", "shutDown") in order. Tests give
// the controller this one; the host's implementation must never run in a test.
class RecordingPowerActions final : public PowerActions {
public:
    void logOff() override { calls.push_back("logOff"); }
    void reboot() override { calls.push_back("reboot"); }
    void shutDown() override { calls.push_back("shutDown"); }

    std::vector<std::string> calls;
};

} // namespace tarvik::test
