/*
 * Moves a file or folder to a target path without ever replacing what is already there. It first
 * tries a no-replace rename, then link and unlink on file systems that lack that rename, and last,
 * across file systems and only when allowCopy is set, an exclusive copy followed by removal of the
 * source.
 */
#include "engine/FileMove.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik {

namespace {

bool copyFileExclusive(const std::string& source, const std::string& target) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    struct stat info {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        return false;
    }
    // O_EXCL makes the open fail when target already exists, so the copy never overwrites; the new
    // file gets the source's permission bits.
    const int out =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    // A 64 KiB buffer; the inner loop repeats write until each read chunk is written out, since
    // write may take only part.
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(out, buffer + written, static_cast<std::size_t>(n - written));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                ok = false;
                break;
            }
            written += w;
        }
        if (!ok) {
            break;
        }
    }
    // A failed close of the target also counts as a failed copy, and the partial target is then
    // removed.
    ok = (::close(out) == 0) && ok;
    ::close(in);
    if (!ok) {
        ::unlink(target.c_str());
    }
    return ok;
}

} // namespace

bool moveWithoutReplacing(const std::string& source, const std::string& target, bool allowCopy) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without the no-replace rename: link + unlink also never replaces.
        struct stat info {};
        // A folder cannot be hard-linked, so a folder on such a file system ends here with false.
        if (::lstat(source.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
            if (::link(source.c_str(), target.c_str()) == 0) {
                ::unlink(source.c_str());
                return true;
            }
            if (errno != EXDEV) {
                return false;
            }
        } else {
            return false;
        }
    }
    // errno still holds the error of renameat2 or of link, so only a cross-file-system failure
    // reaches the copy.
    if (errno != EXDEV || !allowCopy) {
        return false;
    }
    if (!copyFileExclusive(source, target)) {
        return false;
    }
    if (::unlink(source.c_str()) != 0) {
        // The source could not be removed: undo the copy so that nothing is duplicated.
        ::unlink(target.c_str());
        return false;
    }
    return true;
}

} // namespace tarvik
