#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik {

// Reads values in the archive encoding of the ".wfd" data files from a byte buffer.
//
// Every read returns false once the data cannot satisfy it (truncated input, a length or count
// larger than the bytes that remain, a negative count). The first failure is sticky: later reads
// fail too, so a loader can stop at the first damaged field and keep what it read before.
// Nothing is allocated from a length or count before the bytes behind it are known to exist.
class ArchiveReader {
public:
    explicit ArchiveReader(std::string_view data) : data_(data) {}

    bool readInt32(std::int32_t& value);
    bool readUInt32(std::uint32_t& value);
    bool readUInt16(std::uint16_t& value);
    bool readFloat(float& value);
    bool readString(std::string& text);
    // Count of a list whose items take at least minItemBytes each; a count the remaining
    // bytes cannot hold is a read failure.
    bool readListCount(std::int32_t& count, std::size_t minItemBytes = 1);
    // Compact count (uint16, or 0xFFFF + uint32), checked like readListCount.
    bool readCompactCount(std::uint32_t& count, std::size_t minItemBytes = 1);

    bool failed() const { return failed_; }
    bool atEnd() const { return position_ == data_.size(); }
    std::size_t remaining() const { return data_.size() - position_; }
    std::size_t position() const { return position_; }

private:
    bool take(std::size_t count, const char*& bytes);
    bool countFits(std::uint64_t count, std::size_t minItemBytes);

    std::string_view data_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

} // namespace tarvik
