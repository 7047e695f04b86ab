#pragma once

#include <ctime>
#include <string>

namespace tarvik {

// The time stamp text of log lines and login times: "%d-%d-%d  " (year, month, day without
// zero padding, two blanks) followed by "%H:%M:%S", for example "2004-5-7  13:05:09".
std::string logTimestamp();
std::string logTimestamp(const std::tm& localTime);

// Local calendar time of now, thread-safe.
std::tm localTimeNow();

} // namespace tarvik
