#pragma once

#include "accounts/UserDatabase.h"
#include "accounts/VirtualPath.h"
#include "config/DirectoryCache.h"
#include "config/SettingsStore.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace tarvik {

// The text LIST and NLST send: one Unix-style long line per folder entry, each ended by CR LF,
// no total line, no sorting; the home folder's listing ends with a line per virtual folder of
// the account whose folder can be enumerated (an empty one too). Names holding CR or LF are left
// out.

// The date field of a line, with its blanks: " Jul 08 14:03 " when the entry is at most 356
// whole days older than now (or in the future), " Jul 08 2003 " otherwise. Local time,
// English month names whatever the locale.
std::string formatListingDate(std::time_t entryTime, std::time_t now);

// One line: "drwx------" or "-rwx------", " 1 user group ", the size right-aligned in 14
// columns (more digits widen the line, nothing is cut), the date field, the name, CR LF.
std::string formatListingLine(bool isDirectory, std::uint64_t size, std::time_t mtime,
                              std::string_view name, std::time_t now);

// Lists a virtual path of the account into `text`: Ok listed, NoPermission (unknown account, a
// target outside every folder, or the governing entry lacks canList), NotFound. A folder
// is enumerated; a file gives its own single line. Names starting with "." are left out when
// the account's hideHiddenFiles is 1. With "EnableDirCache" 1, a cached text is used when
// there is one, and a folder's fresh text is offered to the cache. `cache` may be null.
PathResult buildListing(const UserDatabase& users, DirectoryCache* cache, SettingsStore& settings,
                        std::string_view userName, std::string_view virtualPath, std::string& text);

} // namespace tarvik
