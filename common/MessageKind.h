#pragma once

#include <cstdint>

namespace tarvik {

// Kinds of log lines. The type is a plain 32-bit value: kinds outside 0..3 can be logged and
// then reach no output.
enum class MessageKind : std::int32_t { System = 0, Error = 1, Client = 2, Server = 3 };

} // namespace tarvik
