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
//     setting NAME VALUE
//
// Account changes load "Data/user.wfd" into a UserDatabase, edit a copy of the account list and
// hand it back with replaceAccounts, which writes the file atomically. Every change holds the
// program folder's lock exclusively and is refused while a server holds it: the server would
// overwrite the file with its own accounts when it exits.
class AccountAdmin {
public:
    // Exit statuses of run().
    static constexpr int kSuccess = 0;
    static constexpr int kRefused = 1;    // one line on the error stream says why
    static constexpr int kUsageError = 2; // the line is followed by the usage text

    // programFolder ends with "/" and holds the "Data" folder.
    explicit AccountAdmin(std::string programFolder, std::string programName = "tarvik-serverd");

    // Runs one command: its first word ("user" or "setting") and its arguments. Results go to
    // out, messages to err; returns the exit status.
    int run(const std::vector<std::string>& command, std::ostream& out, std::ostream& err);

    static std::string usageText(std::string_view programName);

    // The eight-letter attribute text of an entry: R W D A M L K N, "-" for a clear flag.
    static std::string attributeText(const CDirectory& entry);

private:
    void runUser(const std::vector<std::string>& args, std::ostream& out);
    void runSetting(const std::vector<std::string>& args, std::ostream& out);
    void listAccounts(std::ostream& out) const;
    void addDirectory(const std::vector<std::string>& args, std::ostream& out);

    std::string folder_;
    std::string programName_;
};

} // namespace tarvik
