/*
 * Builds the directory text for LIST and NLST, and the item lists and facts for MLSD, MLST and
 * NLST, from an account's virtual paths. Each public entry point first calls resolveListable,
 * which loads the account, finds the governing folder entry and requires its list right. It then
 * looks at the disk: a folder is walked with forEachListedItem, which filters and stats each name,
 * while a plain file yields a single item. Listing the home folder itself adds one folder per
 * virtual directory of the account. Only buildListing reads and fills the DirectoryCache, keyed by
 * disk folder, hidden-file setting and owner.
 */
#include "accounts/DirectoryListing.h"

#include "accounts/VirtualPath.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <utility>

namespace tarvik {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kTimeFormDays = 356; // at most this many days old: time form

// Fixed English names, so the output does not depend on the process locale.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Whole days from t to now, truncated toward zero; saturates instead of overflowing.
std::int64_t daysBetween(std::time_t t, std::time_t now) {
    std::int64_t seconds = 0;
    if (__builtin_sub_overflow(static_cast<std::int64_t>(now), static_cast<std::int64_t>(t),
                               &seconds)) {
        // Overflow happens only near the ends of the int64 range, and its sign is that of now - t.
        // A far past therefore saturates to the year form, and a far future to the time form.
        return now > t ? INT64_MAX : INT64_MIN;
    }
    // Division truncates toward zero: 86399 seconds old is day 0, and so is 86399 seconds in the
    // future.
    return seconds / kSecondsPerDay;
}

bool isDotOrDotDot(const char* name) {
    // name[2] is read only when name[1] is '.', so a one-byte name is never read past its
    // terminator.
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool isHidden(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

// A name with CR or LF would end its line early and forge the lines after it; such an entry is
// left out (no command can name it either).
bool breaksLine(std::string_view name) {
    return name.find_first_of("\r\n") != std::string_view::npos;
}

// A folder entry as the listing shows it: what a symbolic link points to; a dangling link is a
// file of size 0 written now. False when the entry vanished meanwhile.
bool describeEntry(int folderHandle, const char* name, std::time_t now, bool& isDirectory,
                   std::uint64_t& size, std::time_t& mtime) {
    struct stat info {};
    // Flag 0 follows symbolic links, so a link shows the kind, size and time of its target.
    if (::fstatat(folderHandle, name, &info, 0) == 0) {
        isDirectory = S_ISDIR(info.st_mode);
        // Folders list with size 0, and a negative st_size is clamped so the unsigned cast cannot
        // yield a huge value.
        size = isDirectory || info.st_size < 0 ? 0 : static_cast<std::uint64_t>(info.st_size);
        mtime = info.st_mtime;
        return true;
    }
    // Reached only when following the link failed; if the link itself still exists, it is a
    // dangling link.
    if (::fstatat(folderHandle, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        isDirectory = false;
        size = 0;
        mtime = now;
        return true;
    }
    return false;
}

// Appends a line per entry of the folder. False when the folder cannot be enumerated.
// Calls each(name, isDirectory, size, mtime) for every item of folder that a listing shows:
// not "." or "..", not hidden when hideHidden, no line break in its name, and describable.
// False when the folder cannot be opened.
template <typename Each>
bool forEachListedItem(const std::string& folder, bool hideHidden, std::time_t now, Each each) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return false;
    }
    // fstatat on this handle resolves each name relative to the open folder, with no path joining.
    const int handle = ::dirfd(dir);
    // Entries keep readdir's order; nothing sorts them.
    while (const dirent* item = ::readdir(dir)) {
        if (isDotOrDotDot(item->d_name) || (hideHidden && isHidden(item->d_name)) ||
            breaksLine(item->d_name)) {
            continue;
        }
        bool isDirectory = false;
        std::uint64_t size = 0;
        std::time_t mtime = now;
        if (describeEntry(handle, item->d_name, now, isDirectory, size, mtime)) {
            each(item->d_name, isDirectory, size, mtime);
        }
    }
    ::closedir(dir);
    return true;
}

bool appendFolderLines(const std::string& folder, bool hideHidden, std::time_t now,
                       std::string& text) {
    return forEachListedItem(
        folder, hideHidden, now,
        [&](const char* name, bool isDirectory, std::uint64_t size, std::time_t mtime) {
            text += formatListingLine(isDirectory, size, mtime, name, now);
        });
}

// True when the folder can be enumerated, empty or not.
bool folderCanBeEnumerated(const std::string& folder) {
    // Only opening is tested, so a readable empty folder still counts.
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return false;
    }
    ::closedir(dir);
    return true;
}

// Example: "/srv/ftp/a.txt" gives "a.txt", a path without '/' is returned whole, and a path ending
// in '/' gives "".
std::string_view lastComponent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool hasVirtualFolders(const CUser& account) {
    for (const CDirectory& directory : account.directories) {
        // The home entry never counts, even when it has a virtual name.
        if (directory.isHome == 0 && !directory.virtualName.empty()) {
            return true;
        }
    }
    return false;
}

// The account and the folder entry governing virtualPath, when the account may list there.
PathResult resolveListable(const UserDatabase& users, std::string_view userName,
                           std::string_view virtualPath, CUser& account, CDirectory& entry,
                           bool& exact) {
    // An unknown account is reported as NoPermission, not NotFound.
    if (!users.getAccount(userName, account)) {
        return PathResult::NoPermission;
    }
    // Any other resolvePath result, such as NotFound, is passed on unchanged.
    if (const PathResult result = resolvePath(users, virtualPath, userName, entry, exact);
        result != PathResult::Ok) {
        return result;
    }
    // Only the governing entry's canList decides; canRead plays no part in listing.
    return entry.canList == 0 ? PathResult::NoPermission : PathResult::Ok;
}

} // namespace

std::string formatListingDate(std::time_t entryTime, std::time_t now) {
    std::tm local{};
    // If the entry time cannot be converted, the fields of now are shown instead; if that fails
    // too, an all-zero tm is used.
    if (::localtime_r(&entryTime, &local) == nullptr && ::localtime_r(&now, &local) == nullptr) {
        local = std::tm{};
    }
    // Keeps the kMonths index inside 0..11 whatever tm_mon holds.
    const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
    char buffer[64];
    // Example: an entry 300 days old takes the hour-and-minute form and one 357 days old the year
    // form; future times give negative days and always take the time form.
    if (daysBetween(entryTime, now) <= kTimeFormDays) {
        std::snprintf(buffer, sizeof buffer, " %s %02d %02d:%02d ", kMonths[month], local.tm_mday,
                      local.tm_hour, local.tm_min);
    } else {
        // tm_year reaches INT_MAX for the last representable times: add in a wider type.
        std::snprintf(buffer, sizeof buffer, " %s %02d %lld ", kMonths[month], local.tm_mday,
                      static_cast<long long>(local.tm_year) + 1900);
    }
    return buffer;
}

std::string formatListingLine(bool isDirectory, std::uint64_t size, std::time_t mtime,
                              std::string_view name, std::time_t now) {
    // Example: size 1234 has 4 digits, so 10 blanks precede it; a 20-digit size gets no blanks and
    // widens the line.
    constexpr std::size_t kSizeWidth = 14;
    const std::string digits = std::to_string(size);
    std::string line = isDirectory ? "drwx------" : "-rwx------";
    line += " 1 user group ";
    if (digits.size() < kSizeWidth) {
        line.append(kSizeWidth - digits.size(), ' ');
    }
    line += digits;
    line += formatListingDate(mtime, now);
    line += name;
    line += "\r\n";
    return line;
}

PathResult buildListing(const UserDatabase& users, DirectoryCache* cache, SettingsStore& settings,
                        std::string_view userName, std::string_view virtualPath,
                        std::string& text) {
    // Cleared first, so every early return leaves text empty.
    text.clear();
    CUser account;
    CDirectory entry;
    bool exact = false;
    if (const PathResult result =
            resolveListable(users, userName, virtualPath, account, entry, exact);
        result != PathResult::Ok) {
        return result;
    }

    const bool cacheEnabled = settings.getNumber(SettingKey::EnableDirCache) == 1;
    // Only when resolvePath reports an exact match on a home entry are virtual folder lines added,
    // so only then can the text differ from one account to another.
    const bool homeListing = exact && entry.isHome != 0;
    // The cached text must be the variant this account would build itself: the same hidden-file
    // filtering, and for a home listing with virtual folder lines, this account's own text.
    const std::string owner = homeListing && hasVirtualFolders(account) ? account.name : "";
    // The key is the disk folder, the hidden-file setting and owner. owner stays "" when the text
    // has no account-specific lines, so accounts with the same setting share one entry.
    if (cache != nullptr) {
        std::optional<std::string> cached =
            cache->lookup({entry.diskPath, account.hideHiddenFiles, owner});
        // The lookup runs in any case, but its text is used only while EnableDirCache is exactly
        // 1.
        if (cached && cacheEnabled) {
            text = std::move(*cached);
            return PathResult::Ok;
        }
    }

    const std::time_t now = std::time(nullptr);
    const bool hideHidden = account.hideHiddenFiles == 1;
    bool folderListed = false;
    struct stat info {};
    // A path that stat cannot read also takes the folder branch. If it cannot be opened either,
    // the listing is empty and the result is still Ok.
    if (::stat(entry.diskPath.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        // A folder that cannot be enumerated lists as empty, but is not cached.
        folderListed = appendFolderLines(entry.diskPath, hideHidden, now, text);
    } else {
        const std::string_view name = lastComponent(entry.diskPath);
        // The hidden test looks at the file's own name, the last part of its disk path.
        if (!(hideHidden && isHidden(name))) {
            const std::uint64_t size =
                info.st_size < 0 ? 0 : static_cast<std::uint64_t>(info.st_size);
            text += formatListingLine(false, size, info.st_mtime, name, now);
        }
    }

    if (homeListing) {
        for (const CDirectory& directory : account.directories) {
            if (directory.isHome == 0 && !directory.virtualName.empty() &&
                !breaksLine(directory.virtualName) && folderCanBeEnumerated(directory.diskPath)) {
                // Virtual folder lines carry size 0 and the current time, not the folder's own
                // time.
                text += formatListingLine(true, 0, now, directory.virtualName, now);
            }
        }
    }

    // Only a folder that was actually enumerated is offered to the cache; single-file listings and
    // unopenable folders are rebuilt every time.
    if (cacheEnabled && folderListed && cache != nullptr) {
        CacheEntry fresh;
        fresh.directory = entry.diskPath;
        fresh.listing = text;
        fresh.user = std::string(userName);
        // The lifetime comes from CachedTimeOut and the limit from MaxCachedDir, both read at each
        // insert.
        fresh.secondsLeft = settings.getNumber(SettingKey::CachedTimeOut);
        fresh.hideHiddenFiles = account.hideHiddenFiles;
        fresh.owner = owner;
        cache->insert(std::move(fresh), settings.getNumber(SettingKey::MaxCachedDir));
    }
    return PathResult::Ok;
}

namespace {

// Letters in alphabetical order, one per granted right.
std::string permLetters(std::initializer_list<std::pair<char, bool>> letters) {
    std::string text;
    for (const auto& [letter, granted] : letters) {
        if (granted) {
            text += letter;
        }
    }
    // Sorting makes the result independent of argument order; for example, canRead with canWrite
    // gives "frw".
    std::sort(text.begin(), text.end());
    return text;
}

std::string childPath(std::string_view folder, std::string_view name) {
    std::string path(folder);
    // Example: "/pub" and "a" give "/pub/a", while "/" and "" both give "/a".
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

std::string trimmedDiskPath(std::string path) {
    // A lone "/" is kept: "/srv/ftp//" becomes "/srv/ftp", and "/" stays "/".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// The rights of a folder inside the listed one: its own governing entry (itself when it is a
// configured folder, else the listed folder's), and the listed folder's entry as its holder.
std::string childFolderPermissions(const UserDatabase& users, std::string_view userName,
                                   std::string_view childVirtualPath, const CDirectory& holder) {
    CDirectory own;
    bool exact = false;
    // The child is resolved as a virtual path of its own, so a configured entry for it supplies
    // its own rights.
    if (resolvePath(users, childVirtualPath, userName, own, exact) != PathResult::Ok) {
        return ""; // e.g. a link that leads out of the account's folders: no command takes it
    }
    return folderPermissions(own, &holder);
}

ListedItem itemOf(std::string name, bool isDirectory, std::uint64_t size, std::time_t mtime) {
    ListedItem item;
    item.name = std::move(name);
    item.isDirectory = isDirectory;
    item.size = isDirectory ? 0 : size;
    item.mtime = mtime;
    return item;
}

} // namespace

std::string filePermissions(const CDirectory& holder) {
    // canWrite yields both 'f' and 'w'.
    return permLetters({{'a', holder.canAppend != 0},
                        {'d', holder.canDelete != 0},
                        {'f', holder.canWrite != 0},
                        {'r', holder.canRead != 0},
                        {'w', holder.canWrite != 0}});
}

std::string folderPermissions(const CDirectory& own, const CDirectory* holder) {
    // 'e' and 'l' both come from canList; without a holder, 'd' and 'f' are never granted.
    return permLetters({{'c', own.canWrite != 0},
                        {'d', holder != nullptr && holder->canRemoveDir != 0},
                        {'e', own.canList != 0},
                        {'f', holder != nullptr && holder->canRenameDir != 0},
                        {'l', own.canList != 0},
                        {'m', own.canMakeDir != 0},
                        {'p', own.canDelete != 0}});
}

std::string formatFactTime(std::time_t time) {
    std::tm utc{};
    // A time gmtime_r cannot convert is written as the Unix epoch.
    if (::gmtime_r(&time, &utc) == nullptr) {
        utc = std::tm{};
        utc.tm_year = 70;
        utc.tm_mday = 1;
    }
    char buffer[64];
    // tm_year is widened before adding 1900, so extreme years cannot overflow int.
    std::snprintf(buffer, sizeof buffer, "%04lld%02d%02d%02d%02d%02d",
                  static_cast<long long>(utc.tm_year) + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buffer;
}

std::optional<std::time_t> parseFactTime(std::string_view text) {
    constexpr std::size_t kDigits = 14;
    if (text.size() < kDigits) {
        return std::nullopt;
    }
    // Indexes 0 to 13 must be digits. Index 14, when present, must be '.' followed by at least one
    // more byte, and every later byte must be a digit.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (i == kDigits ? text[i] != '.' || i + 1 == text.size() : !digit) {
            return std::nullopt;
        }
    }
    const auto field = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const int year = field(0, 4);
    const int month = field(4, 2);
    const int day = field(6, 2);
    const int hour = field(8, 2);
    const int minute = field(10, 2);
    const int second = field(12, 2);
    // Gregorian rule: divisible by 4 but not by 100, or divisible by 400; only then does February
    // accept day 29.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr std::array<int, 12> kDaysInMonth = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // No field can be negative because each is built from digits; a second of 60 is rejected.
    if (month < 1 || month > 12 || day < 1 ||
        day > kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    // timegm reads the fields as UTC, whereas mktime would apply the local zone.
    return ::timegm(&utc);
}

std::string formatFacts(const ListedItem& item) {
    std::string facts = item.isDirectory ? "type=dir;" : "type=file;";
    if (!item.isDirectory) {
        facts += "size=" + std::to_string(item.size) + ";";
    }
    facts += "modify=" + formatFactTime(item.mtime) + ";";
    facts += "perm=" + item.perm + ";";
    return facts;
}

bool matchesNamePattern(std::string_view pattern, std::string_view name) {
    // Greedy matching with one point to come back to: the last "*" and where it began to match.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    // Example: "a*c" against "abcbc" first ends the pattern at the first c with name left over;
    // backing up twice lets the star cover "bcb", and the match succeeds.
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest, so "a*" matches "a"; an empty pattern matches only an
    // empty name.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

std::string listingPathArgument(std::string_view argument) {
    std::size_t at = 0;
    // Example: "-la /pub" gives "/pub", "-a -l x" gives "x", and an argument not starting with '-'
    // is returned whole.
    while (at < argument.size() && argument[at] == '-') {
        at = argument.find(' ', at);
        // An option with nothing after it, such as "-la" or "-la  ", leaves no path.
        if (at == std::string_view::npos) {
            return "";
        }
        at = argument.find_first_not_of(' ', at);
        if (at == std::string_view::npos) {
            return "";
        }
    }
    return std::string(argument.substr(at));
}

PathResult listItems(const UserDatabase& users, std::string_view userName,
                     std::string_view virtualPath, std::vector<ListedItem>& items, bool& isFolder) {
    // Outputs are reset first, so an early return leaves an empty list and isFolder false.
    items.clear();
    isFolder = false;
    CUser account;
    CDirectory entry;
    bool exact = false;
    if (const PathResult result =
            resolveListable(users, userName, virtualPath, account, entry, exact);
        result != PathResult::Ok) {
        return result;
    }
    const std::time_t now = std::time(nullptr);
    const bool hideHidden = account.hideHiddenFiles == 1;
    struct stat info {};
    // Only a successful stat of a non-folder counts as a file; a failed stat falls through and
    // lists as an empty folder.
    if (::stat(entry.diskPath.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        const std::string_view name = lastComponent(entry.diskPath);
        if (!(hideHidden && isHidden(name))) {
            ListedItem item = itemOf(
                std::string(name), false,
                info.st_size < 0 ? 0 : static_cast<std::uint64_t>(info.st_size), info.st_mtime);
            item.perm = filePermissions(entry);
            items.push_back(std::move(item));
        }
        return PathResult::Ok;
    }
    isFolder = true;
    // A folder that cannot be opened gives no entries, and the result is still Ok.
    forEachListedItem(
        entry.diskPath, hideHidden, now,
        [&](const char* name, bool isDirectory, std::uint64_t size, std::time_t mtime) {
            ListedItem item = itemOf(name, isDirectory, size, mtime);
            // A subfolder's rights come from resolving its own virtual path, so its governing
            // entry may differ from the listed folder's.
            item.perm = isDirectory ? childFolderPermissions(
                                          users, userName, childPath(virtualPath, item.name), entry)
                                    : filePermissions(entry);
            items.push_back(std::move(item));
        });
    // The same rule as buildListing: virtual folders are added only when the home folder itself is
    // listed.
    if (exact && entry.isHome != 0) {
        for (const CDirectory& directory : account.directories) {
            if (directory.isHome != 0 || directory.virtualName.empty() ||
                breaksLine(directory.virtualName) || !folderCanBeEnumerated(directory.diskPath)) {
                continue;
            }
            struct stat folder {};
            const std::time_t mtime =
                ::stat(directory.diskPath.c_str(), &folder) == 0 ? folder.st_mtime : now;
            ListedItem item = itemOf(directory.virtualName, true, 0, mtime);
            // A virtual folder has no holder, so it never shows 'd' or 'f'.
            item.perm = folderPermissions(directory, nullptr);
            items.push_back(std::move(item));
        }
    }
    return PathResult::Ok;
}

PathResult describeItem(const UserDatabase& users, std::string_view userName,
                        std::string_view virtualPath, ListedItem& item) {
    CUser account;
    CDirectory entry;
    bool exact = false;
    if (const PathResult result =
            resolveListable(users, userName, virtualPath, account, entry, exact);
        result != PathResult::Ok) {
        return result;
    }
    // For "/pub/a.txt" this is "a.txt"; for "/" or a path ending in '/' it is empty.
    const std::string_view name = lastComponent(virtualPath);
    struct stat info {};
    // The hidden test uses the virtual name, not the disk name.
    if (::stat(entry.diskPath.c_str(), &info) != 0 ||
        (account.hideHiddenFiles == 1 && isHidden(name))) {
        return PathResult::NotFound;
    }
    const bool isDirectory = S_ISDIR(info.st_mode);
    // The item is named by the whole virtual path, which MLST reports.
    item = itemOf(std::string(virtualPath), isDirectory,
                  info.st_size < 0 ? 0 : static_cast<std::uint64_t>(info.st_size), info.st_mtime);
    if (!isDirectory) {
        item.perm = filePermissions(entry);
        return PathResult::Ok;
    }
    // The folder holding it may remove or rename it only when it is a real entry there, not a
    // virtual folder reached by its name (and the home folder has no holder at all).
    const std::size_t slash = virtualPath.rfind('/');
    CDirectory holder;
    bool holderExact = false;
    // Example: "/pub/x" takes "/pub" as the holder path and "/x" takes "/". A holder disk path
    // "/srv/ftp/" plus "x" trims to "/srv/ftp/x", which must equal the entry's trimmed disk path;
    // a virtual folder mapped elsewhere fails this test.
    const bool hasHolder = !name.empty() && slash != std::string_view::npos &&
                           resolvePath(users, slash == 0 ? "/" : virtualPath.substr(0, slash),
                                       userName, holder, holderExact) == PathResult::Ok &&
                           trimmedDiskPath(childPath(trimmedDiskPath(holder.diskPath), name)) ==
                               trimmedDiskPath(entry.diskPath);
    item.perm = folderPermissions(entry, hasHolder ? &holder : nullptr);
    return PathResult::Ok;
}

} // namespace tarvik
