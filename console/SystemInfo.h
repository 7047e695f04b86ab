#pragma once

#include <string>
#include <vector>

namespace tarvik {

// The system information lines of the screen log at start-up: "CPU String:", "CPU Speed:",
// "Number of CPUs:", "OS:", "Total Memory:", "Available Memrory:", "IP Address:",
// "Domain Name:", "Computer Name:", "User Name:", each followed by the host's value (read
// from /proc and the host's calls).
std::vector<std::string> systemInfoLines();

} // namespace tarvik
