/*
 * Checks the binary archive format by writing values with ArchiveWriter, comparing the exact
 * bytes, and reading them back with ArchiveReader until atEnd. Numbers are little-endian, and
 * strings and counts use a short length with escapes to longer forms. The last tests feed
 * truncated or forged data and require a sticky failure rather than a read past the end.
 */
#include "common/ArchiveReader.h"
#include "common/ArchiveWriter.h"
#include "tests/support/ByteText.h"

#include <functional>
#include <gtest/gtest.h>

using namespace tarvik;
using namespace tarvik::test;

namespace {} // namespace

TEST(Archive, IntegersAndFloatsAreLittleEndian) {
    ArchiveWriter w;
    w.writeInt32(-2);
    w.writeUInt32(0x01020304u);
    w.writeFloat(1.0f);
    w.writeUInt16(0xABCD);
    // Each value is written low byte first, so -2 becomes FE FF FF FF and 0x01020304 becomes 04 03
    // 02 01.
    EXPECT_EQ(w.bytes(), bytes({0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x80,
                                0x3F, 0xCD, 0xAB}));

    ArchiveReader r(w.bytes());
    std::int32_t i = 0;
    std::uint32_t u = 0;
    float f = 0;
    std::uint16_t s = 0;
    ASSERT_TRUE(r.readInt32(i) && r.readUInt32(u) && r.readFloat(f) && r.readUInt16(s));
    EXPECT_EQ(i, -2);
    EXPECT_EQ(u, 0x01020304u);
    EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(s, 0xABCD);
    EXPECT_TRUE(r.atEnd());
}

TEST(Archive, StringPrefixTakesThreeForms) {
    struct Case {
        std::size_t length;
        std::string prefix;
    };
    // Lengths up to 254 take one byte. From 255 to 65533 the prefix is 0xFF and a 16-bit length;
    // for example, 300 is 0x012C and gives FF 2C 01. From 65534 on, FF FF FF is followed by a
    // 32-bit length. The rows at 254/255 and 65533/65534 pin both switch points.
    const Case cases[] = {
        {0, bytes({0x00})},
        {24, bytes({0x18})},
        {254, bytes({0xFE})},
        {255, bytes({0xFF, 0xFF, 0x00})},
        {300, bytes({0xFF, 0x2C, 0x01})},
        {65533, bytes({0xFF, 0xFD, 0xFF})},
        {65534, bytes({0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00})},
        {70000, bytes({0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00})},
    };
    for (const Case& c : cases) {
        const std::string text(c.length, 'x');
        ArchiveWriter w;
        w.writeString(text);
        ASSERT_EQ(w.bytes().size(), c.prefix.size() + c.length) << c.length;
        EXPECT_EQ(w.bytes().substr(0, c.prefix.size()), c.prefix) << c.length;

        ArchiveReader r(w.bytes());
        std::string back;
        ASSERT_TRUE(r.readString(back)) << c.length;
        EXPECT_EQ(back, text);
        EXPECT_TRUE(r.atEnd());
    }
}

TEST(Archive, CountsRoundTrip) {
    ArchiveWriter w;
    w.writeListCount(3);
    w.writeCompactCount(2);
    w.writeCompactCount(0x12345);
    // A list count always takes four bytes. A compact count takes two bytes, or FF FF followed by
    // four bytes when it does not fit, as for 0x12345.
    EXPECT_EQ(w.bytes(), bytes({0x03, 0, 0, 0, 0x02, 0x00, 0xFF, 0xFF, 0x45, 0x23, 0x01, 0x00}));
}

TEST(Archive, TruncatedOrForgedInputFailsWithoutReadingPastTheEnd) {
    struct Case {
        const char* what;
        std::string data;
        std::function<bool(ArchiveReader&)> read;
    };
    auto readString = [](ArchiveReader& r) {
        std::string s;
        return r.readString(s);
    };
    // Each case holds data too short for what it declares: a length of 5 with two characters, a
    // 16-bit length cut after one byte, a 32-bit length of 0xFFFFFFFF followed by one byte, a list
    // count with the sign bit set, and counts whose items could not fit the bytes left.
    const Case cases[] = {
        {"empty int32", "",
         [](ArchiveReader& r) {
             std::int32_t v;
             return r.readInt32(v);
         }},
        {"three bytes of int32", bytes({1, 2, 3}),
         [](ArchiveReader& r) {
             std::int32_t v;
             return r.readInt32(v);
         }},
        {"string shorter than its prefix", bytes({5, 'a', 'b'}), readString},
        {"short prefix cut", bytes({0xFF, 0x10}), readString},
        {"forged 4 GiB string", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}), readString},
        {"negative list count", bytes({0xFF, 0xFF, 0xFF, 0xFF}),
         [](ArchiveReader& r) {
             std::int32_t c;
             return r.readListCount(c);
         }},
        {"list count beyond the data", bytes({0x00, 0x00, 0x00, 0x40, 1, 2, 3}),
         [](ArchiveReader& r) {
             std::int32_t c;
             return r.readListCount(c, 5);
         }},
        {"compact count beyond the data", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
         [](ArchiveReader& r) {
             std::uint32_t c;
             return r.readCompactCount(c, 38);
         }},
    };
    for (const Case& c : cases) {
        ArchiveReader r(c.data);
        EXPECT_FALSE(c.read(r)) << c.what;
        EXPECT_TRUE(r.failed()) << c.what;
        // The failure is sticky: nothing after it can be read.
        std::uint16_t v = 0;
        EXPECT_FALSE(r.readUInt16(v)) << c.what;
    }
}

TEST(Archive, CountThatFitsTheRemainingBytesIsAccepted) {
    const std::string data = bytes({2, 0, 0, 0, 'a', 'b', 'c', 'd'});
    ArchiveReader r(data);
    std::int32_t count = 0;
    // Two items of size 2 need exactly the four bytes left after the count, so an exact fit is
    // accepted.
    EXPECT_TRUE(r.readListCount(count, 2));
    EXPECT_EQ(count, 2);
}
