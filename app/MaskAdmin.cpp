#include "app/MaskAdmin.h"

#include "accounts/IpAccessList.h"
#include "accounts/UserDatabase.h"
#include "accounts/WildcardMask.h"
#include "app/AdminSupport.h"
#include "app/EditPermit.h"
#include "common/StringUtil.h"

#include <functional>
#include <optional>

namespace tarvik::admin {

namespace {

bool sameMask(MaskKind kind, std::string_view a, std::string_view b) {
    return kind == MaskKind::Address ? equalsIgnoreCase(a, b) : a == b;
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
    editUsersFile(
        folder,
        [&](UserDatabase& users, std::string& done) {
            std::vector<MaskEntry> masks;
            users.getFileMasks(masks);
            done = edit(masks);
            return users.setFileMasks(masks);
        },
        out);
}

} // namespace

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

void requireValidMask(const std::string& mask) {
    if (mask.empty()) {
        refuse("a mask cannot be empty");
    }
    const WildcardMask compiled(mask);
    if (!compiled.isValid()) {
        refuse("\"" + mask + "\" is not a valid mask: " + compiled.errorText());
    }
}

void addMask(std::vector<MaskEntry>& list, MaskKind kind, const MaskEntry& entry,
             const std::string& listName) {
    for (const MaskEntry& other : list) {
        if (sameMask(kind, other.mask, entry.mask)) {
            refuse(entry.mask + " is already in " + listName);
        }
    }
    list.push_back(entry);
}

void removeMask(std::vector<MaskEntry>& list, MaskKind kind, const std::string& mask,
                const std::string& listName) {
    const auto removed = std::erase_if(
        list, [&](const MaskEntry& entry) { return sameMask(kind, entry.mask, mask); });
    if (removed == 0) {
        refuse("no mask " + mask + " in " + listName);
    }
}

void runIpMask(const std::string& folder, const std::string& word,
               const std::vector<std::string>& args, std::ostream& out) {
    const std::string dataFolder = folder + "Data/";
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

    const EditPermit permit(folder, "reload-ipmasks");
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

void runFileMask(const std::string& folder, const std::string& word,
                 const std::vector<std::string>& args, std::ostream& out) {
    const std::string listName = "the global file masks";
    if (word == "filemask" && args.size() == 1 && args[0] == "list") {
        UserDatabase users(folder + "Data/");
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
            folder,
            [&](std::vector<MaskEntry>& masks) {
                addMask(masks, MaskKind::FileName, entry, listName);
                return "Added " + accessWord(entry) + " " + entry.mask + " to " + listName + ".";
            },
            out);
    } else {
        requireArgumentCount(args, 1, 1, "filemask-remove MASK");
        editGlobalFileMasks(
            folder,
            [&](std::vector<MaskEntry>& masks) {
                removeMask(masks, MaskKind::FileName, args[0], listName);
                return "Removed " + args[0] + " from " + listName + ".";
            },
            out);
    }
}

} // namespace tarvik::admin
