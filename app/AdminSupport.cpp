/*
 * Turns the administration commands' failures into exceptions: a refusal or usage error is thrown
 * as a Failure that carries AccountAdmin's exit status and its message, for run() to report. The
 * checks here (the folder lock, a writable folder, a usable settings file, the argument count)
 * throw before anything is changed. The number parser returns nothing instead of throwing.
 */
#include "app/AdminSupport.h"

#include "app/AccountAdmin.h"
#include "config/SettingsStore.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <unistd.h>

namespace tarvik::admin {

[[noreturn]] void refuse(std::string message) {
    throw Failure{AccountAdmin::kRefused, std::move(message)};
}

[[noreturn]] void usageError(std::string message) {
    throw Failure{AccountAdmin::kUsageError, std::move(message)};
}

void holdAdminLock(ProgramFolderLock& lock, const char* busyText) {
    // Each case that does not return throws from refuse(), so none of them falls through into the
    // next.
    switch (lock.tryLockExclusive()) {
    case ProgramFolderLock::Result::Locked:
        return;
    case ProgramFolderLock::Result::Busy:
        refuse(busyText);
    case ProgramFolderLock::Result::Failed:
        refuse(lock.errorText());
    }
}

void requireWritableFolder(const std::string& folder) {
    // access() checks with the real user id, so the check matches the user who runs the command.
    if (::access(folder.c_str(), W_OK) != 0) {
        refuse("cannot write to " + folder + ": " + std::strerror(errno));
    }
}

void requireUsableSettings(const SettingsStore& settings) {
    if (!settings.fileError().empty()) {
        refuse(settings.fileError() + "; nothing was changed");
    }
}

// The whole text must be the number: "-5" gives -5, but "", "12x", "+5" and "2147483648" (out of
// range) give nothing.
std::optional<std::int32_t> parseNumber(std::string_view text) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

void requireArgumentCount(const std::vector<std::string>& args, std::size_t min, std::size_t max,
                          const std::string& form) {
    if (args.size() < min || args.size() > max) {
        usageError("usage: " + form);
    }
}

} // namespace tarvik::admin
