/*
 * Decodes little-endian integers, floats, length-prefixed strings and list counts from a byte
 * view, moving one cursor forward. Every read goes through take, which checks the bytes left and
 * sets the sticky failure flag, so once a read fails every later read fails as well. Counts and
 * string lengths are first checked by countFits against what is left, so no container is sized
 * from a value the data cannot back.
 */
#include "common/ArchiveReader.h"

#include <cstring>

namespace tarvik {

bool ArchiveReader::take(std::size_t count, const char*& bytes) {
    // The position is not advanced on failure, so position() stays where the failing take began.
    if (failed_ || count > remaining()) {
        failed_ = true;
        return false;
    }
    bytes = data_.data() + position_;
    position_ += count;
    return true;
}

bool ArchiveReader::countFits(std::uint64_t count, std::size_t minItemBytes) {
    if (minItemBytes == 0) {
        minItemBytes = 1;
    }
    // Divides instead of multiplying, so a huge count cannot overflow: with 100 bytes left and
    // 8-byte items, 12 fits and 13 fails.
    if (count > remaining() / minItemBytes) {
        failed_ = true;
        return false;
    }
    return true;
}

bool ArchiveReader::readUInt32(std::uint32_t& value) {
    const char* p = nullptr;
    if (!take(4, p)) {
        return false;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // The least significant byte comes first: bytes 01 02 00 00 give 0x201 = 513.
    value = static_cast<std::uint32_t>(u[0]) | (static_cast<std::uint32_t>(u[1]) << 8) |
            (static_cast<std::uint32_t>(u[2]) << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
    return true;
}

bool ArchiveReader::readInt32(std::int32_t& value) {
    std::uint32_t raw = 0;
    if (!readUInt32(raw)) {
        return false;
    }
    value = static_cast<std::int32_t>(raw);
    return true;
}

bool ArchiveReader::readUInt16(std::uint16_t& value) {
    const char* p = nullptr;
    if (!take(2, p)) {
        return false;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    value = static_cast<std::uint16_t>(u[0] | (u[1] << 8));
    return true;
}

bool ArchiveReader::readFloat(float& value) {
    std::uint32_t bits = 0;
    if (!readUInt32(bits)) {
        return false;
    }
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

bool ArchiveReader::readString(std::string& text) {
    const char* p = nullptr;
    if (!take(1, p)) {
        return false;
    }
    // The length prefix grows in steps: a byte 0x05 means 5; 0xFF then uint16 0x012C means 300;
    // 0xFF, 0xFFFF and a uint32 carry longer lengths.
    std::uint64_t length = static_cast<unsigned char>(*p);
    if (length == 0xFF) {
        std::uint16_t length16 = 0;
        if (!readUInt16(length16)) {
            return false;
        }
        length = length16;
        if (length16 == 0xFFFF) {
            std::uint32_t length32 = 0;
            if (!readUInt32(length32)) {
                return false;
            }
            length = length32;
        }
    }
    if (!countFits(length, 1) || !take(static_cast<std::size_t>(length), p)) {
        return false;
    }
    text.assign(p, static_cast<std::size_t>(length));
    return true;
}

bool ArchiveReader::readListCount(std::int32_t& count, std::size_t minItemBytes) {
    std::int32_t value = 0;
    if (!readInt32(value)) {
        return false;
    }
    // A stored value of 2^31 or more comes out negative here and is refused.
    if (value < 0) {
        failed_ = true;
        return false;
    }
    if (!countFits(static_cast<std::uint64_t>(value), minItemBytes)) {
        return false;
    }
    count = value;
    return true;
}

bool ArchiveReader::readCompactCount(std::uint32_t& count, std::size_t minItemBytes) {
    std::uint16_t small = 0;
    if (!readUInt16(small)) {
        return false;
    }
    std::uint32_t value = small;
    // 0xFFFF is the escape that brings a full uint32 count, as writeCompactCount writes it.
    if (small == 0xFFFF && !readUInt32(value)) {
        return false;
    }
    if (!countFits(value, minItemBytes)) {
        return false;
    }
    count = value;
    return true;
}

} // namespace tarvik
