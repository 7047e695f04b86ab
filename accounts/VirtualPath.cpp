#include "accounts/VirtualPath.h"

#include "common/StringUtil.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

namespace tarvik {

namespace {

// Splits at "/" into the non-empty components.
std::vector<std::string_view> splitComponents(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

// Backslashes become "/", "//" becomes "/" in one left-to-right pass, trailing "/" go.
std::string normaliseArgument(std::string_view argument) {
    std::string text = replaceAll(replaceAll(std::string(argument), "\\", "/"), "//", "/");
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// A disk path without trailing "/", except that the root stays "/".
std::string trimDiskPath(std::string_view path) {
    std::size_t length = path.size();
    while (length > 0 && path[length - 1] == '/') {
        --length;
    }
    if (length == 0 && !path.empty()) {
        return "/";
    }
    return std::string(path.substr(0, length));
}

// folder + "/" + name, without doubling the separator of the root or of a trailing "/".
std::string joinDisk(std::string_view folder, std::string_view name) {
    std::string joined = trimDiskPath(folder);
    if (joined != "/") {
        joined += '/';
    }
    joined += name;
    return joined;
}

bool holdsNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// No file name holds a NUL byte (it would cut the disk path short), and a name with CR or LF
// would forge lines wherever it is shown (replies, listings, the log).
bool unusableName(std::string_view text) {
    return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

bool permitted(const CDirectory& entry, PathOperation operation) {
    switch (operation) {
    case PathOperation::Read:
        return entry.canRead != 0;
    case PathOperation::Write:
        return entry.canWrite != 0;
    case PathOperation::Delete:
        return entry.canDelete != 0;
    case PathOperation::Append:
        return entry.canAppend != 0;
    case PathOperation::MakeDir:
        return entry.canMakeDir != 0;
    case PathOperation::List:
        return entry.canList != 0;
    case PathOperation::RemoveDir:
        return entry.canRemoveDir != 0;
    case PathOperation::RenameDir:
        return entry.canRenameDir != 0;
    case PathOperation::RenameFrom:
        // Which of the two applies depends on what the target is, checked once it is found.
        return entry.canWrite != 0 || entry.canRenameDir != 0;
    default:
        return false;
    }
}

bool changesFolder(PathOperation operation) {
    return operation == PathOperation::Write || operation == PathOperation::Delete ||
           operation == PathOperation::Append || operation == PathOperation::MakeDir ||
           operation == PathOperation::RenameDir;
}

// Operations that may create something at the target (a file, a folder, a renamed item).
bool createsTarget(PathOperation operation) {
    return operation == PathOperation::Write || operation == PathOperation::Append ||
           operation == PathOperation::MakeDir || operation == PathOperation::RenameDir;
}

// True when `path` is `folder` or lies below it; both are real paths.
bool isWithin(const std::string& path, const std::string& folder) {
    if (folder == "/") {
        return !path.empty() && path.front() == '/';
    }
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

// The configured folder that really holds realPath: the deepest one whose own real path
// contains it; nullptr when none does (the path leads out of the account's folders).
const CDirectory* realGoverningEntry(const CUser& account, const std::string& realPath) {
    if (realPath.empty()) {
        return nullptr;
    }
    const CDirectory* governing = nullptr;
    std::size_t depth = 0;
    for (const CDirectory& entry : account.directories) {
        if (entry.diskPath.empty()) {
            continue;
        }
        const std::string folder = realPathOf(entry.diskPath);
        if (!folder.empty() && isWithin(realPath, folder) &&
            (governing == nullptr || folder.size() > depth)) {
            governing = &entry;
            depth = folder.size();
        }
    }
    return governing;
}

bool withinFolders(const CUser& account, const std::string& realPath) {
    return realGoverningEntry(account, realPath) != nullptr;
}

// A path reached through a link into another of the account's folders gets no more rights
// than that folder has: each right must be granted by both.
void narrowRights(CDirectory& entry, const CDirectory& real) {
    entry.canRead = entry.canRead != 0 && real.canRead != 0 ? 1 : 0;
    entry.canWrite = entry.canWrite != 0 && real.canWrite != 0 ? 1 : 0;
    entry.canAppend = entry.canAppend != 0 && real.canAppend != 0 ? 1 : 0;
    entry.canDelete = entry.canDelete != 0 && real.canDelete != 0 ? 1 : 0;
    entry.canRenameDir = entry.canRenameDir != 0 && real.canRenameDir != 0 ? 1 : 0;
    entry.canList = entry.canList != 0 && real.canList != 0 ? 1 : 0;
    entry.canMakeDir = entry.canMakeDir != 0 && real.canMakeDir != 0 ? 1 : 0;
    entry.canRemoveDir = entry.canRemoveDir != 0 && real.canRemoveDir != 0 ? 1 : 0;
}

// Operations that act on what a link points to rather than on the link itself.
bool followsLink(PathOperation operation) {
    return operation == PathOperation::Read || operation == PathOperation::Write ||
           operation == PathOperation::Append;
}

} // namespace

std::string combinePath(std::string_view currentDir, std::string_view argument) {
    std::string current(currentDir);
    const std::string text = normaliseArgument(argument);
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '/') {
        // Absolute: a trailing "/" is gone already, so something other than "/" follows.
        rest.remove_prefix(rest.find_first_not_of('/'));
        current = "/";
    }
    if (rest.empty()) {
        return "/";
    }
    for (std::string_view component : splitComponents(rest)) {
        if (component == "..") {
            const std::size_t slash = current.rfind('/');
            if (slash != std::string::npos && slash != 0) {
                current.erase(slash);
            } else {
                current = "/";
            }
        } else {
            while (!current.empty() && current.back() == '/') {
                current.pop_back();
            }
            current += '/';
            current += component;
        }
    }
    return current;
}

bool pathExists(const std::string& diskPath, bool wantDirectory) {
    if (holdsNul(diskPath)) {
        return false;
    }
    struct stat info {};
    if (::stat(diskPath.c_str(), &info) != 0) {
        return false;
    }
    return S_ISDIR(info.st_mode) ? wantDirectory : !wantDirectory;
}

std::string realPathOf(const std::string& diskPath) {
    if (diskPath.empty() || diskPath.front() != '/' || holdsNul(diskPath)) {
        return {};
    }
    char buffer[PATH_MAX];
    // A few tries: another session may create the path between the two calls below.
    for (int attempt = 0;; ++attempt) {
        if (::realpath(diskPath.c_str(), buffer) != nullptr) {
            return buffer;
        }
        if (errno != ENOENT) {
            return {};
        }
        // Something on the way is missing. If the path itself is there as a link, its target
        // is not: where it would lead cannot be told, and following it could create anything
        // anywhere. If it is there as anything else, it appeared meanwhile: resolve again.
        struct stat info {};
        if (::lstat(diskPath.c_str(), &info) != 0) {
            break;
        }
        if (S_ISLNK(info.st_mode) || attempt == 2) {
            return {};
        }
    }
    const std::string trimmed = trimDiskPath(diskPath);
    const std::size_t slash = trimmed.rfind('/');
    const std::string_view name = std::string_view(trimmed).substr(slash + 1);
    if (name == "." || name == "..") {
        return {}; // they name something that exists, or nothing at all
    }
    const std::string parent = realPathOf(slash == 0 ? "/" : trimmed.substr(0, slash));
    if (parent.empty()) {
        return {};
    }
    return joinDisk(parent, name);
}

bool withinAccountFolders(const UserDatabase& users, std::string_view userName,
                          const std::string& realPath) {
    CUser account;
    return users.getAccount(userName, account) && withinFolders(account, realPath);
}

PathResult resolvePath(const UserDatabase& users, std::string_view virtualPath,
                       std::string_view userName, CDirectory& entry, bool& exact) {
    CUser account;
    if (!users.getAccount(userName, account)) {
        return PathResult::NoPermission;
    }
    const std::vector<CDirectory>& entries = account.directories;

    std::size_t home = 0;
    while (home < entries.size() && entries[home].isHome == 0) {
        ++home;
    }
    if (home == entries.size()) {
        return PathResult::NoPermission;
    }

    // Walk down from the home folder. An empty disk path names no folder: nothing below it is
    // looked up on disk, so a path can never continue from the file-system root by accident.
    std::string d = entries[home].diskPath;
    for (std::string_view c : splitComponents(virtualPath)) {
        if (unusableName(c)) {
            return PathResult::NotFound;
        }
        if (!d.empty() && c != "..") {
            const std::string candidate = joinDisk(d, c);
            if (pathExists(candidate, true)) {
                // "." is the folder itself: d stays as it is, so the search for the governing
                // entry below still meets the folder's own name.
                if (c != ".") {
                    d = candidate;
                }
                continue;
            }
            if (pathExists(candidate, false)) {
                d = candidate;
                continue;
            }
        }
        bool found = false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i != home && equalsIgnoreCase(entries[i].virtualName, c)) {
                d = entries[i].diskPath;
                found = true;
                break;
            }
        }
        if (!found) {
            return PathResult::NotFound;
        }
    }

    exact = false;
    // Search upwards for the deepest configured folder holding the target, stopping at the
    // root "/" (or at a relative path without "/", which lies outside every folder).
    if (d.empty()) {
        return PathResult::NotFound;
    }
    const std::string full = trimDiskPath(d);
    std::string level = full;
    for (;;) {
        for (const CDirectory& candidate : entries) {
            if (trimDiskPath(candidate.diskPath) == level) {
                // The lexical path lies inside; through a symbolic link it may still lead out,
                // or into another folder of the account with fewer rights.
                const CDirectory* real = realGoverningEntry(account, realPathOf(full));
                if (real == nullptr) {
                    return PathResult::NoPermission;
                }
                exact = level == full;
                entry = candidate;
                narrowRights(entry, *real);
                entry.diskPath = full;
                if (!exact) {
                    entry.isHome = 0;
                }
                return PathResult::Ok;
            }
        }
        const std::size_t slash = level.rfind('/');
        if (slash == std::string::npos || level == "/") {
            return PathResult::NoPermission;
        }
        level.erase(slash == 0 ? 1 : slash);
    }
}

PathResult checkPath(const UserDatabase& users, std::string_view userName,
                     std::string_view argument, std::string_view currentDir,
                     PathOperation operation, std::string& path,
                     const std::function<void(const std::string&)>& invalidateCache) {
    path.clear();
    if (normaliseArgument(argument).empty()) {
        return PathResult::NotFound;
    }
    const std::string virtualPath = combinePath(currentDir, argument);
    const std::size_t slash = virtualPath.rfind('/');
    const std::string parent =
        slash == std::string::npos || slash == 0 ? "/" : virtualPath.substr(0, slash);
    const std::string name =
        slash == std::string::npos ? virtualPath : virtualPath.substr(slash + 1);

    // An empty name (the argument led back to "/") is the home folder itself, no item inside a
    // folder: it may be listed, but not read, written, removed or renamed.
    if ((name.empty() && operation != PathOperation::List) || unusableName(name)) {
        return PathResult::NotFound;
    }
    // Operations 1 to 4 (read, write, delete, append) are those the file masks govern.
    if (operation >= PathOperation::Read && operation <= PathOperation::Append &&
        !users.fileNameAllowed(userName, name)) {
        return PathResult::Banned;
    }

    CDirectory entry;
    bool exact = false;
    const PathResult resolved = resolvePath(users, parent, userName, entry, exact);
    if (resolved != PathResult::Ok) {
        return resolved;
    }
    if (!permitted(entry, operation)) {
        return PathResult::NoPermission;
    }
    if (invalidateCache && changesFolder(operation)) {
        invalidateCache(entry.diskPath);
    }

    if (operation == PathOperation::List) {
        path = virtualPath;
        return PathResult::Ok;
    }
    path = joinDisk(entry.diskPath, name);
    // The folder holding the target is inside; the target itself may be a link leading out.
    // A target that cannot be resolved is not found by the other operations (nothing there
    // can be opened); a creation through a dangling link would land wherever it points.
    const std::string real = realPathOf(path);
    if (real.empty()) {
        struct stat info {};
        if (createsTarget(operation) && ::lstat(path.c_str(), &info) == 0 &&
            S_ISLNK(info.st_mode)) {
            return PathResult::NoPermission;
        }
    } else {
        // A file link into another of the account's folders reads and writes there only as
        // far as that folder allows; deleting or renaming acts on the link itself.
        CUser account;
        const CDirectory* governing =
            users.getAccount(userName, account) ? realGoverningEntry(account, real) : nullptr;
        if (governing == nullptr || (followsLink(operation) && !permitted(*governing, operation))) {
            return PathResult::NoPermission;
        }
    }
    if (operation == PathOperation::Write) {
        return PathResult::Ok;
    }
    const bool isFolder = pathExists(path, true);
    if (!isFolder && !pathExists(path, false)) {
        return PathResult::NotFound;
    }
    if (operation == PathOperation::RenameFrom &&
        (isFolder ? entry.canRenameDir : entry.canWrite) == 0) {
        return PathResult::NoPermission;
    }
    return PathResult::Ok;
}

PathResult changeDirectory(const UserDatabase& users, std::string_view userName,
                           std::string& currentDir, std::string_view argument) {
    const std::string virtualPath = combinePath(currentDir, argument);
    CDirectory entry;
    bool exact = false;
    const PathResult resolved = resolvePath(users, virtualPath, userName, entry, exact);
    if (resolved != PathResult::Ok) {
        return resolved;
    }
    if (entry.canList == 0) {
        return PathResult::NoPermission;
    }
    if (!pathExists(entry.diskPath, true)) {
        return PathResult::NotFound;
    }
    currentDir = virtualPath;
    return PathResult::Ok;
}

} // namespace tarvik
