#include "app/AccountAdmin.h"

#include "accounts/CUser.h"
#include "accounts/UserDatabase.h"
#include "app/ProgramFolderLock.h"
#include "common/StringUtil.h"
#include "config/SettingKey.h"
#include "config/SettingsStore.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <unistd.h>

namespace tarvik {

namespace {

// A request that cannot be carried out; run() reports it and returns its status.
struct Failure {
    int status;
    std::string message;
};

[[noreturn]] void refuse(std::string message) {
    throw Failure{AccountAdmin::kRefused, std::move(message)};
}

[[noreturn]] void usageError(std::string message) {
    throw Failure{AccountAdmin::kUsageError, std::move(message)};
}

const char* const kServerRunning =
    "A server is running on this program folder; stop it before editing accounts (it would "
    "overwrite user.wfd when it exits).";

// The permission flags in the order of the attribute text.
struct PermissionFlag {
    char letter;
    std::int32_t CDirectory::*field;
};
constexpr PermissionFlag kFlags[] = {
    {'R', &CDirectory::canRead},      {'W', &CDirectory::canWrite},
    {'D', &CDirectory::canDelete},    {'A', &CDirectory::canAppend},
    {'M', &CDirectory::canMakeDir},   {'L', &CDirectory::canList},
    {'K', &CDirectory::canRemoveDir}, {'N', &CDirectory::canRenameDir},
};

// Sets the eight flags from letters of RWDAMLKN in any case; "-" is skipped.
void applyPermissionLetters(std::string_view letters, CDirectory& entry) {
    for (const PermissionFlag& flag : kFlags) {
        entry.*flag.field = 0;
    }
    for (const char c : letters) {
        if (c == '-') {
            continue;
        }
        const char upper = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        const auto flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                                       [&](const PermissionFlag& f) { return f.letter == upper; });
        if (flag == std::end(kFlags)) {
            refuse("unknown permission letter '" + std::string(1, c) + "' in \"" +
                   std::string(letters) + "\" (use letters of RWDAMLKN)");
        }
        entry.*flag->field = 1;
    }
}

// Holds the administration lock, or refuses the request.
void holdAdminLock(ProgramFolderLock& lock) {
    switch (lock.tryLockExclusive()) {
    case ProgramFolderLock::Result::Locked:
        return;
    case ProgramFolderLock::Result::Busy:
        refuse(kServerRunning);
    case ProgramFolderLock::Result::Failed:
        refuse(lock.errorText());
    }
}

// The stores skip a folder they cannot write to without a word; say it instead.
void requireWritableFolder(const std::string& folder) {
    if (::access(folder.c_str(), W_OK) != 0) {
        refuse("cannot write to " + folder + ": " + std::strerror(errno));
    }
}

CUser& findAccount(std::vector<CUser>& accounts, std::string_view name) {
    for (CUser& account : accounts) {
        if (equalsIgnoreCase(account.name, name)) {
            return account;
        }
    }
    refuse("no such account: " + std::string(name));
}

// Loads the users file under the administration lock, lets edit change a copy of the account
// list (it returns the line to print), and writes the list back.
void editAccounts(const std::string& folder,
                  const std::function<std::string(std::vector<CUser>&)>& edit, std::ostream& out) {
    ProgramFolderLock lock(folder);
    holdAdminLock(lock);
    const std::string dataFolder = folder + "Data/";
    requireWritableFolder(dataFolder);

    UserDatabase users(dataFolder);
    if (!users.loadUsers()) {
        refuse(users.filePath() + " is damaged; nothing was changed");
    }
    std::vector<CUser> accounts;
    users.copyAccounts(accounts);
    const std::string done = edit(accounts);
    if (!users.replaceAccounts(accounts)) {
        refuse("cannot write " + users.filePath());
    }
    out << done << "\n";
}

std::optional<SettingKey> findSettingKey(std::string_view name) {
    for (int id = 1; id <= kSettingKeyCount; ++id) {
        const auto key = static_cast<SettingKey>(id);
        if (name == SettingsStore::keyName(key)) {
            return key;
        }
    }
    return std::nullopt;
}

// A whole decimal int32 with an optional "-"; nothing for anything else.
std::optional<std::int32_t> parseNumber(std::string_view text) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// DISKPATH made absolute and normalised, without a trailing "/"; it must be a folder.
std::string folderPath(const std::string& argument) {
    if (argument.empty()) {
        refuse("the folder path is empty");
    }
    std::error_code error;
    std::string path = std::filesystem::absolute(argument, error).lexically_normal().string();
    if (error) {
        refuse("cannot make " + argument + " absolute: " + error.message());
    }
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (!std::filesystem::exists(path, error)) {
        refuse("no such folder: " + path);
    }
    if (!std::filesystem::is_directory(path, error)) {
        refuse("not a folder: " + path);
    }
    return path;
}

void requireArgumentCount(const std::vector<std::string>& args, std::size_t min, std::size_t max,
                          const std::string& form) {
    if (args.size() < min || args.size() > max) {
        usageError("usage: " + form);
    }
}

} // namespace

AccountAdmin::AccountAdmin(std::string programFolder, std::string programName)
    : folder_(std::move(programFolder)), programName_(std::move(programName)) {}

int AccountAdmin::run(const std::vector<std::string>& command, std::ostream& out,
                      std::ostream& err) {
    try {
        if (command.empty()) {
            usageError("no command");
        }
        const std::vector<std::string> args(command.begin() + 1, command.end());
        if (command.front() == "user") {
            runUser(args, out);
        } else if (command.front() == "setting") {
            runSetting(args, out);
        } else {
            usageError("unknown command: " + command.front());
        }
        return kSuccess;
    } catch (const Failure& failure) {
        err << programName_ << ": " << failure.message << "\n";
        if (failure.status == kUsageError) {
            err << usageText(programName_);
        }
        return failure.status;
    }
}

void AccountAdmin::runUser(const std::vector<std::string>& words, std::ostream& out) {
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
        if (args[0].empty()) {
            refuse("an account name cannot be empty");
        }
        editAccounts(
            folder_,
            [&](std::vector<CUser>& accounts) {
                for (const CUser& account : accounts) {
                    if (equalsIgnoreCase(account.name, args[0])) {
                        refuse("Sorry, this user already exists!");
                    }
                }
                CUser account;
                account.name = args[0];
                account.password = args.size() > 1 ? args[1] : "";
                accounts.push_back(account);
                return "Added account " + account.name + ".";
            },
            out);
    } else if (action == "remove") {
        requireArgumentCount(args, 1, 1, "user remove NAME");
        editAccounts(
            folder_,
            [&](std::vector<CUser>& accounts) {
                const CUser& account = findAccount(accounts, args[0]);
                const std::string line = "Removed account " + account.name + ".";
                accounts.erase(accounts.begin() + (&account - accounts.data()));
                return line;
            },
            out);
    } else if (action == "password") {
        requireArgumentCount(args, 2, 2, "user password NAME PASSWORD");
        editAccounts(
            folder_,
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
        editAccounts(
            folder_,
            [&](std::vector<CUser>& accounts) {
                CUser& account = findAccount(accounts, args[0]);
                account.disabled = disable ? 1 : 0;
                return (disable ? "Disabled account " : "Enabled account ") + account.name + ".";
            },
            out);
    } else if (action == "dir") {
        addDirectory(args, out);
    } else if (action == "--help" || action == "-h" || action == "help") {
        out << usageText(programName_);
    } else {
        usageError("unknown user action: " + action);
    }
}

void AccountAdmin::addDirectory(const std::vector<std::string>& args, std::ostream& out) {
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
    applyPermissionLetters(letters, entry);
    if (virtualName) {
        // A virtual name is matched against one component of a client path.
        if (virtualName->empty() || virtualName->find('/') != std::string::npos ||
            *virtualName == "." || *virtualName == "..") {
            refuse("a virtual name is one folder name without \"/\": \"" + *virtualName + "\"");
        }
        entry.virtualName = *virtualName;
    }
    entry.diskPath = folderPath(positional[1]);

    editAccounts(
        folder_,
        [&](std::vector<CUser>& accounts) {
            CUser& account = findAccount(accounts, positional[0]);
            if (account.directories.empty() || makeHome) {
                for (CDirectory& other : account.directories) {
                    other.isHome = 0;
                }
                entry.isHome = 1;
            }
            account.directories.push_back(entry);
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
        out << '\n';
    }
}

void AccountAdmin::runSetting(const std::vector<std::string>& args, std::ostream& out) {
    requireArgumentCount(args, 2, 2, "setting NAME VALUE");
    const std::string& name = args[0];
    const std::string& value = args[1];
    const std::optional<SettingKey> key = findSettingKey(name);
    if (!key) {
        refuse("unknown setting \"" + name + "\"");
    }
    const bool numeric = SettingsStore::isNumericKey(*key);
    std::optional<std::int32_t> number;
    if (numeric) {
        number = parseNumber(value);
        if (!number) {
            refuse("the setting \"" + name + "\" takes a whole number, not \"" + value + "\"");
        }
    }

    ProgramFolderLock lock(folder_);
    holdAdminLock(lock);
    requireWritableFolder(folder_);
    SettingsStore settings(folder_);
    if (numeric) {
        settings.setNumber(*key, *number);
    } else {
        settings.setText(*key, value);
    }
    // The store corrects out-of-range numbers and skips a file it cannot use without a word;
    // read the file again to report what it holds now.
    SettingsStore stored(folder_);
    const std::string now =
        numeric ? std::to_string(settings.getNumber(*key)) : settings.getText(*key);
    const std::string inFile =
        numeric ? std::to_string(stored.getNumber(*key)) : stored.getText(*key);
    if (inFile != now) {
        refuse("cannot store the setting in " + settings.filePath());
    }
    out << name << " = " << now << "\n";
}

std::string AccountAdmin::attributeText(const CDirectory& entry) {
    std::string text;
    for (const PermissionFlag& flag : kFlags) {
        text.push_back(entry.*flag.field ? flag.letter : '-');
    }
    return text;
}

std::string AccountAdmin::usageText(std::string_view programName) {
    std::string text =
        "Administration (changes are refused while a server runs on the program folder):\n";
    for (const char* form : {
             "user list",
             "user add NAME [PASSWORD]",
             "user remove|disable|enable NAME",
             "user password NAME PASSWORD   (\"\" accepts any password)",
             "user dir NAME DISKPATH [--virtual VNAME] [--perms LETTERS] [--home]",
             "setting NAME VALUE   (NAME as in TarvikServer.xml, e.g. Serverport)",
         }) {
        text += "  " + std::string(programName) + " [--home DIR] " + form + "\n";
    }
    text += "LETTERS: any of R read, W write, D delete, A append, M make folder, L list,\n"
            "K remove folder, N rename folder (default all). The first folder of an account\n"
            "is its home; --home makes this one the home instead.\n";
    return text;
}

} // namespace tarvik
