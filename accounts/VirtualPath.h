#pragma once

#include "accounts/CDirectory.h"
#include "accounts/UserDatabase.h"

#include <functional>
#include <string>
#include <string_view>

namespace tarvik {

// Virtual paths of an account and the permission checks of the file-system and transfer
// commands. A virtual path always begins with "/", the account's home folder; the tree below it
// is made of the real sub-folders of disk folders and of the account's virtual directories.
// Nothing here keeps state: every call works on a copy of the account and on the file system.
//
// Disk paths use "/" and are compared exactly (the host file system is case-sensitive);
// virtual names and account names compare ignoring case. A configured folder may be "/".

enum PathResult : int { PathOk = 0, PathNoPermission = 1, PathNotFound = 2, PathBanned = 3 };

// Operation codes of checkPath and the permission each requires.
enum PathOperation : int {
    OpRead = 1,       // canRead: RETR, SIZE
    OpWrite = 2,      // canWrite: STOR, RNTO of a file
    OpDelete = 3,     // canDelete: DELE
    OpAppend = 4,     // canAppend: APPE
    OpMakeDir = 5,    // canMakeDir: MKD, XMKD
    OpList = 6,       // canList: normalisation of a LIST or NLST argument
    OpRemoveDir = 7,  // canRemoveDir: RMD, XRMD
    OpRenameDir = 8,  // canRenameDir: RNTO of a directory
    OpRenameFrom = 9, // RNFR: canWrite for a file, canRenameDir for a folder
};

// Joins a client argument to the current virtual directory. "\" counts as "/", a leading "/"
// makes the argument absolute, ".." removes one level but never climbs above "/", and every
// other component (including ".") is appended. Always begins with "/".
std::string combinePath(std::string_view currentDir, std::string_view argument);

// True when the path exists (symbolic links followed) and is a directory, for wantDirectory,
// or is anything but a directory, for !wantDirectory. A path that cannot be examined (or holds
// a NUL byte) gives false.
bool pathExists(const std::string& diskPath, bool wantDirectory);

// Maps a virtual path onto the disk. On PathOk, `entry` is a copy of the governing directory
// entry (the deepest configured folder containing the target, first in list order on a tie)
// whose diskPath is the target's full disk path, and `exact` tells whether the target is that
// entry's own folder; isHome stays set only for the home folder itself. PathNoPermission for an
// unknown account, an account without home entry or a target outside every configured folder;
// PathNotFound when a component names nothing (a component holding CR, LF or NUL never does).
int resolvePath(const UserDatabase& users, std::string_view virtualPath, std::string_view userName,
                CDirectory& entry, bool& exact);

// The permission check of one file-system operation on `argument`, relative to `currentDir`.
// On PathOk, `path` is the target's disk path (for OpList, its virtual path). The target must
// exist for every operation but OpWrite and OpList. OpRenameFrom needs the right that renaming
// the target needs: canWrite for a file, canRenameDir for a folder; a folder granting neither
// refuses before the target is looked up. PathBanned (operations 1 to 4, before anything is
// resolved) when the name is refused by the file masks; a name holding CR, LF or NUL is
// PathNotFound before that. `path` is left empty unless the target was resolved; on
// PathNotFound after resolution it holds the free disk path. invalidateCache, when set, is
// called with the governing entry's disk path for the operations that change a folder (write,
// delete, append, make dir, rename dir).
int checkPath(const UserDatabase& users, std::string_view userName, std::string_view argument,
              std::string_view currentDir, int operation, std::string& path,
              const std::function<void(const std::string&)>& invalidateCache = {});

// Changes the current virtual directory; on PathOk, currentDir holds the new one. The target
// needs canList in its governing entry (PathNoPermission) and must be a folder (PathNotFound).
int changeDirectory(const UserDatabase& users, std::string_view userName, std::string& currentDir,
                    std::string_view argument);

} // namespace tarvik
