#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// Byte-wise ASCII case folding; account names, verbs and virtual names compare this way.
char asciiLower(char c);
std::string toLowerAscii(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Replaces every occurrence of `from` in text by `to`, scanning left to right.
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

// Decimal conversion as C's atoi does it: leading white space, optional sign, digits; anything
// else ends the number, no digits give 0. Saturates instead of overflowing.
int parseDecimalInt(std::string_view text);
// The same for 64-bit values (file offsets).
long long parseDecimalInt64(std::string_view text);

} // namespace tarvik
