#pragma once

#include "accounts/UserDatabase.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// The continuation lines that tell a session its ratio and disk quota state, each starting
// with `code` and "-", so that a final line "<code> ..." closes the reply: two ratio lines
// when the account's ratio is on (none for an unknown ratio mode), then two quota lines when
// its quota is on. An unknown account gets no lines.
std::vector<std::string> ratioQuotaLines(const UserDatabase& users, std::string_view name,
                                         int code);

// The bytes an upload may write over an existing file of `existingSize` bytes, starting at
// `restOffset`, before the disk quota is charged: the size minus the offset, never below 0.
// A negative offset counts as 0.
std::uint64_t overwriteAllowance(std::uint64_t existingSize, std::int64_t restOffset);

} // namespace tarvik
