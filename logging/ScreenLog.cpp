/*
 * Keeps the screen log's lines and per-kind colours; kinds outside 0 to 3 are ignored by the
 * setters and read back as colour 0.
 */
#include "logging/ScreenLog.h"

namespace tarvik {

namespace {

bool knownKind(MessageKind kind) {
    const auto value = static_cast<std::int32_t>(kind);
    // The range 0 to 3 matches the four slots of each colour array, so indexing stays in bounds.
    return value >= 0 && value < 4;
}

} // namespace

void ScreenLog::append(std::string text, MessageKind kind) {
    // The check runs before the push, so with limit 100 the list reaches 101 lines and the 102nd
    // append empties it, leaving one line.
    if (static_cast<std::int64_t>(lines_.size()) > lineLimit_) {
        lines_.clear();
    }
    lines_.push_back(Line{std::move(text), kind});
}

std::string ScreenLog::copyText() const {
    std::string out;
    for (const Line& line : lines_) {
        out += line.text;
        out += "\r\n";
    }
    return out;
}

void ScreenLog::setTextColor(MessageKind kind, std::uint32_t color) {
    if (knownKind(kind)) {
        textColors_[static_cast<std::size_t>(kind)] = color;
    }
}

void ScreenLog::setBackColor(MessageKind kind, std::uint32_t color) {
    if (knownKind(kind)) {
        backColors_[static_cast<std::size_t>(kind)] = color;
    }
}

std::uint32_t ScreenLog::textColor(MessageKind kind) const {
    return knownKind(kind) ? textColors_[static_cast<std::size_t>(kind)] : 0;
}

std::uint32_t ScreenLog::backColor(MessageKind kind) const {
    return knownKind(kind) ? backColors_[static_cast<std::size_t>(kind)] : 0;
}

} // namespace tarvik
