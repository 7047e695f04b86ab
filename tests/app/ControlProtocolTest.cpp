// The response text of the control channel: dot-stuffing on the way out, its reversal and the
// end mark on the way in.

#include "app/ControlProtocol.h"

#include <gtest/gtest.h>

using namespace tarvik;

namespace {

using Lines = std::vector<std::string>;

} // namespace

TEST(ControlProtocol, BodyLinesStartingWithADotAreStuffedAndRestored) {
    struct Case {
        Lines lines;
        std::string text;
    };
    const Case cases[] = {
        {{"OK"}, "OK\n.\n"},
        {{"ERR no such connection: 7"}, "ERR no such connection: 7\n.\n"},
        // A body line "." must not end the response early; "" and inner dots stay as they are.
        {{"OK", ".", "..", ".hidden", "", "a.b", "x."}, "OK\n..\n...\n..hidden\n\na.b\nx.\n.\n"},
        // The first line is never stuffed.
        {{".odd", ".b"}, ".odd\n..b\n.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encodeControlResponse(c.lines), c.text);
        const DecodedControlResponse decoded = decodeControlResponse(c.text);
        EXPECT_TRUE(decoded.complete);
        EXPECT_EQ(decoded.lines, c.lines);
    }
}

TEST(ControlProtocol, DecodingTakesWholeLinesUpToTheEndMark) {
    struct Case {
        std::string text;
        Lines lines;
        bool complete;
    };
    const Case cases[] = {
        {"", {}, false},
        {"OK", {}, false},                   // no LF yet
        {"OK\nstatus\tline", {"OK"}, false}, // the last line has not ended
        {"OK\n..a\n", {"OK", ".a"}, false},  // no end mark yet
        {"OK\n.", {"OK"}, false},            // the end mark without its LF
        {"OK\nx\n.\nafter\n.\n", {"OK", "x"}, true},
        // A refusal is one line without the end mark; the caller takes it when the peer closes.
        {"ERR not allowed\n", {"ERR not allowed"}, false},
        {".\n", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const DecodedControlResponse decoded = decodeControlResponse(c.text);
        EXPECT_EQ(decoded.lines, c.lines);
        EXPECT_EQ(decoded.complete, c.complete);
    }
}
