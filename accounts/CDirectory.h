#pragma once

#include "common/ArchiveReader.h"
#include "common/ArchiveWriter.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvik {

// One directory entry of an account: a disk folder, the optional virtual name under which it
// is also reachable, the home mark and the eight permission flags (R W D A M L K N).
// Fields are declared in the order they are stored in the users data file.
struct CDirectory {
    std::string diskPath;
    std::string virtualName; // "" = no virtual directory
    std::int32_t canRead = 0;
    std::int32_t canWrite = 0;
    std::int32_t canAppend = 0;
    std::int32_t canDelete = 0;
    std::int32_t canRenameDir = 0;
    std::int32_t isHome = 0;
    std::int32_t canList = 0;
    std::int32_t canMakeDir = 0;
    std::int32_t canRemoveDir = 0;

    // Two strings of at least one byte and nine int32 flags.
    static constexpr std::size_t kMinStoredBytes = 2 * 1 + 9 * 4;

    bool operator==(const CDirectory&) const = default;

    void serialize(ArchiveWriter& out) const {
        out.writeString(diskPath);
        out.writeString(virtualName);
        for (std::int32_t flag : {canRead, canWrite, canAppend, canDelete, canRenameDir, isHome,
                                  canList, canMakeDir, canRemoveDir}) {
            out.writeInt32(flag);
        }
    }

    bool deserialize(ArchiveReader& in) {
        return in.readString(diskPath) && in.readString(virtualName) && in.readInt32(canRead) &&
               in.readInt32(canWrite) && in.readInt32(canAppend) && in.readInt32(canDelete) &&
               in.readInt32(canRenameDir) && in.readInt32(isHome) && in.readInt32(canList) &&
               in.readInt32(canMakeDir) && in.readInt32(canRemoveDir);
    }
};

} // namespace tarvik
