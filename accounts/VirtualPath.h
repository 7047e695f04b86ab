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

// Result codes of the path operations: 0 success, 1 no permission, 2 not found or invalid,
// 3 banned file name (checkPath only).
enum class PathResult : int { Ok = 0, NoPermission = 1, NotFound = 2, Banned = 3 };

// Operation codes of checkPath and the permission each requires.
enum class PathOperation : int {
    Read = 1,       // canRead: RETR, SIZE
    Write = 2,      // canWrite: STOR, RNTO of a file
    Delete = 3,     // canDelete: DELE
    Append = 4,     // canAppend: APPE
    MakeDir = 5,    // canMakeDir: MKD, XMKD
    List = 6,       // canList: normalisation of a LIST or NLST argument
    RemoveDir = 7,  // canRemoveDir: RMD, XRMD
    RenameDir = 8,  // canRenameDir: RNTO of a directory
    RenameFrom = 9, // RNFR: canWrite for a file, canRenameDir for a folder
};

// Joins a client argument to the current virtual directory. "\" counts as "/", a leading "/"
// makes the argument absolute, ".." removes one level but never climbs above "/", and every
// other component (including ".") is appended. Always begins with "/".
std::string combinePath(std::string_view currentDir, std::string_view argument);

// True when the path exists (symbolic links followed) and is a directory, for wantDirectory,
// or is anything but a directory, for !wantDirectory. A path that cannot be examined (or holds
// a NUL byte) gives false.
bool pathExists(const std::string& diskPath, bool wantDirectory);

// The real path of an absolute disk path: symbolic links, "." and ".." of the part that exists
// resolved as the file system resolves them, the part that does not exist yet appended as it
// is. Empty when that cannot be told: a relative path, a NUL byte, or a component that exists
// but cannot be resolved (a dangling symbolic link, a loop of links, a folder without access).
std::string realPathOf(const std::string& diskPath);

// True when the real path (as realPathOf gives it) is one of the account's configured folders,
// themselves resolved, or lies below one. False for an empty path or an unknown account.
bool withinAccountFolders(const UserDatabase& users, std::string_view userName,
                          const std::string& realPath);

// Maps a virtual path onto the disk. On Ok, `entry` is a copy of the governing directory entry
// (the deepest configured folder containing the target, first in list order on a tie) whose
// diskPath is the target's full disk path, and `exact` tells whether the target is that entry's
// own folder; isHome stays set only for the home folder itself. NoPermission for an unknown
// account, an account without home entry or a target outside every configured folder, also
// where it is one only through a symbolic link (its real path leaves the folders); NotFound
// when a component names nothing (a component holding CR, LF or NUL never does).
PathResult resolvePath(const UserDatabase& users, std::string_view virtualPath,
                       std::string_view userName, CDirectory& entry, bool& exact);

// The permission check of one file-system operation on `argument`, relative to `currentDir`.
// On Ok, `path` is the target's disk path (for List, its virtual path). The target must exist
// for every operation but Write and List. RenameFrom needs the right that renaming the target
// needs: canWrite for a file, canRenameDir for a folder; a folder granting neither refuses
// before the target is looked up. Banned (operations Read to Append, before anything is
// resolved) when the name is refused by the file masks; a name holding CR, LF or NUL is
// NotFound before that. A target whose real path leaves the account's folders is NoPermission;
// so is a dangling symbolic link for the operations that create (write, append, make dir,
// rename dir), which would otherwise create its target wherever it points. `path` is left empty
// unless the target was resolved; on NotFound after resolution it holds the free disk path.
// invalidateCache, when set, is called with the governing entry's disk path for the operations that
// change a folder (write, delete, append, make dir, rename dir).
PathResult checkPath(const UserDatabase& users, std::string_view userName,
                     std::string_view argument, std::string_view currentDir,
                     PathOperation operation, std::string& path,
                     const std::function<void(const std::string&)>& invalidateCache = {});

// Changes the current virtual directory; on Ok, currentDir holds the new one. The target needs
// canList in its governing entry (NoPermission) and must be a folder (NotFound).
PathResult changeDirectory(const UserDatabase& users, std::string_view userName,
                           std::string& currentDir, std::string_view argument);

} // namespace tarvik
