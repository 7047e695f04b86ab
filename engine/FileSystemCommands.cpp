// Handlers of the commands that inspect or change files and folders without a data
// connection: CWD, CDUP, PWD, SIZE, DELE, RMD, MKD, RNFR and RNTO, and with the protocol
// extensions MDTM, MFMT and MLST.

#include "accounts/DirectoryListing.h"
#include "accounts/UserDatabase.h"
#include "accounts/VirtualPath.h"
#include "engine/CConnectSocket.h"
#include "engine/CConnectThread.h"
#include "engine/CommandInterpreter.h"
#include "engine/FileMove.h"
#include "engine/ServerController.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik {

namespace {

const char* const kBannedLine = "550-This File is banned on server !";

// Size of a file for SIZE and the quota; a folder (or anything unreadable) counts 0.
std::int64_t fileSize(const std::string& diskPath) {
    struct stat info {};
    if (::stat(diskPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return 0;
    }
    return static_cast<std::int64_t>(info.st_size);
}

} // namespace

PathResult CommandInterpreter::checkPathFor(const std::string& argument, PathOperation operation,
                                            std::string& path) {
    SessionState& state = control_.state;
    return checkPath(control_.thread().controller().users(), state.userName, argument,
                     state.currentDir, operation, path,
                     control_.thread().controller().cacheInvalidator());
}

void CommandInterpreter::handleCwd(const std::string& argument) {
    SessionState& state = control_.state;
    const PathResult result = changeDirectory(control_.thread().controller().users(),
                                              state.userName, state.currentDir, argument);
    if (result == PathResult::Ok) {
        state.displayDir = state.currentDir;
        control_.publishSession();
        reply("250 CWD command successful. \"" + state.currentDir + "\" is current directory.");
    } else if (result == PathResult::NoPermission) {
        reply("550 CWD command failed. \"" + argument + "\": permission denied.");
    } else {
        reply("550 CWD command failed. \"" + argument + "\": directory not found.");
    }
}

void CommandInterpreter::handleCdup(const std::string& /*argument*/) {
    SessionState& state = control_.state;
    const PathResult result = changeDirectory(control_.thread().controller().users(),
                                              state.userName, state.currentDir, "..");
    if (result == PathResult::Ok) {
        state.displayDir = state.currentDir;
        control_.publishSession();
        reply("250 CWD command successful. \"" + state.currentDir + "\" is current directory.");
    } else if (result == PathResult::NoPermission) {
        reply("550 CWD command failed. \"..\": Permission denied.");
    } else {
        reply("550 CWD command failed. \"..\": directory not found.");
    }
}

void CommandInterpreter::handlePwd(const std::string& /*argument*/) {
    reply("257 \"" + control_.state.currentDir + "\" is current directory.");
}

void CommandInterpreter::handleSize(const std::string& argument) {
    std::string path;
    switch (checkPathFor(argument, PathOperation::Read, path)) {
    case PathResult::Ok:
        reply("213 " + std::to_string(fileSize(path)));
        break;
    case PathResult::NoPermission:
        reply("550 Cannot SIZE. No permission.");
        break;
    case PathResult::Banned:
        reply(kBannedLine);
        reply("550 Cannot SIZE. No permission.");
        break;
    default:
        reply("550 File not found");
        break;
    }
}

void CommandInterpreter::handleDele(const std::string& argument) {
    std::string path;
    switch (checkPathFor(argument, PathOperation::Delete, path)) {
    case PathResult::Ok: {
        // The quota is given back before the removal and kept given back if it fails.
        control_.thread().controller().users().releaseQuota(
            control_.state.userName, static_cast<std::uint64_t>(fileSize(path)));
        // unlink never removes a folder: DELE of a folder name fails here.
        if (::unlink(path.c_str()) == 0) {
            reply("250 File deleted successfully");
        } else {
            reply("450 Internal error deleting the file.");
        }
        break;
    }
    case PathResult::NoPermission:
        reply("550 Cannot DELE. No permission.");
        break;
    case PathResult::Banned:
        reply(kBannedLine);
        reply("550 Cannot DELE. No permission.");
        break;
    default:
        reply("550 File not found");
        break;
    }
}

void CommandInterpreter::handleRmd(const std::string& argument) {
    std::string path;
    const PathResult result = checkPathFor(argument, PathOperation::RemoveDir, path);
    if (result == PathResult::NoPermission) {
        reply("550 Cannot RMD. No permission.");
        return;
    }
    if (result == PathResult::NotFound) {
        reply("550 Directory not found");
        return;
    }
    // rmdir never removes a file: RMD of a file name fails with the 450 reply.
    if (::rmdir(path.c_str()) == 0) {
        reply("250 Directory deleted successfully");
    } else if (errno == ENOTEMPTY || errno == EEXIST) {
        reply("550 Directory not empty.");
    } else {
        reply("450 Internal error deleting the directory.");
    }
}

void CommandInterpreter::handleMkd(const std::string& argument) {
    std::string path;
    const PathResult result = checkPathFor(argument, PathOperation::MakeDir, path);
    if (result == PathResult::Ok) {
        reply("550 Directory or file already exists");
        return;
    }
    if (result == PathResult::NoPermission) {
        reply("550 Cannot make directory. No permission.");
        return;
    }
    if (path.empty()) {
        reply("450 Internal error creating the directory.");
        return;
    }
    // Only the folder itself is made. Its parent was found on disk, so there is nothing else
    // to make, except where a configured folder (or one above it) is missing or was removed
    // meanwhile: making those would create folders outside the account's folders, so the
    // creation fails instead.
    const bool created = ::mkdir(path.c_str(), 0755) == 0;
    if (!created && errno == EEXIST) {
        // The name appeared since the check (another connection made the same folder at
        // once, as clients that copy trees in parallel do) or is a link leading nowhere: it
        // is taken, which is what the client is told, not an internal error.
        reply("550 Directory or file already exists");
        return;
    }
    if (created && extensionsOn()) {
        // Clients take the folder's name from the quoted path of the 257 reply.
        reply("257 " + quotedPath(combinePath(control_.state.currentDir, argument)) + " created.");
        return;
    }
    reply(created ? "250 Directory created successfully"
                  : "450 Internal error creating the directory.");
}

void CommandInterpreter::handleRnfr(const std::string& argument) {
    SessionState& state = control_.state;
    std::string path;
    const PathResult result = checkPathFor(argument, PathOperation::RenameFrom, path);
    if (result == PathResult::Ok) {
        if (pathExists(path, true)) {
            state.renameFromIsFile = false;
            reply("350 Directory exists, ready for destination name.");
        } else {
            state.renameFromIsFile = true;
            reply("350 File exists, ready for destination name.");
        }
        state.renameFrom = path;
    } else if (result == PathResult::NoPermission) {
        reply("550 Cannot RNFR. No permission.");
    } else {
        reply("550 file/directory not found");
    }
}

void CommandInterpreter::handleRnto(const std::string& argument) {
    SessionState& state = control_.state;
    if (state.renameFrom.empty()) {
        reply("503 Bad sequence of commands!");
        return;
    }
    std::string path;
    if (state.renameFromIsFile) {
        const PathResult result = checkPathFor(argument, PathOperation::Write, path);
        if (result == PathResult::Ok) {
            if (pathExists(path, false)) {
                reply("550 File already exists");
            } else if (moveWithoutReplacing(state.renameFrom, path, true)) {
                reply("250 File renamed successfully");
            } else {
                reply("450 Internal error renaming the file");
            }
        } else if (result == PathResult::NoPermission) {
            reply("550 Cannot RNTO. No permission.");
        } else {
            reply("550 File name error");
        }
        return;
    }
    const PathResult result = checkPathFor(argument, PathOperation::RenameDir, path);
    if (result == PathResult::Ok) {
        reply("550 Directory already exists");
    } else if (result == PathResult::NoPermission) {
        reply("550 Cannot RNTO. No permission.");
    } else if (!path.empty() && moveWithoutReplacing(state.renameFrom, path, false)) {
        reply("250 Directory renamed successfully");
    } else {
        reply("450 Internal error renaming the file");
    }
}

void CommandInterpreter::handleMdtm(const std::string& argument) {
    std::string path;
    switch (checkPathFor(argument, PathOperation::Read, path)) {
    case PathResult::Ok: {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            reply("550 File not found");
        } else {
            reply("213 " + formatFactTime(info.st_mtime));
        }
        break;
    }
    case PathResult::NoPermission:
        reply("550 Cannot MDTM. No permission.");
        break;
    case PathResult::Banned:
        reply(kBannedLine);
        reply("550 Cannot MDTM. No permission.");
        break;
    default:
        reply("550 File not found");
        break;
    }
}

void CommandInterpreter::handleMfmt(const std::string& argument) {
    // "MFMT YYYYMMDDHHMMSS path": the time (UTC) to give the file, then its name.
    const std::size_t space = argument.find(' ');
    const std::optional<std::time_t> time =
        space == std::string::npos ? std::nullopt : parseFactTime(argument.substr(0, space));
    const std::string name = space == std::string::npos ? "" : argument.substr(space + 1);
    if (!time || name.empty()) {
        reply("501 Syntax error: MFMT YYYYMMDDHHMMSS path");
        return;
    }
    std::string path;
    switch (checkPathFor(name, PathOperation::Write, path)) {
    case PathResult::Ok: {
        // Only the modification time changes; the access time stays.
        const timespec times[2] = {{0, UTIME_OMIT}, {*time, 0}};
        if (!pathExists(path, false) && !pathExists(path, true)) {
            reply("550 File not found");
        } else if (::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0) {
            reply("213 Modify=" + formatFactTime(*time) + "; " +
                  combinePath(control_.state.currentDir, name));
        } else {
            reply("450 Internal error setting the modification time.");
        }
        break;
    }
    case PathResult::NoPermission:
        reply("550 Cannot MFMT. No permission.");
        break;
    case PathResult::Banned:
        reply(kBannedLine);
        reply("550 Cannot MFMT. No permission.");
        break;
    default:
        reply("550 File not found");
        break;
    }
}

void CommandInterpreter::handleMlst(const std::string& argument) {
    SessionState& state = control_.state;
    const std::string target =
        argument.empty() ? state.currentDir : combinePath(state.currentDir, argument);
    ListedItem item;
    switch (describeItem(control_.thread().controller().users(), state.userName, target, item)) {
    case PathResult::Ok:
        if (reply("250-Listing " + target)) {
            if (reply(" " + formatFacts(item) + " " + item.name)) {
                reply("250 End");
            }
        }
        break;
    case PathResult::NoPermission:
        reply("550 Cannot MLST. No permission.");
        break;
    default:
        reply("550 File not found");
        break;
    }
}

} // namespace tarvik
