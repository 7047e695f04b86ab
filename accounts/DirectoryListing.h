#pragma once

#include "accounts/UserDatabase.h"
#include "accounts/VirtualPath.h"
#include "config/DirectoryCache.h"
#include "config/SettingsStore.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Listings of the protocol extensions: facts for MLSD and MLST, bare names for NLST.

// One listed item: a folder entry, a virtual folder or the target of MLST.
struct ListedItem {
    std::string name;
    bool isDirectory = false;
    std::uint64_t size = 0;
    std::time_t mtime = 0;
    std::string perm; // the letters of the "perm" fact
};

// The "perm" letters of a file, from the rights of the folder holding it: a append, d delete,
// f rename (RNFR and RNTO of a file need the write right), r read, w write.
std::string filePermissions(const CDirectory& holder);

// The "perm" letters of a folder: from its own governing entry c (create files: write),
// e and l (enter and list: list), m (make folders), p (delete files in it: delete); from the
// entry of the folder holding it d (remove: remove dir) and f (rename: rename dir). `holder`
// is null where the folder cannot be removed or renamed (the home folder, a virtual folder).
std::string folderPermissions(const CDirectory& own, const CDirectory* holder);

// A time as the facts write it: "YYYYMMDDHHMMSS", UTC.
std::string formatFactTime(std::time_t time);

// Reads "YYYYMMDDHHMMSS" (UTC; a fraction ".d..." after it is allowed and dropped). Nothing
// for any other text, a field out of range or a day the month does not have.
std::optional<std::time_t> parseFactTime(std::string_view text);

// "type=file;size=1234;modify=20260708140300;perm=adfrw;" or, for a folder (no size),
// "type=dir;modify=...;perm=...;".
std::string formatFacts(const ListedItem& item);

// True when the name matches the pattern: "*" stands for any run of bytes, "?" for any one
// byte, every other byte for itself (case counts, as on disk).
bool matchesNamePattern(std::string_view pattern, std::string_view name);

// The path of a LIST or NLST argument given with options: the leading words that start with
// "-" (such as "-a" or "-la") and the blanks after them removed. "" when only options remain.
std::string listingPathArgument(std::string_view argument);

// The items at a virtual path (as combinePath gives it), with the rules of buildListing (the
// governing entry needs canList; hidden names; virtual folders when the home folder itself is
// listed) but never the cache: a folder gives its entries, a file itself (isFolder false).
PathResult listItems(const UserDatabase& users, std::string_view userName,
                     std::string_view virtualPath, std::vector<ListedItem>& items, bool& isFolder);

// The item a virtual path names, for MLST; its name is the virtual path. NotFound for a hidden
// name the account does not see.
PathResult describeItem(const UserDatabase& users, std::string_view userName,
                        std::string_view virtualPath, ListedItem& item);

} // namespace tarvik
