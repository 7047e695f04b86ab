#include "accounts/RatioQuota.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

namespace tarvik {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

static_assert(sizeof(off_t) == 8, "file lengths past 4 GiB must be read whole");

constexpr std::uint32_t kMaxByteCredit = std::numeric_limits<std::uint32_t>::max();

bool countsFiles(std::int32_t mode) {
    return mode == 0 || mode == 2;
}

bool countsBytes(std::int32_t mode) {
    return mode == 1 || mode == 3;
}

bool negativeRatio(const CUser& account) {
    return account.ratioUploads < 0 || account.ratioDownloads < 0;
}

// A ratio with 0 as its uploads part would earn an infinite credit per upload; it is taken as
// unlimited credit instead: every download is allowed, and neither uploads nor downloads
// change the stored credit. A ratio with a negative part is not unlimited.
bool unlimitedCredit(const CUser& account) {
    return account.ratioUploads == 0 && !negativeRatio(account);
}

// Credit earned per unit uploaded. A negative part earns nothing, so an upload never takes
// credit away nor turns two negative parts into a positive ratio.
double earnedPerUnit(const CUser& account) {
    if (negativeRatio(account) || account.ratioUploads == 0) {
        return 0.0;
    }
    return static_cast<double>(account.ratioDownloads) / account.ratioUploads;
}

// Truncation toward zero of a file credit, kept inside the 64-bit range (NaN counts as 0).
std::int64_t wholeFiles(float credit) {
    if (std::isnan(credit)) {
        return 0;
    }
    constexpr double kLimit = 9.2e18; // below 2^63, so the conversion is defined
    const double value = std::trunc(static_cast<double>(credit));
    if (value >= kLimit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value <= -kLimit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

// The file's length, read as a 64-bit value; nothing when it cannot be read.
std::optional<std::uint64_t> fileLength(const std::string& diskPath) {
    struct stat info {};
    if (::stat(diskPath.c_str(), &info) != 0 || info.st_size < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.st_size);
}

} // namespace

std::int32_t UserDatabase::ratioEnabled(std::string_view name) const {
    Lock lock(mutex_);
    const CUser* found = findAccount(name);
    return found ? found->ratioEnabled : 0;
}

void UserDatabase::ratioInfo(std::string_view name, std::int32_t& downloads, std::int32_t& uploads,
                             std::int64_t& credit, std::int32_t& mode) const {
    Lock lock(mutex_);
    const CUser* found = findAccount(name);
    if (!found) {
        return;
    }
    downloads = found->ratioDownloads;
    uploads = found->ratioUploads;
    mode = found->ratioMode;
    credit = countsBytes(found->ratioMode) ? static_cast<std::int64_t>(found->byteCredit)
                                           : wholeFiles(found->fileCredit);
}

bool UserDatabase::mayDownload(std::string_view name, const std::string& diskPath) const {
    std::uint32_t byteCredit = 0;
    {
        Lock lock(mutex_);
        const CUser* found = findAccount(name);
        if (!found) {
            return false;
        }
        if (found->ratioEnabled == 0) {
            return true;
        }
        const std::int32_t mode = found->ratioMode;
        if (!countsFiles(mode) && !countsBytes(mode)) {
            return false;
        }
        if (unlimitedCredit(*found)) {
            return true;
        }
        if (countsFiles(mode)) {
            return found->fileCredit >= 1.0f;
        }
        byteCredit = found->byteCredit;
    }
    // The length is read outside the lock: no other session waits on the file system.
    const std::optional<std::uint64_t> length = fileLength(diskPath);
    return length && *length <= byteCredit;
}

void UserDatabase::creditUpload(std::string_view name, std::uint64_t bytes) {
    Lock lock(mutex_);
    CUser* found = findAccount(name);
    if (!found || found->ratioEnabled == 0 || unlimitedCredit(*found)) {
        return;
    }
    const double perUnit = earnedPerUnit(*found);
    if (countsBytes(found->ratioMode)) {
        // Saturates at the largest 32-bit credit instead of wrapping to a small one.
        const double sum =
            static_cast<double>(found->byteCredit) + static_cast<double>(bytes) * perUnit;
        found->byteCredit = sum >= static_cast<double>(kMaxByteCredit)
                                ? kMaxByteCredit
                                : static_cast<std::uint32_t>(sum);
    } else if (countsFiles(found->ratioMode)) {
        found->fileCredit = static_cast<float>(static_cast<double>(found->fileCredit) + perUnit);
    }
}

void UserDatabase::debitDownload(std::string_view name, std::uint64_t bytes) {
    Lock lock(mutex_);
    CUser* found = findAccount(name);
    if (!found || found->ratioEnabled == 0 || unlimitedCredit(*found)) {
        return;
    }
    if (countsBytes(found->ratioMode)) {
        found->byteCredit =
            found->byteCredit < bytes ? 0u : found->byteCredit - static_cast<std::uint32_t>(bytes);
    } else if (countsFiles(found->ratioMode)) {
        found->fileCredit -= 1.0f;
    }
}

std::int32_t UserDatabase::quotaEnabled(std::string_view name) const {
    Lock lock(mutex_);
    const CUser* found = findAccount(name);
    return found ? found->quotaEnabled : 0;
}

void UserDatabase::quotaInfo(std::string_view name, std::uint32_t& used, std::uint32_t& max) const {
    Lock lock(mutex_);
    const CUser* found = findAccount(name);
    if (!found) {
        return;
    }
    used = found->quotaUsed;
    max = found->quotaMax;
}

bool UserDatabase::reserveQuota(std::string_view name, std::uint64_t bytes) {
    Lock lock(mutex_);
    CUser* found = findAccount(name);
    if (!found) {
        return false;
    }
    if (found->quotaEnabled == 0) {
        return true;
    }
    // used + bytes > max, without forming the sum.
    const std::uint32_t used = found->quotaUsed;
    const std::uint32_t max = found->quotaMax;
    if (used > max || bytes > static_cast<std::uint64_t>(max - used)) {
        return false;
    }
    found->quotaUsed = used + static_cast<std::uint32_t>(bytes);
    return true;
}

std::uint64_t UserDatabase::reserveQuotaBlocks(std::string_view name, std::uint64_t bytes,
                                               std::uint64_t blockSize) {
    Lock lock(mutex_);
    CUser* found = findAccount(name);
    if (!found || blockSize == 0) {
        return 0;
    }
    if (found->quotaEnabled == 0) {
        return bytes;
    }
    const std::uint32_t used = found->quotaUsed;
    const std::uint32_t max = found->quotaMax;
    if (used > max) {
        return 0;
    }
    // The blocks are counted one after another while they fit: all of them when the whole
    // fits, else the whole blocks that fit in the room left.
    const std::uint64_t room = max - used;
    const std::uint64_t granted =
        bytes <= room ? bytes : std::min(bytes / blockSize, room / blockSize) * blockSize;
    found->quotaUsed = used + static_cast<std::uint32_t>(granted);
    return granted;
}

void UserDatabase::releaseQuota(std::string_view name, std::uint64_t bytes) {
    Lock lock(mutex_);
    CUser* found = findAccount(name);
    if (!found || found->quotaEnabled == 0) {
        return;
    }
    found->quotaUsed =
        found->quotaUsed < bytes ? 0u : found->quotaUsed - static_cast<std::uint32_t>(bytes);
}

std::vector<std::string> ratioQuotaLines(const UserDatabase& users, std::string_view name,
                                         int code) {
    std::vector<std::string> lines;
    const std::string prefix = std::to_string(code) + "-";

    if (users.ratioEnabled(name) != 0) {
        std::int32_t downloads = 0;
        std::int32_t uploads = 0;
        std::int64_t credit = 0;
        std::int32_t mode = -1; // stays unknown when the account has gone meanwhile
        users.ratioInfo(name, downloads, uploads, credit, mode);
        const char* counting = nullptr;
        switch (mode) {
        case 0:
            counting = "files per session.";
            break;
        case 1:
            counting = "Kbytes per session.";
            break;
        case 2:
            counting = "files over all session.";
            break;
        case 3:
            counting = "Kbytes over all session.";
            break;
        default:
            break;
        }
        if (counting) {
            lines.push_back(prefix + "Using U/D Ratio " + std::to_string(uploads) + "/" +
                            std::to_string(downloads) + ", counting " + counting);
            lines.push_back(prefix + "Current credit " +
                            (countsBytes(mode) ? std::to_string(credit / 1024) + " Kbytes"
                                               : std::to_string(credit) + " files"));
        }
    }

    if (users.quotaEnabled(name) != 0) {
        std::uint32_t used = 0;
        std::uint32_t max = 0;
        users.quotaInfo(name, used, max);
        const std::uint32_t available = used < max ? (max - used) / 1024 : 0;
        lines.push_back(prefix + "Maximum disk quota limited to " + std::to_string(max / 1024) +
                        " KBytes");
        lines.push_back(prefix + "Used disk quota " + std::to_string(used / 1024) +
                        " KBytes, available " + std::to_string(available) + " KBytes");
    }
    return lines;
}

std::uint64_t overwriteAllowance(std::uint64_t existingSize, std::int64_t restOffset) {
    const std::uint64_t offset = restOffset < 0 ? 0 : static_cast<std::uint64_t>(restOffset);
    return existingSize > offset ? existingSize - offset : 0;
}

} // namespace tarvik
