/*
 * Decides the folder that relative file names resolve against: an override set once at start-up,
 * or else the executable's folder read from /proc/self/exe. Both forms end with a slash, so
 * callers append file names directly. makeFolders creates a path one prefix at a time.
 */
#include "common/ProgramFolder.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik {

namespace {

// A function-local static, so the override exists before its first use; empty means no override.
std::string& overrideFolder() {
    static std::string folder;
    return folder;
}

std::string withTrailingSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') {
        folder.push_back('/');
    }
    return folder;
}

} // namespace

std::string executableFolder() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return "./";
    }
    std::string full(path, static_cast<std::size_t>(n));
    const auto slash = full.rfind('/');
    return slash == std::string::npos ? "./" : full.substr(0, slash + 1);
}

std::string programFolder() {
    const std::string& folder = overrideFolder();
    return folder.empty() ? executableFolder() : folder;
}

bool makeFolders(const std::string& dir) {
    // Each slash after the first byte, and the end, closes a prefix to create: "/a/b" makes "/a"
    // then "/a/b". mkdir results go unchecked; the final stat alone decides.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') {
            ::mkdir(dir.substr(0, pos).c_str(), 0755);
        }
    }
    struct stat info {};
    return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void setProgramFolder(const std::string& folder) {
    std::string absolute = folder;
    if (!absolute.empty() && absolute.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) != nullptr) {
            absolute = withTrailingSlash(cwd) + absolute;
        }
    }
    if (char* resolved = ::realpath(absolute.c_str(), nullptr)) {
        absolute = resolved;
        std::free(resolved);
    }
    overrideFolder() = withTrailingSlash(absolute);
}

} // namespace tarvik
