#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarvik::fuzz {

// A folder of this process's own under the system's temporary folder, made on first use and
// removed at exit. Ends with "/".
const std::string& dataFolder();

// Replaces the file with exactly these bytes.
void writeWholeFile(const std::string& path, std::string_view bytes);

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Cuts text at the first occurrence of separator: the part before it is returned and text
// keeps the rest; without a separator everything is returned and text becomes empty.
inline std::string_view takeUntil(std::string_view& text, char separator) {
    const std::size_t at = text.find(separator);
    const std::string_view head = text.substr(0, at);
    text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
    return head;
}

[[noreturn]] inline void fail(const char* file, int line, const char* condition) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
    std::abort();
}

} // namespace tarvik::fuzz

// A property every input must keep; a broken one is a finding like a crash.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::tarvik::fuzz::fail(__FILE__, __LINE__, #condition);                                  \
        }                                                                                          \
    } while (false)
