#pragma once

#include "accounts/CDirectory.h"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

class ServerController;
namespace admin {
class EditTarget;
}

// The administration commands of the daemon's command line, for machines without the console:
//
//     user list
//     user add NAME [PASSWORD]
//     user remove NAME | user disable NAME | user enable NAME
//     user password NAME PASSWORD
//     user dir NAME DISKPATH [--virtual VNAME] [--perms LETTERS] [--home]
//     user ipmask|filemask NAME MASK allow|refuse
//     user ipmask-remove|filemask-remove NAME MASK
//     ipmask MASK allow|refuse | ipmask-remove MASK | ipmask list
//     filemask MASK allow|refuse | filemask-remove MASK | filemask list
//     setting NAME VALUE
//     task list | task add DATE TIME ACTION | task remove INDEX
//
// Without a server on the program folder, a change holds the folder's lock exclusively and
// edits the files: account changes load "Data/user.wfd" into a UserDatabase, edit a copy of
// the account list and hand it back with replaceAccounts, which writes the file atomically;
// the global file masks live in the same file, the IP access list in "Data/ipmask.wfd", the
// settings in "TarvikServer.xml". While a server holds the lock, account, mask and setting
// changes go to it over its control channel (they are refused when it does not answer), and
// the server makes the same edit on its in-memory stores (runOnServer), so that it keeps its
// run-time state and saves the result itself. The task schedule, "Data/task.wfd", is always
// refused while a server runs: it reads it only when it starts.
class AccountAdmin {
public:
    // Exit statuses of run().
    static constexpr int kSuccess = 0;
    static constexpr int kRefused = 1;    // one line on the error stream says why
    static constexpr int kUsageError = 2; // the line is followed by the usage text

    // programFolder ends with "/" and holds the "Data" folder.
    explicit AccountAdmin(std::string programFolder, std::string programName = "tarvik-serverd");

    // Runs one command: its first word ("user", "setting", "ipmask", "ipmask-remove",
    // "filemask", "filemask-remove" or "task") and its arguments. Results go to
    // out, messages to err; returns the exit status.
    int run(const std::vector<std::string>& command, std::ostream& out, std::ostream& err);

    // An editing command (user, setting, ipmask, ipmask-remove, filemask, filemask-remove)
    // that a client handed to the running server, made on the server's own stores on its
    // controller thread: the line the command prints, or the reason of its refusal.
    struct ServerOutcome {
        bool done = false;
        std::string text;
    };
    ServerOutcome runOnServer(ServerController& controller,
                              const std::vector<std::string>& command);

    static std::string usageText(std::string_view programName);

    // The eight-letter attribute text of an entry: R W D A M L K N, "-" for a clear flag.
    static std::string attributeText(const CDirectory& entry);

private:
    // Runs the command; its changes go to target.
    void dispatch(const std::vector<std::string>& command, admin::EditTarget& target,
                  std::ostream& out);
    // The "user" commands; the mask commands are in MaskAdmin.h, the task and setting commands
    // in TaskAdmin.h, the plumbing they share in AdminSupport.h and EditTarget.h.
    void runUser(const std::vector<std::string>& args, admin::EditTarget& target,
                 std::ostream& out);
    void listAccounts(std::ostream& out) const;
    void addDirectory(const std::vector<std::string>& args, admin::EditTarget& target,
                      std::ostream& out);

    std::string folder_;
    std::string programName_;
};

} // namespace tarvik
