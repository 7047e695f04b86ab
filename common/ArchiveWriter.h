#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik {

// Appends values in the little-endian archive encoding of the ".wfd" data files to a byte
// buffer. The buffer is written to disk in one piece (see AtomicFile).
class ArchiveWriter {
public:
    void writeInt32(std::int32_t value);
    void writeUInt32(std::uint32_t value);
    void writeUInt16(std::uint16_t value);
    void writeFloat(float value);
    // Counted string: one length byte below 255, 0xFF + uint16 up to 65533,
    // 0xFF 0xFFFF + uint32 from 65534 on.
    void writeString(std::string_view text);
    // Count of a list (accounts, masks): a plain int32.
    void writeListCount(std::int32_t count) { writeInt32(count); }
    // Compact count (directory entries): uint16 below 65535, else 0xFFFF + uint32.
    void writeCompactCount(std::uint32_t count);

    const std::string& bytes() const { return buffer_; }
    std::string takeBytes() { return std::move(buffer_); }

private:
    std::string buffer_;
};

} // namespace tarvik
