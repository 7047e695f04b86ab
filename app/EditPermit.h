#pragma once

#include "app/ProgramFolderLock.h"

#include <functional>
#include <ostream>
#include <string>

namespace tarvik {
class UserDatabase;
}

namespace tarvik::admin {

// The right to edit the account files. Without a server on the program folder it is the
// administration lock. While a server runs (it holds the lock shared), an edit is allowed
// when its control channel answers: the edits of several commands take turns on a second lock
// file, and commit() asks the server to read the edited file again, so that it uses the change
// at once and keeps it when it saves the file at exit.
class EditPermit {
public:
    // Takes the permit or refuses the request; reloadRequest is the control request that makes a
    // running server read the edited file again.
    EditPermit(const std::string& folder, const char* reloadRequest);
    EditPermit(const EditPermit&) = delete;
    EditPermit& operator=(const EditPermit&) = delete;

    // After the file at path was written: a running server reads it again.
    void commit(const std::string& path) const;

private:
    std::string folder_;
    ProgramFolderLock lock_;
    struct Descriptor {
        int fd = -1;
        ~Descriptor();
    } editLock_;
    const char* reloadRequest_ = nullptr;
};

// Loads the users file under an edit permit; change edits the loaded store, writes it back
// (false when that failed) and sets the line to print. A running server then reads it again.
void editUsersFile(const std::string& folder,
                   const std::function<bool(UserDatabase&, std::string& done)>& change,
                   std::ostream& out);

} // namespace tarvik::admin
