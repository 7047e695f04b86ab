#include "accounts/DirectoryListing.h"

#include "accounts/VirtualPath.h"

#include <array>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace tarvik {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kTimeFormDays = 356; // at most this many days old: time form

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Whole days from t to now, truncated toward zero; saturates instead of overflowing.
std::int64_t daysBetween(std::time_t t, std::time_t now) {
    std::int64_t seconds = 0;
    if (__builtin_sub_overflow(static_cast<std::int64_t>(now), static_cast<std::int64_t>(t),
                               &seconds)) {
        return now > t ? INT64_MAX : INT64_MIN;
    }
    return seconds / kSecondsPerDay;
}

bool isDotOrDotDot(const char* name) {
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
    if (::fstatat(folderHandle, name, &info, 0) == 0) {
        isDirectory = S_ISDIR(info.st_mode);
        size = isDirectory || info.st_size < 0 ? 0 : static_cast<std::uint64_t>(info.st_size);
        mtime = info.st_mtime;
        return true;
    }
    if (::fstatat(folderHandle, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        isDirectory = false;
        size = 0;
        mtime = now;
        return true;
    }
    return false;
}

// Appends a line per entry of the folder. False when the folder cannot be enumerated.
bool appendFolderLines(const std::string& folder, bool hideHidden, std::time_t now,
                       std::string& text) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return false;
    }
    const int handle = ::dirfd(dir);
    while (const dirent* item = ::readdir(dir)) {
        if (isDotOrDotDot(item->d_name) || (hideHidden && isHidden(item->d_name)) ||
            breaksLine(item->d_name)) {
            continue;
        }
        bool isDirectory = false;
        std::uint64_t size = 0;
        std::time_t mtime = now;
        if (describeEntry(handle, item->d_name, now, isDirectory, size, mtime)) {
            text += formatListingLine(isDirectory, size, mtime, item->d_name, now);
        }
    }
    ::closedir(dir);
    return true;
}

// True when the folder can be enumerated, empty or not.
bool folderCanBeEnumerated(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return false;
    }
    ::closedir(dir);
    return true;
}

std::string_view lastComponent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool hasVirtualFolders(const CUser& account) {
    for (const CDirectory& directory : account.directories) {
        if (directory.isHome == 0 && !directory.virtualName.empty()) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string formatListingDate(std::time_t entryTime, std::time_t now) {
    std::tm local{};
    if (::localtime_r(&entryTime, &local) == nullptr && ::localtime_r(&now, &local) == nullptr) {
        local = std::tm{};
    }
    const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
    char buffer[64];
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
    text.clear();
    CUser account;
    if (!users.getAccount(userName, account)) {
        return PathResult::NoPermission;
    }
    CDirectory entry;
    bool exact = false;
    if (const PathResult result = resolvePath(users, virtualPath, userName, entry, exact);
        result != PathResult::Ok) {
        return result;
    }
    if (entry.canList == 0) {
        return PathResult::NoPermission;
    }

    const bool cacheEnabled = settings.getNumber(SettingKey::EnableDirCache) == 1;
    const bool homeListing = exact && entry.isHome != 0;
    // The cached text must be the variant this account would build itself: the same hidden-file
    // filtering, and for a home listing with virtual folder lines, this account's own text.
    const std::string owner = homeListing && hasVirtualFolders(account) ? account.name : "";
    if (cache != nullptr) {
        std::optional<std::string> cached =
            cache->lookup({entry.diskPath, account.hideHiddenFiles, owner});
        if (cached && cacheEnabled) {
            text = std::move(*cached);
            return PathResult::Ok;
        }
    }

    const std::time_t now = std::time(nullptr);
    const bool hideHidden = account.hideHiddenFiles == 1;
    bool folderListed = false;
    struct stat info {};
    if (::stat(entry.diskPath.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        // A folder that cannot be enumerated lists as empty, but is not cached.
        folderListed = appendFolderLines(entry.diskPath, hideHidden, now, text);
    } else {
        const std::string_view name = lastComponent(entry.diskPath);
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
                text += formatListingLine(true, 0, now, directory.virtualName, now);
            }
        }
    }

    if (cacheEnabled && folderListed && cache != nullptr) {
        CacheEntry fresh;
        fresh.directory = entry.diskPath;
        fresh.listing = text;
        fresh.user = std::string(userName);
        fresh.secondsLeft = settings.getNumber(SettingKey::CachedTimeOut);
        fresh.hideHiddenFiles = account.hideHiddenFiles;
        fresh.owner = owner;
        cache->insert(std::move(fresh), settings.getNumber(SettingKey::MaxCachedDir));
    }
    return PathResult::Ok;
}

} // namespace tarvik
