#pragma once

#include <string>

namespace tarvik {

// The lock file "Data/.server.lock" of a program folder. A running server holds it shared for
// its whole run; an administration command that edits the data files holds it exclusively, so
// it cannot change a file that the server would overwrite when it exits. The lock is released
// when the object goes away (or the process ends, however it ends).
class ProgramFolderLock {
public:
    enum class Result {
        Locked, // the lock is held now
        Busy,   // another process holds it in a conflicting mode
        Failed  // the lock file cannot be opened or locked; errorText() says why
    };

    // The lock file a running console holds shared for its whole run: the daemon does not start
    // on a folder that a console serves.
    static constexpr const char* kConsoleLock = "Data/.console.lock";

    // programFolder ends with "/"; its "Data" folder must exist before locking. lockFile names
    // another lock file of the folder (kConsoleLock).
    explicit ProgramFolderLock(const std::string& programFolder,
                               const char* lockFile = "Data/.server.lock");
    ~ProgramFolderLock();
    ProgramFolderLock(const ProgramFolderLock&) = delete;
    ProgramFolderLock& operator=(const ProgramFolderLock&) = delete;

    // The server's lock: shared, waiting while an administration command holds it.
    Result lockShared();
    // The administration lock: exclusive, without waiting (Busy while a server runs).
    Result tryLockExclusive();

    const std::string& path() const { return path_; }
    const std::string& errorText() const { return error_; }

private:
    Result lock(int operation);

    std::string path_;
    std::string error_;
    int fd_ = -1;
};

} // namespace tarvik
