#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

enum class AtomicWriteResult {
    Written,    // the new content is in place
    CannotOpen, // the temporary file could not be created (missing folder, no permission)
    WriteFailed // writing, flushing or renaming failed; the previous file is intact
};

// Who may read the file written.
enum class FilePermissions {
    OwnerOnly,       // 0600, whatever the replaced file had: the data files hold passwords
    KeepOrOwnerOnly, // the replaced file's permissions; a new file 0600
    KeepOrReadable   // the replaced file's permissions; a new file 0644 less the umask
};

// Replaces the file at path with content: writes a temporary file (0600 while it is written)
// in the same folder, flushes it to disk, gives it its permissions, then renames it over the
// old one. A crash or a full disk during the save leaves the previous file whole.
AtomicWriteResult writeFileAtomically(const std::string& path, std::string_view content,
                                      FilePermissions permissions = FilePermissions::OwnerOnly);

// True for the name of writeFileAtomically's temporary file: "<name>.tmp" and six letters or
// digits.
bool isAtomicTempName(std::string_view fileName);

// Removes the temporary files that interrupted saves left in folder (ending with "/"): regular
// files whose names isAtomicTempName accepts and that were not written to within minAge (a
// save in progress elsewhere is left alone). Nothing else is touched. The paths removed.
std::vector<std::string>
removeLeftoverTempFiles(const std::string& folder,
                        std::chrono::seconds minAge = std::chrono::seconds(2));

// Reads a whole file; nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);

} // namespace tarvik
