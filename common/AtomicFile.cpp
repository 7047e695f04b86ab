/*
 * Gives the data files crash-safe saving and whole-file reading through POSIX calls.
 * writeFileAtomically writes the content to a mkstemp file beside the target, flushes it, sets its
 * mode and renames it over the target, then flushes the folder so the rename lasts.
 * isAtomicTempName recognises those temporary names, so removeLeftoverTempFiles can delete the
 * ones interrupted saves left.
 */
#include "common/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik {

namespace {

bool writeAll(int fd, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

AtomicWriteResult writeFileAtomically(const std::string& path, std::string_view content,
                                      FilePermissions permissions) {
    std::string temp = path + ".tmpXXXXXX";
    // mkstemp creates the file 0600, so no one else can read it while it is written.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        return AtomicWriteResult::CannotOpen;
    }
    // 0600 stays for OwnerOnly, and for KeepOrOwnerOnly when no file exists yet; an existing file
    // lends its mode bits.
    mode_t mode = 0600;
    struct stat existing {};
    if (permissions != FilePermissions::OwnerOnly && ::stat(path.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else if (permissions == FilePermissions::KeepOrReadable) {
        // umask can only be read by setting it, so it is set to 0 and put straight back; with
        // umask 022 a new file gets 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0644 & ~mask;
    }
    // fsync comes before the rename, so the name never points at content still unwritten; a failed
    // close counts as a failure too.
    bool ok = writeAll(fd, content) && ::fsync(fd) == 0 && ::fchmod(fd, mode) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
    }
    // The temporary file is removed on any failure, so the target keeps its old content and no
    // partial copy stays.
    if (!ok) {
        ::unlink(temp.c_str());
        return AtomicWriteResult::WriteFailed;
    }
    // Make the rename itself durable.
    const int dirFd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return AtomicWriteResult::Written;
}

bool isAtomicTempName(std::string_view fileName) {
    constexpr std::string_view kMark = ".tmp";
    constexpr std::size_t kRandom = 6; // mkstemp's XXXXXX
    // At least one character must come before the mark: "user.wfd.tmpAb12Cd" passes, a bare
    // ".tmpAb12Cd" of 10 characters does not.
    if (fileName.size() <= kMark.size() + kRandom) {
        return false;
    }
    const std::size_t markAt = fileName.size() - kRandom - kMark.size();
    if (fileName.substr(markAt, kMark.size()) != kMark) {
        return false;
    }
    for (const char c : fileName.substr(fileName.size() - kRandom)) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> removeLeftoverTempFiles(const std::string& folder,
                                                 std::chrono::seconds minAge) {
    std::vector<std::string> removed;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return removed;
    }
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        if (!isAtomicTempName(entry->d_name)) {
            continue;
        }
        const std::string path = folder + entry->d_name;
        struct stat info {};
        // lstat does not follow links, so symbolic links and other non-regular entries are
        // skipped; with the default 2 s, a file written 1 s ago stays.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            now - info.st_mtime < minAge.count()) {
            continue;
        }
        if (::unlink(path.c_str()) == 0) {
            removed.push_back(path);
        }
    }
    ::closedir(dir);
    return removed;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    // Only directories are refused here, unlike readDataFile, which accepts regular files alone.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

} // namespace tarvik
