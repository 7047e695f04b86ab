#pragma once

#include "accounts/CDirectory.h"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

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
// Account changes load "Data/user.wfd" into a UserDatabase, edit a copy of the account list and
// hand it back with replaceAccounts, which writes the file atomically; the global file masks
// live in the same file, the IP access list in "Data/ipmask.wfd". Every change holds the
// program folder's lock exclusively. While a server holds it, account and mask changes are
// made the same way when the server's control channel answers, and the server is then asked
// to read the file again (it would otherwise overwrite the file with its own accounts when it
// exits); without an answer they are refused. The task schedule, "Data/task.wfd", and the
// settings are edited the same way but always refused while a server runs: it reads them
// only when it starts.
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

    static std::string usageText(std::string_view programName);

    // The eight-letter attribute text of an entry: R W D A M L K N, "-" for a clear flag.
    static std::string attributeText(const CDirectory& entry);

private:
    // The "user" commands; the mask commands are in MaskAdmin.h, the task and setting commands
    // in TaskAdmin.h, the plumbing they share in AdminSupport.h and EditPermit.h.
    void runUser(const std::vector<std::string>& args, std::ostream& out);
    void listAccounts(std::ostream& out) const;
    void addDirectory(const std::vector<std::string>& args, std::ostream& out);

    std::string folder_;
    std::string programName_;
};

} // namespace tarvik
