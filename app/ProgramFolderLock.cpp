/*
 * Wraps flock on a lock file of the program folder. The descriptor is opened on first use and
 * kept, so lockShared and tryLockExclusive on one object change the mode of the same lock.
 */
#include "app/ProgramFolderLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarvik {

ProgramFolderLock::ProgramFolderLock(const std::string& programFolder, const char* lockFile)
    : path_(programFolder + lockFile) {}

ProgramFolderLock::~ProgramFolderLock() {
    if (fd_ >= 0) {
        ::close(fd_); // closing the last descriptor releases the lock
    }
}

ProgramFolderLock::Result ProgramFolderLock::lockShared() {
    return lock(LOCK_SH);
}

ProgramFolderLock::Result ProgramFolderLock::tryLockExclusive() {
    return lock(LOCK_EX | LOCK_NB);
}

// Busy comes only from EWOULDBLOCK, which only the non-blocking exclusive request can produce;
// lockShared waits instead.
ProgramFolderLock::Result ProgramFolderLock::lock(int operation) {
    if (fd_ < 0) {
        // Close-on-exec: a child process must not keep the lock alive after the server ends.
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            // error_ keeps the last failure and is not cleared by a later success.
            error_ = "cannot open " + path_ + ": " + std::strerror(errno);
            return Result::Failed;
        }
    }
    int status;
    do {
        status = ::flock(fd_, operation);
    } while (status != 0 && errno == EINTR);
    if (status == 0) {
        return Result::Locked;
    }
    if (errno == EWOULDBLOCK) {
        return Result::Busy;
    }
    error_ = "cannot lock " + path_ + ": " + std::strerror(errno);
    return Result::Failed;
}

} // namespace tarvik
