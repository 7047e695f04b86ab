#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

enum class AtomicWriteResult {
    Written,    // the new content is in place
    CannotOpen, // the temporary file could not be created (missing folder, no permission)
    WriteFailed // writing, flushing or renaming failed; the previous file is intact
};

// Replaces the file at path with content: writes a temporary file in the same folder, flushes
// it to disk, then renames it over the old one. A crash or a full disk during the save leaves
// the previous file whole.
AtomicWriteResult writeFileAtomically(const std::string& path, std::string_view content);

// Reads a whole file; nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);

} // namespace tarvik
