/*
 * Builds and reads the framing of control responses and the quoting of edit requests.
 * encodeControlResponse ends each line with LF, puts an extra "." in front of body lines that
 * start with ".", and appends the end line; decodeControlResponse undoes that on text that may
 * have arrived only in part. editRequestLine quotes each word so that parseQuotedWords, given the
 * text after "edit", gives back the same word list.
 */
#include "app/ControlProtocol.h"

namespace tarvik {

std::string encodeControlResponse(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The first line is never stuffed. A body line "." or ".x" goes out as ".." or "..x", and
        // an empty body line as an empty line.
        if (i > 0 && !lines[i].empty() && lines[i][0] == '.') {
            text += '.';
        }
        text += lines[i];
        text += '\n';
    }
    text += ".\n";
    return text;
}

DecodedControlResponse decodeControlResponse(std::string_view text) {
    DecodedControlResponse decoded;
    std::size_t start = 0;
    // Only lines ended by LF are taken, so a partial tail waits for more data; anything after the
    // end line is ignored.
    for (std::size_t newline = text.find('\n'); newline != std::string_view::npos;
         newline = text.find('\n', start)) {
        const std::string_view line = text.substr(start, newline - start);
        start = newline + 1;
        if (line == ".") {
            decoded.complete = true;
            break;
        }
        // Unstuffing skips the first line and needs a line longer than one byte. So ".." decodes
        // to ".", while a lone "." always means the end.
        const bool stuffed = !decoded.lines.empty() && line.size() > 1 && line[0] == '.';
        decoded.lines.emplace_back(stuffed ? line.substr(1) : line);
    }
    return decoded;
}

std::string editRequestLine(const std::vector<std::string>& words) {
    static const char* const kHex = "0123456789abcdef";
    std::string line = "edit";
    for (const std::string& word : words) {
        line += " \"";
        for (const char c : word) {
            const auto byte = static_cast<unsigned char>(c);
            // A backslash and a double quote get a backslash in front; other control bytes and DEL
            // become \x with two lowercase hex digits, e.g. a tab (0x09) becomes \x09. Bytes from
            // 0x80 on pass unchanged.
            if (c == '\\' || c == '"') {
                line += '\\';
                line += c;
            } else if (byte < 0x20 || byte == 0x7f) {
                line += "\\x";
                line += kHex[byte >> 4];
                line += kHex[byte & 0xf];
            } else {
                line += c;
            }
        }
        line += '"';
    }
    return line;
}

std::optional<std::vector<std::string>> parseQuotedWords(std::string_view text) {
    const auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::vector<std::string> words;
    std::size_t pos = 0;
    for (;;) {
        // Any run of spaces separates words, and spaces at the start or end are allowed; an empty
        // or all-space text gives an empty list.
        while (pos < text.size() && text[pos] == ' ') {
            ++pos;
        }
        if (pos == text.size()) {
            return words;
        }
        if (text[pos] != '"') {
            return std::nullopt;
        }
        ++pos;
        std::string word;
        for (;;) {
            if (pos >= text.size()) {
                return std::nullopt; // no closing quote
            }
            const char c = text[pos++];
            if (c == '"') {
                break;
            }
            if (c != '\\') {
                word += c;
                continue;
            }
            if (pos >= text.size()) {
                return std::nullopt;
            }
            const char escaped = text[pos++];
            if (escaped == '\\' || escaped == '"') {
                word += escaped;
            } else if (escaped == 'x' && pos + 2 <= text.size() && hexValue(text[pos]) >= 0 &&
                       hexValue(text[pos + 1]) >= 0) {
                word += static_cast<char>(hexValue(text[pos]) * 16 + hexValue(text[pos + 1]));
                pos += 2;
            } else {
                return std::nullopt;
            }
        }
        // Text right after a closing quote, as in "a""b" or "a"b, is refused.
        if (pos < text.size() && text[pos] != ' ') {
            return std::nullopt; // a word must end where its quote ends
        }
        words.push_back(std::move(word));
    }
}

} // namespace tarvik
