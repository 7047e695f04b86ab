#include "app/AccountAdmin.h"

#include "accounts/CUser.h"
#include "accounts/IpAccessList.h"
#include "accounts/UserDatabase.h"
#include "accounts/WildcardMask.h"
#include "app/ControlChannel.h"
#include "app/ProgramFolderLock.h"
#include "common/StringUtil.h"
#include "config/SettingKey.h"
#include "config/SettingsStore.h"
#include "config/TaskSchedule.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/file.h>
#include <thread>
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

const char* const kServerRunningTasks =
    "A server is running on this program folder; stop it before editing the task schedule (it "
    "reads task.wfd only when it starts).";

// Holds the administration lock, or refuses the request (with busyText while a server runs).
void holdAdminLock(ProgramFolderLock& lock, const char* busyText = kServerRunning) {
    switch (lock.tryLockExclusive()) {
    case ProgramFolderLock::Result::Locked:
        return;
    case ProgramFolderLock::Result::Busy:
        refuse(busyText);
    case ProgramFolderLock::Result::Failed:
        refuse(lock.errorText());
    }
}

// The right to edit the account files. Without a server on the program folder it is the
// administration lock. While a server runs (it holds the lock shared), an edit is allowed
// when its control channel answers: the edits of several commands take turns on a second lock
// file, and commit() asks the server to read the edited file again, so that it uses the change
// at once and keeps it when it saves the file at exit.
class EditPermit {
public:
    EditPermit(const std::string& folder, const char* reloadRequest)
        : folder_(folder), lock_(folder) {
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
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::flock(editLock_.fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                refuse("another administration command is editing " + folder + "Data/");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (sendControlRequest(folder, "status").status != ControlResponse::Status::Ok) {
            refuse(kServerRunning);
        }
        reloadRequest_ = reloadRequest;
    }
    EditPermit(const EditPermit&) = delete;
    EditPermit& operator=(const EditPermit&) = delete;

    // After the file at path was written: a running server reads it again.
    void commit(const std::string& path) const {
        if (reloadRequest_ == nullptr) {
            return;
        }
        const ControlResponse response = sendControlRequest(folder_, reloadRequest_);
        if (response.status != ControlResponse::Status::Ok) {
            refuse("changed " + path + ", but the running server did not read it again (" +
                   response.lines.front() + "); it may overwrite the change when it exits");
        }
    }

private:
    std::string folder_;
    ProgramFolderLock lock_;
    struct Descriptor {
        int fd = -1;
        ~Descriptor() {
            if (fd >= 0) {
                ::close(fd); // releases the lock
            }
        }
    } editLock_;
    const char* reloadRequest_ = nullptr;
};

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
    const EditPermit permit(folder, "reload-users");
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
    permit.commit(users.filePath());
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

// Address masks compare ignoring case, as the IP access list does for its duplicates; file
// masks match case-sensitively, so *.JPG and *.jpg are two different masks.
enum class MaskKind { Address, FileName };

bool sameMask(MaskKind kind, std::string_view a, std::string_view b) {
    return kind == MaskKind::Address ? equalsIgnoreCase(a, b) : a == b;
}

// "allow" gives an allow entry (refuse 0), "refuse" a refuse entry (refuse 1).
std::int32_t parseAccess(std::string_view word, const std::string& form) {
    if (equalsIgnoreCase(word, "allow")) {
        return 0;
    }
    if (equalsIgnoreCase(word, "refuse")) {
        return 1;
    }
    usageError("\"" + std::string(word) + "\" is neither allow nor refuse; usage: " + form);
}

std::string accessWord(const MaskEntry& entry) {
    return entry.refuse == 0 ? "allow" : "refuse";
}

// A mask that is not a valid expression would match nothing; say so instead of storing it.
void requireValidMask(const std::string& mask) {
    if (mask.empty()) {
        refuse("a mask cannot be empty");
    }
    const WildcardMask compiled(mask);
    if (!compiled.isValid()) {
        refuse("\"" + mask + "\" is not a valid mask: " + compiled.errorText());
    }
}

// Appends the entry, or refuses the mask when the list has it already.
void addMask(std::vector<MaskEntry>& list, MaskKind kind, const MaskEntry& entry,
             const std::string& listName) {
    for (const MaskEntry& other : list) {
        if (sameMask(kind, other.mask, entry.mask)) {
            refuse(entry.mask + " is already in " + listName);
        }
    }
    list.push_back(entry);
}

// Takes out every entry of the mask, or refuses when there is none.
void removeMask(std::vector<MaskEntry>& list, MaskKind kind, const std::string& mask,
                const std::string& listName) {
    const auto removed = std::erase_if(
        list, [&](const MaskEntry& entry) { return sameMask(kind, entry.mask, mask); });
    if (removed == 0) {
        refuse("no mask " + mask + " in " + listName);
    }
}

void printMasks(const std::vector<MaskEntry>& list, std::ostream& out) {
    for (const MaskEntry& entry : list) {
        out << accessWord(entry) << '\t' << entry.mask << '\n';
    }
}

// Loads the users file under the administration lock, lets edit change a copy of the global
// file masks, and writes them back.
void editGlobalFileMasks(const std::string& folder,
                         const std::function<std::string(std::vector<MaskEntry>&)>& edit,
                         std::ostream& out) {
    const EditPermit permit(folder, "reload-users");
    const std::string dataFolder = folder + "Data/";
    requireWritableFolder(dataFolder);

    UserDatabase users(dataFolder);
    if (!users.loadUsers()) {
        refuse(users.filePath() + " is damaged; nothing was changed");
    }
    std::vector<MaskEntry> masks;
    users.getFileMasks(masks);
    const std::string done = edit(masks);
    if (!users.setFileMasks(masks)) {
        refuse("cannot write " + users.filePath());
    }
    permit.commit(users.filePath());
    out << done << "\n";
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
        } else if (command.front() == "ipmask" || command.front() == "ipmask-remove") {
            runIpMask(command.front(), args, out);
        } else if (command.front() == "filemask" || command.front() == "filemask-remove") {
            runFileMask(command.front(), args, out);
        } else if (command.front() == "task") {
            runTask(args, out);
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
    } else if (action == "ipmask" || action == "filemask") {
        const std::string form = "user " + action + " NAME MASK allow|refuse";
        requireArgumentCount(args, 3, 3, form);
        const MaskEntry entry{args[1], parseAccess(args[2], form)};
        requireValidMask(entry.mask);
        const bool address = action == "ipmask";
        editAccounts(
            folder_,
            [&](std::vector<CUser>& accounts) {
                CUser& account = findAccount(accounts, args[0]);
                const std::string listName =
                    (address ? "the IP masks of " : "the file masks of ") + account.name;
                addMask(address ? account.ipMasks : account.fileMasks,
                        address ? MaskKind::Address : MaskKind::FileName, entry, listName);
                return "Added " + accessWord(entry) + " " + entry.mask + " to " + listName + ".";
            },
            out);
    } else if (action == "ipmask-remove" || action == "filemask-remove") {
        requireArgumentCount(args, 2, 2, "user " + action + " NAME MASK");
        const bool address = action == "ipmask-remove";
        editAccounts(
            folder_,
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

void AccountAdmin::runIpMask(const std::string& word, const std::vector<std::string>& args,
                             std::ostream& out) {
    const std::string dataFolder = folder_ + "Data/";
    const std::string addForm = "ipmask MASK allow|refuse | ipmask list";
    if (word == "ipmask" && args.size() == 1 && args[0] == "list") {
        // Reading needs no lock: the file is always replaced whole.
        IpAccessList list(dataFolder);
        if (!list.loadIpMasks()) {
            refuse(list.filePath() + " is damaged");
        }
        std::vector<MaskEntry> entries;
        list.copyIpMasks(entries);
        printMasks(entries, out);
        return;
    }
    std::optional<MaskEntry> added;
    if (word == "ipmask") {
        requireArgumentCount(args, 2, 2, addForm);
        added = MaskEntry{args[0], parseAccess(args[1], addForm)};
        requireValidMask(added->mask);
    } else {
        requireArgumentCount(args, 1, 1, "ipmask-remove MASK");
    }

    const EditPermit permit(folder_, "reload-ipmasks");
    requireWritableFolder(dataFolder);
    IpAccessList list(dataFolder);
    if (!list.loadIpMasks()) {
        refuse(list.filePath() + " is damaged; nothing was changed");
    }
    if (added) {
        switch (list.addIpMask(added->mask, added->refuse)) {
        case IpAccessList::AddResult::Added:
            break;
        case IpAccessList::AddResult::AlreadyListed:
            refuse(IpAccessList::alreadyListedText(added->mask));
        case IpAccessList::AddResult::NotSaved:
            refuse("cannot write " + list.filePath());
        }
        permit.commit(list.filePath());
        out << "Added " << accessWord(*added) << " " << added->mask << " to the IP access list.\n";
        return;
    }
    std::vector<MaskEntry> entries;
    list.copyIpMasks(entries);
    removeMask(entries, MaskKind::Address, args[0], "the IP access list");
    if (!list.replaceIpMasks(entries)) {
        refuse("cannot write " + list.filePath());
    }
    permit.commit(list.filePath());
    out << "Removed " << args[0] << " from the IP access list.\n";
}

void AccountAdmin::runFileMask(const std::string& word, const std::vector<std::string>& args,
                               std::ostream& out) {
    const std::string listName = "the global file masks";
    if (word == "filemask" && args.size() == 1 && args[0] == "list") {
        UserDatabase users(folder_ + "Data/");
        if (!users.loadUsers()) {
            refuse(users.filePath() + " is damaged");
        }
        std::vector<MaskEntry> masks;
        users.getFileMasks(masks);
        printMasks(masks, out);
    } else if (word == "filemask") {
        const std::string form = "filemask MASK allow|refuse | filemask list";
        requireArgumentCount(args, 2, 2, form);
        const MaskEntry entry{args[0], parseAccess(args[1], form)};
        requireValidMask(entry.mask);
        editGlobalFileMasks(
            folder_,
            [&](std::vector<MaskEntry>& masks) {
                addMask(masks, MaskKind::FileName, entry, listName);
                return "Added " + accessWord(entry) + " " + entry.mask + " to " + listName + ".";
            },
            out);
    } else {
        requireArgumentCount(args, 1, 1, "filemask-remove MASK");
        editGlobalFileMasks(
            folder_,
            [&](std::vector<MaskEntry>& masks) {
                removeMask(masks, MaskKind::FileName, args[0], listName);
                return "Removed " + args[0] + " from " + listName + ".";
            },
            out);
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
        for (const MaskEntry& mask : account.ipMasks) {
            out << "\tip " << accessWord(mask) << ' ' << mask.mask;
        }
        for (const MaskEntry& mask : account.fileMasks) {
            out << "\tfile " << accessWord(mask) << ' ' << mask.mask;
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

void AccountAdmin::runTask(const std::vector<std::string>& words, std::ostream& out) {
    if (words.empty()) {
        usageError("task needs an action");
    }
    const std::string& action = words.front();
    const std::vector<std::string> args(words.begin() + 1, words.end());
    const std::string dataFolder = folder_ + "Data/";
    const auto describe = [](std::size_t index, const CDateTimeAction& task) {
        return "task " + std::to_string(index) + ": " + task.dateRule + " " + task.timeOfDay + " " +
               task.action;
    };

    if (action == "list") {
        requireArgumentCount(args, 0, 0, "task list");
        // Reading needs no lock: the file is always replaced whole.
        TaskSchedule schedule(dataFolder);
        if (!schedule.load()) {
            refuse(schedule.filePath() + " is damaged");
        }
        std::size_t index = 0;
        for (const CDateTimeAction& task : schedule.copyTasks()) {
            out << ++index << '\t' << task.dateRule << '\t' << task.timeOfDay << '\t' << task.action
                << '\n';
        }
        return;
    }

    std::optional<CDateTimeAction> added;
    std::size_t removeIndex = 0;
    if (action == "add") {
        requireArgumentCount(args, 3, args.size() < 3 ? 3 : args.size(),
                             "task add DATE TIME ACTION");
        // The action may come as one argument or as its words ("Close Server").
        CDateTimeAction task{args[0], args[1], args[2]};
        for (std::size_t i = 3; i < args.size(); ++i) {
            task.action += " " + args[i];
        }
        // A task the check can never match would wait for ever without a word.
        if (!isValidDateRule(task.dateRule)) {
            refuse("\"" + task.dateRule +
                   "\" is not a date: use Everyday, a weekday name or YEAR-MONTH-DAY without "
                   "leading zeros, e.g. 2004-5-7");
        }
        if (!isValidTimeOfDay(task.timeOfDay)) {
            refuse("\"" + task.timeOfDay +
                   "\" is not a time of day: use HOUR-MINUTE-SECOND without leading zeros, "
                   "e.g. 8-5-0");
        }
        if (!isTaskActionName(task.action)) {
            refuse("unknown action \"" + task.action +
                   "\" (use Online, Offline, Open Server, Close Server, Offline+Exit, Log Off, "
                   "Reboot or Shutdown, in this letter case)");
        }
        added = std::move(task);
    } else if (action == "remove") {
        requireArgumentCount(args, 1, 1, "task remove INDEX");
        const std::optional<std::int32_t> number = parseNumber(args[0]);
        if (!number || *number < 1) {
            refuse("no such task: " + args[0] + " (task list shows the numbers)");
        }
        removeIndex = static_cast<std::size_t>(*number);
    } else if (action == "--help" || action == "-h" || action == "help") {
        out << usageText(programName_);
        return;
    } else {
        usageError("unknown task action: " + action);
    }

    ProgramFolderLock lock(folder_);
    holdAdminLock(lock, kServerRunningTasks);
    requireWritableFolder(dataFolder);
    TaskSchedule schedule(dataFolder);
    if (!schedule.load()) {
        refuse(schedule.filePath() + " is damaged; nothing was changed");
    }
    std::vector<CDateTimeAction> tasks = schedule.copyTasks();
    std::string done;
    if (added) {
        tasks.push_back(*added);
        done = "Added " + describe(tasks.size(), *added) + ".";
    } else {
        if (removeIndex > tasks.size()) {
            refuse("no such task: " + args[0] + " (task list shows the numbers)");
        }
        done = "Removed " + describe(removeIndex, tasks[removeIndex - 1]) + ".";
        tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(removeIndex - 1));
    }
    if (!schedule.replaceTasks(tasks)) {
        refuse("cannot write " + schedule.filePath());
    }
    out << done << "\n";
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
        "Administration (while a server runs on the program folder, account and mask changes\n"
        "go to it at once; setting and task changes are refused):\n";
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
             "autorun on|off   (sets Auto Run and the XDG autostart entry of this folder)",
             "ctl status|online|offline|open|close|messages|statistics",
             "ctl kick THREADID | ctl block ADDRESS | ctl reload-users | ctl reload-ipmasks",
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
