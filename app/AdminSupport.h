#pragma once

#include "app/ProgramFolderLock.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {
class SettingsStore;
}

// The plumbing shared by the administration commands (AccountAdmin, the mask commands of
// MaskAdmin.h and the task and setting commands of TaskAdmin.h).
namespace tarvik::admin {

// A request that cannot be carried out; AccountAdmin::run() reports it and returns its status.
struct Failure {
    int status;
    std::string message;
};

// Throw a Failure with the status AccountAdmin::kRefused or AccountAdmin::kUsageError.
[[noreturn]] void refuse(std::string message);
[[noreturn]] void usageError(std::string message);

inline constexpr const char* kServerRunning =
    "A server is running on this program folder; stop it before editing accounts (it would "
    "overwrite user.wfd when it exits).";

// Holds the administration lock, or refuses the request (with busyText while a server runs).
void holdAdminLock(ProgramFolderLock& lock, const char* busyText = kServerRunning);

// The stores skip a folder they cannot write to without a word; say it instead.
void requireWritableFolder(const std::string& folder);

// Refuses the request when the settings file cannot be used (it is never written over then).
void requireUsableSettings(const SettingsStore& settings);

// A usage error naming form unless args has between min and max entries.
void requireArgumentCount(const std::vector<std::string>& args, std::size_t min, std::size_t max,
                          const std::string& form);

// A whole decimal int32 with an optional "-"; nothing for anything else.
std::optional<std::int32_t> parseNumber(std::string_view text);

} // namespace tarvik::admin
