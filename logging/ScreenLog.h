#pragma once

#include "common/MessageKind.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik {

// The model behind the screen log: an ordered list of lines with their kinds, the line limit
// and the colours per kind (0x00BBGGRR). It is bounded by emptying: when it already holds more
// lines than the limit, the next line starts a new list.
class ScreenLog {
public:
    struct Line {
        std::string text;
        MessageKind kind;
    };

    void append(std::string text, MessageKind kind);
    void clear() { lines_.clear(); }
    const std::vector<Line>& lines() const { return lines_; }
    // All lines in order, each followed by CR LF, as placed on the clipboard.
    std::string copyText() const;

    void setLineLimit(std::int32_t limit) { lineLimit_ = limit; }
    std::int32_t lineLimit() const { return lineLimit_; }

    // Colours are kept for the four known kinds; other kinds have none.
    void setTextColor(MessageKind kind, std::uint32_t color);
    void setBackColor(MessageKind kind, std::uint32_t color);
    std::uint32_t textColor(MessageKind kind) const;
    std::uint32_t backColor(MessageKind kind) const;

private:
    std::vector<Line> lines_;
    std::int32_t lineLimit_ = 100;
    std::array<std::uint32_t, 4> textColors_{};
    std::array<std::uint32_t, 4> backColors_{};
};

} // namespace tarvik
