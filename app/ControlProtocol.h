#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// The texts a control channel client and server exchange (see ControlChannel.h): plain
// functions over strings, without I/O.

// A response as sent: each line ended by LF, a body line that starts with "." with one more
// "." in front (the first line, "OK" or "ERR ...", is never changed), and a line "." at the end.
std::string encodeControlResponse(const std::vector<std::string>& lines);

// The lines of a response text as far as it has arrived, with the extra "." taken off body
// lines; complete once the end line "." was read. A last line without its LF is not taken.
struct DecodedControlResponse {
    std::vector<std::string> lines;
    bool complete = false;
};
DecodedControlResponse decodeControlResponse(std::string_view text);

// The request that hands an administration command to the running server: "edit", then each
// word in double quotes, with "\\" and "\"" for a backslash and a double quote and "\xHH" for
// a control character, so that any word (empty, with blanks) arrives as it was typed.
std::string editRequestLine(const std::vector<std::string>& words);
// The words of the quoted text after "edit"; nothing when the quoting is broken.
std::optional<std::vector<std::string>> parseQuotedWords(std::string_view text);

} // namespace tarvik
