#pragma once

#include "accounts/MaskEntry.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The mask commands of the administration command line (see AccountAdmin):
//     ipmask MASK allow|refuse | ipmask-remove MASK | ipmask list
//     filemask MASK allow|refuse | filemask-remove MASK | filemask list
// and the mask helpers of "user ipmask|filemask".
namespace tarvik::admin {

class EditTarget;

// Address masks compare ignoring case, as the IP access list does for its duplicates; file
// masks match case-sensitively, so *.JPG and *.jpg are two different masks.
enum class MaskKind { Address, FileName };

// "allow" gives an allow entry (refuse 0), "refuse" a refuse entry (refuse 1).
RefuseFlag parseAccess(std::string_view word, const std::string& form);

std::string accessWord(const MaskEntry& entry);

// A mask that is not a valid expression would match nothing; say so instead of storing it.
void requireValidMask(const std::string& mask);

// Appends the entry, or refuses the mask when the list has it already.
void addMask(std::vector<MaskEntry>& list, MaskKind kind, const MaskEntry& entry,
             const std::string& listName);

// Takes out every entry of the mask, or refuses when there is none.
void removeMask(std::vector<MaskEntry>& list, MaskKind kind, const std::string& mask,
                const std::string& listName);

// "ipmask ..." and "ipmask-remove ..." (word): the list reads the files of the program folder
// folder, changes go to target.
void runIpMask(const std::string& folder, EditTarget& target, const std::string& word,
               const std::vector<std::string>& args, std::ostream& out);

// "filemask ..." and "filemask-remove ..." (word), the same way.
void runFileMask(const std::string& folder, EditTarget& target, const std::string& word,
                 const std::vector<std::string>& args, std::ostream& out);

} // namespace tarvik::admin
