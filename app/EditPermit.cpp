/*
 * Grants the right to edit the account files. When no server holds the program folder, the
 * exclusive administration lock is the whole permit and nothing is reloaded. When a server holds
 * it, edits from several commands take turns on an flock of Data/.admin.lock, the server's control
 * channel must answer, and commit() later sends it the reload request. editUsersFile holds such a
 * permit while it loads the users file, applies the change and commits.
 */
#include "app/EditPermit.h"

#include "accounts/UserDatabase.h"
#include "app/AdminSupport.h"
#include "app/ControlChannel.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace tarvik::admin {

EditPermit::EditPermit(const std::string& folder, const char* reloadRequest)
    : folder_(folder), lock_(folder) {
    // Only Busy goes on to the path for a running server; Locked returns at once with
    // reloadRequest_ still null.
    switch (lock_.tryLockExclusive()) {
    case ProgramFolderLock::Result::Locked:
        return;
    case ProgramFolderLock::Result::Failed:
        refuse(lock_.errorText());
    case ProgramFolderLock::Result::Busy:
        break;
    }
    const std::string editLockPath = folder + "Data/.admin.lock";
    editLock_.fd = ::open(editLockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (editLock_.fd < 0) {
        refuse("cannot open " + editLockPath + ": " + std::strerror(errno));
    }
    // The lock is polled every 20 ms, so about 500 tries fit in the 10-second wait. EINTR and
    // EWOULDBLOCK are retried; any other flock error refuses at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::flock(editLock_.fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            refuse("another administration command is editing " + folder + "Data/");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A server that holds the folder but does not answer "status" could not reload the file, so
    // the edit is refused before anything is written.
    if (sendControlRequest(folder, "status").status != ControlResponse::Status::Ok) {
        refuse(kServerRunning);
    }
    // Set only on this path, so commit() asks a server to reload only when one was found running.
    reloadRequest_ = reloadRequest;
}

void EditPermit::commit(const std::string& path) const {
    if (reloadRequest_ == nullptr) {
        return;
    }
    const ControlResponse response = sendControlRequest(folder_, reloadRequest_);
    if (response.status != ControlResponse::Status::Ok) {
        // The file on disk is already changed at this point; the refusal reports that the running
        // server kept its old copy.
        refuse("changed " + path + ", but the running server did not read it again (" +
               response.lines.front() + "); it may overwrite the change when it exits");
    }
}

// Closing the descriptor ends the flock hold. editLock_ is declared after lock_, so it is closed
// before lock_ is destroyed.
EditPermit::Descriptor::~Descriptor() {
    if (fd >= 0) {
        ::close(fd); // releases the lock
    }
}

void editUsersFile(const std::string& folder,
                   const std::function<bool(UserDatabase&, std::string& done)>& change,
                   std::ostream& out) {
    // The permit lives until the function returns, so it covers the load, the change, the write
    // and the reload request.
    const EditPermit permit(folder, "reload-users");
    const std::string dataFolder = folder + "Data/";
    requireWritableFolder(dataFolder);

    UserDatabase users(dataFolder);
    if (!users.loadUsers()) {
        refuse(users.filePath() + " is damaged; nothing was changed");
    }
    std::string done;
    if (!change(users, done)) {
        refuse("cannot write " + users.filePath());
    }
    // Runs only after change has written the file, so the server rereads the new contents.
    permit.commit(users.filePath());
    out << done << "\n";
}

} // namespace tarvik::admin
