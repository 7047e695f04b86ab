/*
 * Checks that a wildcard mask becomes a regular expression by escaping only dots, then turning "*"
 * into ".*" and "?" into ".", and that a match must cover the whole text, with case. All other
 * regex syntax passes through, so "+", brackets and "|" keep their regex meaning. A mask that
 * fails to compile gives an error text and matches nothing, and heavily backtracking expressions
 * must fail quickly. For mask lists, the tests expect Allowed when any matching entry allows,
 * Refused when only refuse entries match, and NoDecision otherwise.
 */
#include "accounts/WildcardMask.h"

#include "accounts/MaskEvaluation.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tarvik;

// Dots are escaped before the stars are expanded, so the dot in each ".*" stays a wildcard: "*.*"
// becomes ".*\\..*", with only the mask's own dot escaped.
TEST(WildcardMask, TranslationEscapesDotsFirstThenExpandsStarAndQuestionMark) {
    struct Case {
        const char* mask;
        const char* expression;
    };
    const Case cases[] = {
        {"218.123.13.*", "218\\.123\\.13\\..*"},
        {"218.123.13.??", "218\\.123\\.13\\..."},
        {"*.*", ".*\\..*"},
        {"???.bmp", "...\\.bmp"},
        {"a+b.txt", "a+b\\.txt"},   // no other character is escaped
        {"[ab](c|d)", "[ab](c|d)"}, // nor are brackets and groups
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WildcardMask::translate(c.mask), c.expression) << c.mask;
    }
}

TEST(WildcardMask, MatchesTheWholeTextCaseSensitively) {
    struct Case {
        const char* text;
        const char* mask;
        bool matches;
    };
    const Case cases[] = {
        {"218.123.13.14", "218.123.13.*", true},
        {"218.123.13.140", "218.123.13.*", true},
        {"218.123.13.14", "218.123.13.??", true},
        {"218.123.13.1", "218.123.13.??", false},
        {"218.123.13.140", "218.123.13.??", false},
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.10", "10.0.0.1", false}, // anchored at the end
        {"210.0.0.1", "10.0.0.1", false}, // and at the start
        {"10x0.0.1", "10.0.0.1", false},  // "." is a plain dot
        {"photo.jpg", "*.jpg", true},
        {"photo.jpg", "*.JPG", false},
        {"abc.bmp", "???.bmp", true},
        {"abcd.bmp", "???.bmp", false},
        {"aab.txt", "a+b.txt", true}, // "+" repeats the "a"
        {"a+b.txt", "a+b.txt", false},
        {"bc", "[ab]c", true},
        {"y", "x|y", true},
        {"anything", "*", true},
        {"", "*", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(maskMatches(c.text, c.mask), c.matches) << c.text << " / " << c.mask;
    }
}

TEST(WildcardMask, InvalidExpressionMatchesNothing) {
    // These are an unbalanced group, an unclosed bracket, a range whose minimum exceeds its
    // maximum, a trailing backslash, a leading quantifier and an unfinished group, so none
    // compiles.
    for (const char* mask : {"(", "[", "a{2,1}", "\\", "+", "x(?"}) {
        const WildcardMask compiled(mask);
        EXPECT_FALSE(compiled.isValid()) << mask;
        EXPECT_FALSE(compiled.errorText().empty()) << mask;
        // The mask's own text, the empty text and "a" are all tried, so not even a literal
        // self-match gets through.
        for (const std::string& text : {std::string(mask), std::string(), std::string("a")}) {
            EXPECT_FALSE(maskMatches(text, mask)) << mask << " / " << text;
        }
    }
    const WildcardMask valid("*.txt");
    EXPECT_TRUE(valid.isValid());
    EXPECT_TRUE(valid.errorText().empty());
}

TEST(WildcardMask, PathologicalExpressionEndsPromptlyWithoutAMatch) {
    // Nested repetitions backtrack exponentially; the library gives up at its complexity bound.
    const std::string run(2048, 'a');
    // A run of 2048 "a"s with no "b" can never match, so the ten-second bound checks that the
    // search is abandoned rather than carried to the end.
    for (const char* mask : {"(a+)+b", "(a*)*b", "(a|aa)+b"}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(maskMatches(run, mask)) << mask;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << mask;
    }
    // The same expression still matches where it should.
    EXPECT_TRUE(maskMatches("aaab", "(a+)+b"));
}

TEST(MaskEvaluation, AllowPassBeatsRefusePassInEitherOrder) {
    const MaskEntry refuseAll{"*", RefuseFlag::Refuse};
    const MaskEntry allowLan{"192.168.*", RefuseFlag::Allow};
    // Both orders are tried, so the decision cannot depend on an entry's place in the list.
    for (const std::vector<MaskEntry>& list : {std::vector<MaskEntry>{refuseAll, allowLan},
                                               std::vector<MaskEntry>{allowLan, refuseAll}}) {
        EXPECT_EQ(evaluateMasks(list, "192.168.1.20"), MaskDecision::Allowed);
        EXPECT_EQ(evaluateMasks(list, "10.0.0.1"), MaskDecision::Refused);
    }
}

TEST(MaskEvaluation, NoMatchingEntryGivesNoDecision) {
    EXPECT_EQ(evaluateMasks({}, "10.0.0.1"), MaskDecision::NoDecision);
    EXPECT_EQ(evaluateMasks({}, ""), MaskDecision::NoDecision);
    // Any non-zero refuse value is a refuse entry; an invalid mask decides nothing.
    const std::vector<MaskEntry> list{{"10.0.0.1", static_cast<RefuseFlag>(7)},
                                      {"(", RefuseFlag::Allow},
                                      {"[", RefuseFlag::Refuse}};
    // The entry with flag 7 refuses, while "(" and "[" fail to compile and are skipped.
    EXPECT_EQ(evaluateMasks(list, "10.0.0.1"), MaskDecision::Refused);
    EXPECT_EQ(evaluateMasks(list, "10.0.0.10"), MaskDecision::NoDecision);
    // The invalid masks do not match even their own text.
    EXPECT_EQ(evaluateMasks(list, "("), MaskDecision::NoDecision);
}
