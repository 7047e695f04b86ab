/*
 * Runs the ipmask and filemask administration commands. "list" reads the data files of the program
 * folder directly. Adding and removing run as callbacks handed to EditTarget, whose result, the
 * message each callback returns, is printed. Refusals go through refuse and usageError;
 * parseAccess ends in usageError with no return value, so usageError must not return. sameMask
 * compares address masks ignoring case and file masks exactly, both for duplicate checks and for
 * removal.
 */
#include "app/MaskAdmin.h"

#include "accounts/IpAccessList.h"
#include "accounts/UserDatabase.h"
#include "accounts/WildcardMask.h"
#include "app/AdminSupport.h"
#include "app/EditTarget.h"
#include "common/StringUtil.h"

namespace tarvik::admin {

namespace {

bool sameMask(MaskKind kind, std::string_view a, std::string_view b) {
    return kind == MaskKind::Address ? equalsIgnoreCase(a, b) : a == b;
}

// One line per entry, word and mask separated by a tab, for example "allow\t*.jpg".
void printMasks(const std::vector<MaskEntry>& list, std::ostream& out) {
    for (const MaskEntry& entry : list) {
        out << accessWord(entry) << '\t' << entry.mask << '\n';
    }
}

} // namespace

// Case-insensitive, so "ALLOW" and "Refuse" are accepted; the error message repeats the usage
// form.
RefuseFlag parseAccess(std::string_view word, const std::string& form) {
    if (equalsIgnoreCase(word, "allow")) {
        return RefuseFlag::Allow;
    }
    if (equalsIgnoreCase(word, "refuse")) {
        return RefuseFlag::Refuse;
    }
    usageError("\"" + std::string(word) + "\" is neither allow nor refuse; usage: " + form);
}

std::string accessWord(const MaskEntry& entry) {
    return entry.refuses() ? "refuse" : "allow";
}

// An empty mask is refused before it is compiled.
void requireValidMask(const std::string& mask) {
    if (mask.empty()) {
        refuse("a mask cannot be empty");
    }
    const WildcardMask compiled(mask);
    if (!compiled.isValid()) {
        refuse("\"" + mask + "\" is not a valid mask: " + compiled.errorText());
    }
}

// A linear scan. A duplicate is refused rather than skipped, so the list is left unchanged.
void addMask(std::vector<MaskEntry>& list, MaskKind kind, const MaskEntry& entry,
             const std::string& listName) {
    for (const MaskEntry& other : list) {
        if (sameMask(kind, other.mask, entry.mask)) {
            refuse(entry.mask + " is already in " + listName);
        }
    }
    list.push_back(entry);
}

// Every matching entry is removed; nothing is appended or reordered.
void removeMask(std::vector<MaskEntry>& list, MaskKind kind, const std::string& mask,
                const std::string& listName) {
    const auto removed = std::erase_if(
        list, [&](const MaskEntry& entry) { return sameMask(kind, entry.mask, mask); });
    if (removed == 0) {
        refuse("no mask " + mask + " in " + listName);
    }
}

void runIpMask(const std::string& folder, EditTarget& target, const std::string& word,
               const std::vector<std::string>& args, std::ostream& out) {
    const std::string listName = "the IP access list";
    // Only exactly one argument "list" lists; "ipmask list allow" adds a mask named list. A word
    // other than "ipmask" is treated as ipmask-remove.
    if (word == "ipmask" && args.size() == 1 && args[0] == "list") {
        // Reading needs no lock: the file is always replaced whole.
        IpAccessList list(folder + "Data/");
        if (!list.loadIpMasks()) {
            refuse(list.filePath() + " is damaged");
        }
        std::vector<MaskEntry> entries;
        list.copyIpMasks(entries);
        printMasks(entries, out);
    } else if (word == "ipmask") {
        const std::string form = "ipmask MASK allow|refuse | ipmask list";
        requireArgumentCount(args, 2, 2, form);
        const MaskEntry entry{args[0], parseAccess(args[1], form)};
        requireValidMask(entry.mask);
        // This duplicate check is written here instead of calling addMask so that the refusal uses
        // IpAccessList::alreadyListedText.
        out << target.editIpMasks([&](std::vector<MaskEntry>& entries) {
            // The same refusal as a block of an address that is listed already.
            for (const MaskEntry& other : entries) {
                if (sameMask(MaskKind::Address, other.mask, entry.mask)) {
                    refuse(IpAccessList::alreadyListedText(entry.mask));
                }
            }
            entries.push_back(entry);
            return "Added " + accessWord(entry) + " " + entry.mask + " to " + listName + ".";
        }) << "\n";
    } else {
        requireArgumentCount(args, 1, 1, "ipmask-remove MASK");
        out << target.editIpMasks([&](std::vector<MaskEntry>& entries) {
            removeMask(entries, MaskKind::Address, args[0], listName);
            return "Removed " + args[0] + " from " + listName + ".";
        }) << "\n";
    }
}

void runFileMask(const std::string& folder, EditTarget& target, const std::string& word,
                 const std::vector<std::string>& args, std::ostream& out) {
    const std::string listName = "the global file masks";
    // As in runIpMask, "list" needs exactly one argument; any other word is filemask-remove.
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
        // The mask was validated before the edit starts, so an invalid mask never reaches
        // EditTarget.
        out << target.editFileMasks([&](std::vector<MaskEntry>& masks) {
            addMask(masks, MaskKind::FileName, entry, listName);
            return "Added " + accessWord(entry) + " " + entry.mask + " to " + listName + ".";
        }) << "\n";
    } else {
        requireArgumentCount(args, 1, 1, "filemask-remove MASK");
        out << target.editFileMasks([&](std::vector<MaskEntry>& masks) {
            removeMask(masks, MaskKind::FileName, args[0], listName);
            return "Removed " + args[0] + " from " + listName + ".";
        }) << "\n";
    }
}

} // namespace tarvik::admin
