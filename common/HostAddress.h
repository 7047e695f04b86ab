#pragma once

#include <string>

namespace tarvik {

// The first IPv4 address of an interface that is up and not the loopback, or "127.0.0.1"
// when there is none. Used where the server names the machine's own address in messages.
std::string primaryIpv4Address();

} // namespace tarvik
