/*
 * Loads a data file in stages and describes how it went for error reports. readDataFile reads the
 * bytes, loadDataFile checks the header string and hands the reader to the caller's readBody, and
 * the static builders turn a reader's stopping point into a Damaged, Foreign or Whole outcome with
 * a readable detail. keepFileAside moves a file that must be kept to a dated name through
 * renameNoReplace, never replacing an earlier copy.
 */
#include "common/DataFileLoad.h"

#include "common/ArchiveReader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik {

namespace {

// Renames from to to unless to exists. EEXIST when it does.
int renameNoReplace(const std::string& from, const std::string& to) {
    // Returns 0 or an errno value; only EINVAL or ENOSYS, a file system or kernel without
    // RENAME_NOREPLACE, lead to the fallbacks.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without the flag: a hard link refuses an existing name just the same.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    // EPERM and ENOTSUP mean hard links are refused here; any other failure, EEXIST included, is
    // returned as it is.
    if (errno == EEXIST || (errno != EPERM && errno != ENOTSUP)) {
        return errno;
    }
    // Neither: check, then rename (only this process names files so).
    if (::access(to.c_str(), F_OK) == 0) {
        return EEXIST;
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string stampText(std::time_t now) {
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    // The stamp is fifteen characters, year first, well inside the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

} // namespace

std::string_view DataFileLoad::asideWord() const {
    switch (state) {
    case State::Foreign:
        return "foreign";
    case State::Unreadable:
        return "unreadable";
    default:
        return "damaged";
    }
}

std::string DataFileLoad::describe(const std::string& path) const {
    switch (state) {
    case State::Missing:
        return "Data file " + path + " is missing";
    case State::Whole:
        return "Data file " + path + " was read whole";
    case State::Foreign:
        return "Data file " + path + " is not a file of this kind (" + detail + ")";
    case State::Damaged:
        return "Data file " + path + " is damaged (" + detail + ")";
    case State::Unreadable:
        return "Data file " + path + " cannot be read (" + detail + ")";
    }
    return {};
}

DataFileLoad DataFileLoad::foreign(std::string_view header) {
    constexpr std::size_t kShown = 40;
    std::string shown;
    // Only the first 40 bytes are quoted, each byte outside printable ASCII shown as '?', with
    // "..." after a longer header.
    for (const char c : header.substr(0, kShown)) {
        const auto byte = static_cast<unsigned char>(c);
        shown += (byte >= 0x20 && byte < 0x7F) ? c : '?';
    }
    if (header.size() > kShown) {
        shown += "...";
    }
    return {State::Foreign, "its header is \"" + shown + "\""};
}

DataFileLoad DataFileLoad::brokenOff(const std::string& what, std::size_t position,
                                     std::size_t size) {
    // An empty file would break off at byte 0 of 0, so it gets its own wording.
    if (size == 0) {
        return damaged("the file is empty");
    }
    return damaged(what + " read, the data breaks off at byte " + std::to_string(position) +
                   " of " + std::to_string(size));
}

DataFileLoad DataFileLoad::extraBytes(const std::string& what, std::size_t position,
                                      std::size_t size) {
    // Counts the unread tail: position 400 of a 402-byte file gives "2 bytes after the end of the
    // data".
    return damaged(what + " read, then " + countText(size - position, "byte", "bytes") +
                   " after the end of the data");
}

DataFileLoad DataFileLoad::brokenOff(const std::string& what, const ArchiveReader& in) {
    // Position plus remaining is the file's size; after a failure the position is where the
    // failing take began.
    return brokenOff(what, in.position(), in.position() + in.remaining());
}

DataFileLoad DataFileLoad::endOfData(const std::string& what, const ArchiveReader& in) {
    return in.atEnd() ? whole() : extraBytes(what, in.position(), in.position() + in.remaining());
}

DataFileLoad loadDataFile(const std::string& path, std::string_view header,
                          const std::function<DataFileLoad(ArchiveReader& in)>& readBody) {
    std::string content;
    DataFileLoad load = readDataFile(path, content);
    if (load.state != DataFileLoad::State::Whole) {
        return load;
    }
    ArchiveReader in(content);
    std::string found;
    if (!in.readString(found)) {
        // A file too short for its header, an empty one included, is damaged with nothing read.
        return DataFileLoad::brokenOff("nothing", in);
    }
    if (found != header) {
        // Loads nothing, like a missing file, but is no success: nobody may save over it.
        return DataFileLoad::foreign(found);
    }
    return readBody(in);
}

DataFileLoad readDataFile(const std::string& path, std::string& content) {
    content.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            // No file gives the default Missing with an empty detail; any other open error is
            // Unreadable.
            return {};
        }
        return {DataFileLoad::State::Unreadable, std::strerror(errno)};
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return {DataFileLoad::State::Unreadable, "not a regular file"};
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // errno is saved before close, which may change it, and content is cleared so no
            // partial bytes go with an Unreadable result.
            const int error = errno;
            ::close(fd);
            content.clear();
            return {DataFileLoad::State::Unreadable, std::strerror(error)};
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return DataFileLoad::whole();
}

std::string countText(std::size_t count, std::string_view singular, std::string_view plural) {
    if (count == 0) {
        return "no " + std::string(plural);
    }
    return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

std::optional<std::string> keepFileAside(const std::string& path, std::string_view word,
                                         std::time_t now, std::string* error) {
    const std::string base = path + "." + std::string(word) + "-" + stampText(now);
    constexpr int kAttempts = 1000;
    int result = EEXIST;
    // Only a taken name leads to the next suffix; any other error ends the loop at once, and after
    // 1000 taken names error gets EEXIST's text.
    for (int attempt = 1; attempt <= kAttempts && result == EEXIST; ++attempt) {
        const std::string candidate = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        result = renameNoReplace(path, candidate);
        if (result == 0) {
            ::chmod(candidate.c_str(), 0600);
            return candidate;
        }
    }
    if (error != nullptr) {
        *error = std::strerror(result);
    }
    return std::nullopt;
}

} // namespace tarvik
