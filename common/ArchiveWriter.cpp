/*
 * Encodes values into an in-memory string, least significant byte first, in the form ArchiveReader
 * decodes. Each write only appends, and the caller takes the finished buffer.
 */
#include "common/ArchiveWriter.h"

#include <cstring>

namespace tarvik {

void ArchiveWriter::writeUInt32(std::uint32_t value) {
    char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                     static_cast<char>((value >> 16) & 0xFF),
                     static_cast<char>((value >> 24) & 0xFF)};
    buffer_.append(bytes, 4);
}

void ArchiveWriter::writeInt32(std::int32_t value) {
    writeUInt32(static_cast<std::uint32_t>(value));
}

void ArchiveWriter::writeUInt16(std::uint16_t value) {
    char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
    buffer_.append(bytes, 2);
}

void ArchiveWriter::writeFloat(float value) {
    std::uint32_t bits = 0;
    static_assert(sizeof bits == sizeof value);
    std::memcpy(&bits, &value, sizeof bits);
    writeUInt32(bits);
}

void ArchiveWriter::writeString(std::string_view text) {
    const std::size_t length = text.size();
    // A length of 255 cannot be one byte because 0xFF announces a uint16, and from 65534 on the
    // uint32 form is used, so 300 becomes FF 2C 01.
    if (length < 0xFF) {
        buffer_.push_back(static_cast<char>(length));
    } else if (length < 0xFFFE) {
        buffer_.push_back(static_cast<char>(0xFF));
        writeUInt16(static_cast<std::uint16_t>(length));
    } else {
        buffer_.push_back(static_cast<char>(0xFF));
        writeUInt16(0xFFFF);
        writeUInt32(static_cast<std::uint32_t>(length));
    }
    buffer_.append(text.data(), length);
}

void ArchiveWriter::writeCompactCount(std::uint32_t count) {
    // 65535 itself takes the long form, since a uint16 of 0xFFFF is the escape.
    if (count < 0xFFFF) {
        writeUInt16(static_cast<std::uint16_t>(count));
    } else {
        writeUInt16(0xFFFF);
        writeUInt32(count);
    }
}

} // namespace tarvik
