/*
 * Keeps the global address mask list in memory and mirrors it to its data file. Loading replaces
 * the list from the file under mutex_ and records how the load went. Each change (replace, edit,
 * add) takes saveMutex_, then takes mutex_ to change the list and build the file bytes, and writes
 * those bytes after releasing mutex_. Lookups from isAddressRefused therefore wait only for the
 * in-memory work. A write counts as success unless the atomic write reports a failure.
 */
#include "accounts/IpAccessList.h"

#include "accounts/MaskEvaluation.h"
#include "common/ArchiveReader.h"
#include "common/ArchiveWriter.h"
#include "common/AtomicFile.h"
#include "common/DataFileLoad.h"
#include "common/StringUtil.h"

#include <optional>
#include <utility>

namespace tarvik {

namespace {

constexpr std::string_view kHeader = "Tarvik Server Security Data";

using Lock = std::lock_guard<std::mutex>;

} // namespace

IpAccessList::IpAccessList(std::string dataFolder) : path_(std::move(dataFolder) + "ipmask.wfd") {}

bool IpAccessList::loadIpMasks() {
    Lock lock(mutex_);
    // Cleared first, so a load that fails partway holds only entries read from this file, never
    // ones left from before.
    entries_.clear();

    lastLoad_ = loadDataFile(path_, kHeader, [this](ArchiveReader& in) {
        // readList appends each entry only once it is read whole, and the count text is built from
        // what was actually read, so the report names how many came through even when the list
        // broke off.
        const bool read = MaskEntry::readList(in, entries_);
        const std::string what = countText(entries_.size(), "entry", "entries");
        return read ? DataFileLoad::endOfData(what, in) : DataFileLoad::brokenOff(what, in);
    });
    return lastLoad_.succeeded();
}

DataFileLoad IpAccessList::lastLoad() const {
    Lock lock(mutex_);
    return lastLoad_;
}

bool IpAccessList::saveIpMasks() {
    // Every saving path takes saveMutex_ before mutex_, and keeping that one order stops the two
    // locks from deadlocking each other.
    std::lock_guard save(saveMutex_);
    std::string bytes;
    {
        Lock lock(mutex_);
        bytes = fileBytesLocked();
    }
    return writeFile(bytes);
}

std::string IpAccessList::fileBytesLocked() const {
    ArchiveWriter out;
    out.writeString(kHeader);
    MaskEntry::writeList(out, entries_);
    return out.bytes();
}

bool IpAccessList::writeFile(const std::string& bytes) const {
    // An unwritable folder is skipped silently, like the users file.
    return writeFileAtomically(path_, bytes) != AtomicWriteResult::WriteFailed;
}

bool IpAccessList::isAddressRefused(std::string_view address) const {
    Lock lock(mutex_);
    return evaluateAddressMasks(entries_, address) == MaskDecision::Refused;
}

void IpAccessList::copyIpMasks(std::vector<MaskEntry>& entries) const {
    Lock lock(mutex_);
    entries = entries_;
}

bool IpAccessList::replaceIpMasks(const std::vector<MaskEntry>& entries) {
    return editIpMasks([&](std::vector<MaskEntry>& current) { current = entries; });
}

bool IpAccessList::editIpMasks(const std::function<void(std::vector<MaskEntry>&)>& edit) {
    std::lock_guard save(saveMutex_);
    std::string bytes;
    {
        Lock lock(mutex_);
        std::vector<MaskEntry> entries = entries_;
        edit(entries);
        entries_ = std::move(entries);
        bytes = fileBytesLocked();
    }
    return writeFile(bytes);
}

IpAccessList::AddResult IpAccessList::addIpMask(std::string_view mask, RefuseFlag refuse) {
    std::lock_guard save(saveMutex_);
    std::string bytes;
    {
        Lock lock(mutex_);
        // A linear scan ignoring case: adding "FE80::*" while "fe80::*" is listed returns
        // AlreadyListed and touches neither the list nor the file.
        for (const MaskEntry& entry : entries_) {
            if (equalsIgnoreCase(entry.mask, mask)) {
                return AddResult::AlreadyListed;
            }
        }
        // The entry stays in memory even when the write below fails, which is the case NotSaved
        // reports.
        entries_.push_back(MaskEntry{std::string(mask), refuse});
        bytes = fileBytesLocked();
    }
    return writeFile(bytes) ? AddResult::Added : AddResult::NotSaved;
}

std::string IpAccessList::alreadyListedText(std::string_view mask) {
    return std::string(mask) + " is already in blocked list";
}

} // namespace tarvik
