// The number reader of the PORT fields and the REST offset (and of every numeric argument),
// compared with the C library's strtoll: leading white space, a sign, digits, saturation.
#include "common/StringUtil.h"
#include "fuzz/FuzzSupport.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = tarvik::fuzz::asText(data, size);
    // Comma-separated fields as PORT has them; each is one number.
    while (true) {
        const bool last = rest.find(',') == std::string_view::npos;
        const std::string_view field = tarvik::fuzz::takeUntil(rest, ',');
        const std::string text(field);
        // strtoll reads up to the first NUL; the parsers take the whole view, so only texts
        // without one are compared.
        if (text.find('\0') == std::string::npos) {
            errno = 0;
            const long long expected = std::strtoll(text.c_str(), nullptr, 10);
            FUZZ_CHECK(tarvik::parseDecimalInt64(field) == expected);
            const long long clamped = expected > INT_MAX   ? INT_MAX
                                      : expected < INT_MIN ? INT_MIN
                                                           : expected;
            FUZZ_CHECK(tarvik::parseDecimalInt(field) == clamped);
        } else {
            (void)tarvik::parseDecimalInt64(field);
            (void)tarvik::parseDecimalInt(field);
        }
        if (last) {
            break;
        }
    }
    return 0;
}
