/*
 * Parses and carries out the administration commands on the accounts, the global masks, the
 * settings and the tasks of one program folder. run reads a command against a FolderEdits target
 * and turns an admin::Failure into a message and a status; runOnServer accepts only the account,
 * mask and setting words and sends them through a ServerEdits target on a running server. dispatch
 * routes on the first word, and runUser on the action after "user". Each account change is a
 * lambda passed to EditTarget::editAccounts, which applies it to the account list and returns the
 * line that is printed. Checks that need no account list (arguments, letters, masks, folder paths)
 * run before that edit, so a refused command changes nothing.
 */
#include "app/AccountAdmin.h"

#include "accounts/CUser.h"
#include "accounts/UserDatabase.h"
#include "app/AdminSupport.h"
#include "app/EditTarget.h"
#include "app/MaskAdmin.h"
#include "app/TaskAdmin.h"
#include "common/StringUtil.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

namespace tarvik {

using namespace admin;

namespace {

// The permission flags in the order of the attribute text.
struct PermissionFlag {
    // The letter shown by attributeText and accepted by applyPermissionLetters.
    char letter;
    // Pointer to the CDirectory flag this letter controls, used as entry.*field.
    std::int32_t CDirectory::*field;
};
// The order here is the order of attributeText's output: all flags give "RWDAMLKN", read and list
// only give "R----L--".
constexpr PermissionFlag kFlags[] = {
    {'R', &CDirectory::canRead},      {'W', &CDirectory::canWrite},
    {'D', &CDirectory::canDelete},    {'A', &CDirectory::canAppend},
    {'M', &CDirectory::canMakeDir},   {'L', &CDirectory::canList},
    {'K', &CDirectory::canRemoveDir}, {'N', &CDirectory::canRenameDir},
};

// Sets the eight flags from letters of RWDAMLKN in any case; "-" is skipped.
void applyPermissionLetters(std::string_view letters, CDirectory& entry) {
    // Every flag is cleared first, so the letters name exactly the granted set; "" or "--------"
    // grants nothing.
    for (const PermissionFlag& flag : kFlags) {
        entry.*flag.field = 0;
    }
    for (const char c : letters) {
        if (c == '-') {
            continue;
        }
        // Only ASCII a to z are raised, so "rl" grants canRead and canList the same as "RL".
        const char upper = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        const auto flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                                       [&](const PermissionFlag& f) { return f.letter == upper; });
        // One unknown letter refuses the whole command; a repeated letter just sets its flag
        // again.
        if (flag == std::end(kFlags)) {
            refuse("unknown permission letter '" + std::string(1, c) + "' in \"" +
                   std::string(letters) + "\" (use letters of RWDAMLKN)");
        }
        entry.*flag->field = 1;
    }
}

// Case-insensitive lookup; the first match is returned as a reference into the vector, which stays
// valid only until the vector is changed.
CUser& findAccount(std::vector<CUser>& accounts, std::string_view name) {
    for (CUser& account : accounts) {
        if (equalsIgnoreCase(account.name, name)) {
            return account;
        }
    }
    refuse("no such account: " + std::string(name));
}

// Makes the change to the accounts and prints the command's line.
void changeAccounts(EditTarget& target, const EditTarget::AccountsEdit& edit, std::ostream& out) {
    // The returned line is printed with its own newline, which runOnServer later trims.
    out << target.editAccounts(edit) << "\n";
}

// DISKPATH made absolute and normalised, without a trailing "/"; it must be a folder.
std::string folderPath(const std::string& argument) {
    // An empty argument is refused here, since filesystem::absolute would otherwise give the
    // working folder.
    if (argument.empty()) {
        refuse("the folder path is empty");
    }
    std::error_code error;
    // Relative paths are resolved against this process's working folder, and lexically_normal
    // removes "." and ".." as text without following links; with /srv as working folder,
    // "data/../pub/" becomes "/srv/pub/".
    std::string path = std::filesystem::absolute(argument, error).lexically_normal().string();
    if (error) {
        refuse("cannot make " + argument + " absolute: " + error.message());
    }
    // Trailing slashes are dropped but a lone "/" is kept, so "/srv/pub/" becomes "/srv/pub".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    // exists returns false when it fails, so a path that cannot be examined is reported as no such
    // folder.
    if (!std::filesystem::exists(path, error)) {
        refuse("no such folder: " + path);
    }
    // is_directory follows symbolic links, so a link to a folder is accepted with the link's own
    // path kept.
    if (!std::filesystem::is_directory(path, error)) {
        refuse("not a folder: " + path);
    }
    return path;
}

} // namespace

// folder_ is joined directly with "Data/" by listAccounts, so the program folder carries its
// trailing separator.
AccountAdmin::AccountAdmin(std::string programFolder, std::string programName)
    : folder_(std::move(programFolder)), programName_(std::move(programName)) {}

int AccountAdmin::run(const std::vector<std::string>& command, std::ostream& out,
                      std::ostream& err) {
    try {
        // FolderEdits is built inside the try, so a failure while setting it up is reported like
        // any refused command.
        FolderEdits target(folder_, command);
        dispatch(command, target, out);
        return kSuccess;
    } catch (const admin::Failure& failure) {
        err << programName_ << ": " << failure.message << "\n";
        // Only usage errors append the full usage text; other refusals print just the message.
        if (failure.status == kUsageError) {
            err << usageText(programName_);
        }
        return failure.status;
    }
}

AccountAdmin::ServerOutcome AccountAdmin::runOnServer(ServerController& controller,
                                                      const std::vector<std::string>& command) {
    // "task" is absent, so task changes are refused here, as the usage text says; any other
    // unlisted word returns false without touching the controller.
    static const char* const kEditWords[] = {"user",          "setting",  "ipmask",
                                             "ipmask-remove", "filemask", "filemask-remove"};
    if (command.empty() || std::find(std::begin(kEditWords), std::end(kEditWords),
                                     command.front()) == std::end(kEditWords)) {
        return {false, "not a change the server makes: " +
                           (command.empty() ? std::string("(nothing)") : command.front())};
    }
    try {
        ServerEdits target(controller);
        std::ostringstream out;
        dispatch(command, target, out);
        std::string text = out.str();
        // Each printed line ends in "\n"; the trailing ones are removed so the reply is the bare
        // text.
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return {true, text};
    } catch (const admin::Failure& failure) {
        return {false, failure.message};
    }
}

void AccountAdmin::dispatch(const std::vector<std::string>& command, EditTarget& target,
                            std::ostream& out) {
    if (command.empty()) {
        usageError("no command");
    }
    // The command word is dropped so each handler sees only its own arguments.
    const std::vector<std::string> args(command.begin() + 1, command.end());
    if (command.front() == "user") {
        runUser(args, target, out);
    } else if (command.front() == "setting") {
        admin::runSetting(target, args, out);
    } else if (command.front() == "ipmask" || command.front() == "ipmask-remove") {
        admin::runIpMask(folder_, target, command.front(), args, out);
    } else if (command.front() == "filemask" || command.front() == "filemask-remove") {
        admin::runFileMask(folder_, target, command.front(), args, out);
    } else if (command.front() == "task") {
        admin::runTask(folder_, programName_, args, out);
    } else {
        usageError("unknown command: " + command.front());
    }
}

void AccountAdmin::runUser(const std::vector<std::string>& words, EditTarget& target,
                           std::ostream& out) {
    if (words.empty()) {
        usageError("user needs an action");
    }
    const std::string& action = words.front();
    const std::vector<std::string> args(words.begin() + 1, words.end());

    if (action == "list") {
        requireArgumentCount(args, 0, 0, "user list");
        listAccounts(out);
    } else if (action == "add") {
        requireArgumentCount(args, 1, 2, "user add NAME [PASSWORD]");
        // Refused before the edit, so the account list is never touched.
        if (args[0].empty()) {
            refuse("an account name cannot be empty");
        }
        changeAccounts(
            target,
            [&](std::vector<CUser>& accounts) {
                // The duplicate check runs inside the edit, against the accounts as they are when
                // the change is made, and ignores case: "Guest" and "guest" collide.
                for (const CUser& account : accounts) {
                    if (equalsIgnoreCase(account.name, args[0])) {
                        refuse("Sorry, this user already exists!");
                    }
                }
                CUser account;
                account.name = args[0];
                // Without a password the account gets an empty one, which the usage text describes
                // as accepting any password.
                account.password = args.size() > 1 ? args[1] : "";
                accounts.push_back(account);
                return "Added account " + account.name + ".";
            },
            out);
    } else if (action == "remove") {
        requireArgumentCount(args, 1, 1, "user remove NAME");
        changeAccounts(
            target,
            [&](std::vector<CUser>& accounts) {
                const CUser& account = findAccount(accounts, args[0]);
                // The line is built before erase, because the reference to the account no longer
                // points to it afterwards.
                const std::string line = "Removed account " + account.name + ".";
                // The index is found from the reference's address within the vector's storage.
                accounts.erase(accounts.begin() + (&account - accounts.data()));
                return line;
            },
            out);
    } else if (action == "password") {
        requireArgumentCount(args, 2, 2, "user password NAME PASSWORD");
        changeAccounts(
            target,
            [&](std::vector<CUser>& accounts) {
                CUser& account = findAccount(accounts, args[0]);
                account.password = args[1];
                return args[1].empty() ? account.name + " now accepts any password."
                                       : "Changed the password of " + account.name + ".";
            },
            out);
    } else if (action == "disable" || action == "enable") {
        requireArgumentCount(args, 1, 1, "user " + action + " NAME");
        const bool disable = action == "disable";
        changeAccounts(
            target,
            [&](std::vector<CUser>& accounts) {
                CUser& account = findAccount(accounts, args[0]);
                account.disabled = disable ? 1 : 0;
                return (disable ? "Disabled account " : "Enabled account ") + account.name + ".";
            },
            out);
    } else if (action == "dir") {
        addDirectory(args, target, out);
    } else if (action == "ipmask" || action == "filemask") {
        const std::string form = "user " + action + " NAME MASK allow|refuse";
        requireArgumentCount(args, 3, 3, form);
        // The access word and the mask are checked before the edit, so a malformed mask changes no
        // account.
        const MaskEntry entry{args[1], parseAccess(args[2], form)};
        requireValidMask(entry.mask);
        const bool address = action == "ipmask";
        changeAccounts(
            target,
            [&](std::vector<CUser>& accounts) {
                CUser& account = findAccount(accounts, args[0]);
                const std::string listName =
                    (address ? "the IP masks of " : "the file masks of ") + account.name;
                // The same lambda serves both lists; address picks the list and the mask kind that
                // addMask checks against.
                addMask(address ? account.ipMasks : account.fileMasks,
                        address ? MaskKind::Address : MaskKind::FileName, entry, listName);
                return "Added " + accessWord(entry) + " " + entry.mask + " to " + listName + ".";
            },
            out);
    } else if (action == "ipmask-remove" || action == "filemask-remove") {
        requireArgumentCount(args, 2, 2, "user " + action + " NAME MASK");
        const bool address = action == "ipmask-remove";
        changeAccounts(
            target,
            [&](std::vector<CUser>& accounts) {
                CUser& account = findAccount(accounts, args[0]);
                const std::string listName =
                    (address ? "the IP masks of " : "the file masks of ") + account.name;
                removeMask(address ? account.ipMasks : account.fileMasks,
                           address ? MaskKind::Address : MaskKind::FileName, args[1], listName);
                return "Removed " + args[1] + " from " + listName + ".";
            },
            out);
    } else if (action == "--help" || action == "-h" || action == "help") {
        out << usageText(programName_);
    } else {
        usageError("unknown user action: " + action);
    }
}

// Options may stand anywhere among the two positional words, and a later --virtual or --perms
// replaces an earlier one.
void AccountAdmin::addDirectory(const std::vector<std::string>& args, EditTarget& target,
                                std::ostream& out) {
    const std::string form = "user dir NAME DISKPATH [--virtual VNAME] [--perms LETTERS] [--home]";
    std::vector<std::string> positional;
    std::optional<std::string> virtualName;
    std::string letters = "RWDAMLKN";
    bool makeHome = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // "--virtual VNAME" or "--virtual=VNAME", the same for --perms.
        const auto optionValue = [&](std::string_view option) -> std::optional<std::string> {
            if (arg == option) {
                if (i + 1 >= args.size()) {
                    usageError(std::string(option) + " needs a value");
                }
                return args[++i];
            }
            if (arg.size() > option.size() && arg.compare(0, option.size(), option) == 0 &&
                arg[option.size()] == '=') {
                return arg.substr(option.size() + 1);
            }
            return std::nullopt;
        };
        if (auto value = optionValue("--virtual")) {
            virtualName = std::move(*value);
        } else if (auto perms = optionValue("--perms")) {
            letters = std::move(*perms);
        } else if (arg == "--home") {
            makeHome = true;
        } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            usageError("unknown option of user dir: " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    requireArgumentCount(positional, 2, 2, form);

    CDirectory entry;
    // Letters are checked before the virtual name and the folder, so a bad letter is reported
    // first.
    applyPermissionLetters(letters, entry);
    if (virtualName) {
        // A virtual name is matched against one component of a client path.
        if (virtualName->empty() || virtualName->find('/') != std::string::npos ||
            *virtualName == "." || *virtualName == "..") {
            refuse("a virtual name is one folder name without \"/\": \"" + *virtualName + "\"");
        }
        entry.virtualName = *virtualName;
    }
    // The folder is checked here, in this process, before anything is sent to a server.
    entry.diskPath = folderPath(positional[1]);
    // A running server gets the folder as an absolute path: it does not share our working
    // folder.
    std::vector<std::string> request{"user", "dir", positional[0], entry.diskPath,
                                     "--perms=" + letters};
    if (virtualName) {
        request.push_back("--virtual=" + *virtualName);
    }
    if (makeHome) {
        request.push_back("--home");
    }
    // The request words are set before the edit, since editAccounts may send the change to a
    // running server instead of applying it here.
    target.setRequestWords(std::move(request));

    changeAccounts(
        target,
        [&](std::vector<CUser>& accounts) {
            CUser& account = findAccount(accounts, positional[0]);
            // The first folder of an account, or one added with --home, becomes home and clears
            // the flag on every other entry; otherwise the other entries keep theirs. The same
            // disk path may be added more than once.
            if (account.directories.empty() || makeHome) {
                for (CDirectory& other : account.directories) {
                    other.isHome = 0;
                }
                entry.isHome = 1;
            }
            account.directories.push_back(entry);
            // For example "Added /srv/pub to guest (R----L--, home)." for a first folder with read
            // and list.
            return "Added " + entry.diskPath + " to " + account.name + " (" + attributeText(entry) +
                   (entry.isHome ? ", home" : "") + ").";
        },
        out);
}

void AccountAdmin::listAccounts(std::ostream& out) const {
    // Reading needs no lock: the file is always replaced whole.
    UserDatabase users(folder_ + "Data/");
    if (!users.loadUsers()) {
        refuse(users.filePath() + " is damaged");
    }
    std::vector<CUser> accounts;
    users.copyAccounts(accounts);
    for (const CUser& account : accounts) {
        out << account.name << '\t' << (account.disabled ? "disabled" : "enabled");
        if (account.directories.empty()) {
            out << "\t(no folders)";
        }
        for (const CDirectory& entry : account.directories) {
            out << '\t' << attributeText(entry) << ' ' << entry.diskPath;
            if (!entry.virtualName.empty()) {
                out << " as " << entry.virtualName;
            }
            if (entry.isHome) {
                out << " [home]";
            }
        }
        for (const MaskEntry& mask : account.ipMasks) {
            out << "\tip " << accessWord(mask) << ' ' << mask.mask;
        }
        for (const MaskEntry& mask : account.fileMasks) {
            out << "\tfile " << accessWord(mask) << ' ' << mask.mask;
        }
        out << '\n';
    }
}

// One character per flag in kFlags order, the letter when set and "-" when not.
std::string AccountAdmin::attributeText(const CDirectory& entry) {
    std::string text;
    for (const PermissionFlag& flag : kFlags) {
        text.push_back(entry.*flag.field ? flag.letter : '-');
    }
    return text;
}

std::string AccountAdmin::usageText(std::string_view programName) {
    std::string text =
        "Administration (while a server runs on the program folder, account, mask and setting\n"
        "changes go to it and it makes them at once; task changes are refused):\n";
    // Each form is printed on its own line after the program name and the "--home DIR" option.
    for (const char* form : {
             "user list",
             "user add NAME [PASSWORD]",
             "user remove|disable|enable NAME",
             "user password NAME PASSWORD   (\"\" accepts any password)",
             "user dir NAME DISKPATH [--virtual VNAME] [--perms LETTERS] [--home]",
             "user ipmask|filemask NAME MASK allow|refuse",
             "user ipmask-remove|filemask-remove NAME MASK",
             "ipmask MASK allow|refuse | ipmask-remove MASK | ipmask list",
             "filemask MASK allow|refuse | filemask-remove MASK | filemask list",
             "setting NAME VALUE   (NAME as in TarvikServer.xml, e.g. Serverport)",
             "task list | task add DATE TIME ACTION | task remove INDEX",
             "autorun on|off   (sets Auto Run and the systemd unit of this folder)",
             "ctl status|online|offline|open|close|messages|statistics",
             "ctl kick THREADID | ctl block ADDRESS | ctl reload-users | ctl reload-ipmasks | "
             "ctl bans | ctl unban ADDRESS",
             "ctl message THREADID TEXT... | ctl broadcast TEXT...",
         }) {
        text += "  " + std::string(programName) + " [--home DIR] " + form + "\n";
    }
    text += "LETTERS: any of R read, W write, D delete, A append, M make folder, L list,\n"
            "K remove folder, N rename folder (default all). The first folder of an account\n"
            "is its home; --home makes this one the home instead.\n"
            "MASK: \"*\" any run of characters, \"?\" one character, \".\" itself; other\n"
            "regular-expression characters keep their meaning. An allow entry beats a refuse\n"
            "entry. ipmask: the addresses every connection is checked against; filemask: the\n"
            "file names of all accounts; user ipmask/filemask: one account's own lists.\n"
            "DATE: Everyday, a weekday name or YEAR-MONTH-DAY; TIME: HOUR-MINUTE-SECOND, both\n"
            "without leading zeros (2004-5-7, 8-5-0). ACTION: Online, Offline, Open Server,\n"
            "Close Server, Offline+Exit, Log Off, Reboot or Shutdown. A running server reads\n"
            "its tasks only when it starts.\n";
    return text;
}

} // namespace tarvik
