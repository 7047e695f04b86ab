#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace tarvik::test {

// Hand-built data-file fixtures: the given byte values as a string.
inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// A 32-bit value in the little-endian form of the data files.
inline std::string le32(std::uint32_t v) {
    return bytes({static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                  static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 24) & 0xFF)});
}

} // namespace tarvik::test
