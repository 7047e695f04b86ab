#pragma once

#include "common/ArchiveReader.h"
#include "common/ArchiveWriter.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik {

// Whether a mask entry allows or refuses what it matches. The stored int32 is kept as read:
// 0 allows, and every other value (not only Refuse) refuses.
enum class RefuseFlag : std::int32_t { Allow = 0, Refuse = 1 };

// One entry of an allow/refuse list: a wildcard mask over an address or a file name.
struct MaskEntry {
    std::string mask;
    RefuseFlag refuse = RefuseFlag::Allow;

    bool refuses() const { return refuse != RefuseFlag::Allow; }

    // Stored form: string mask, int32 refuse; at least 5 bytes.
    static constexpr std::size_t kMinStoredBytes = 1 + 4;

    bool operator==(const MaskEntry&) const = default;

    void serialize(ArchiveWriter& out) const {
        out.writeString(mask);
        out.writeInt32(static_cast<std::int32_t>(refuse));
    }

    bool deserialize(ArchiveReader& in) {
        std::int32_t stored = 0;
        if (!in.readString(mask) || !in.readInt32(stored)) {
            return false;
        }
        refuse = static_cast<RefuseFlag>(stored);
        return true;
    }

    // A list is stored as an int32 count followed by the entries.
    static void writeList(ArchiveWriter& out, const std::vector<MaskEntry>& list) {
        out.writeListCount(static_cast<std::int32_t>(list.size()));
        for (const MaskEntry& entry : list) {
            entry.serialize(out);
        }
    }

    // Appends the stored entries to list, each only once it was read whole. A count the
    // remaining bytes cannot hold fails before anything is read.
    static bool readList(ArchiveReader& in, std::vector<MaskEntry>& list) {
        std::int32_t count = 0;
        if (!in.readListCount(count, kMinStoredBytes)) {
            return false;
        }
        for (std::int32_t i = 0; i < count; ++i) {
            MaskEntry entry;
            if (!entry.deserialize(in)) {
                return false;
            }
            list.push_back(std::move(entry));
        }
        return true;
    }
};

} // namespace tarvik
