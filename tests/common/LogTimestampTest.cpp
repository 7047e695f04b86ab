/*
 * Checks the log timestamp formatter and three string helpers against tables of inputs and
 * expected outputs.
 */
#include "common/LogTimestamp.h"

#include "common/StringUtil.h"

#include <gtest/gtest.h>

using namespace tarvik;

TEST(LogTimestamp, DateWithoutPaddingTimeWithPadding) {
    struct Case {
        int year, month, day, hour, minute, second;
        const char* expected;
    };
    // The date parts are printed without leading zeros, then two spaces, then the time with each
    // part padded to two digits, so midnight prints as 00:00:00.
    const Case cases[] = {
        {2004, 5, 7, 13, 5, 9, "2004-5-7  13:05:09"},
        {2004, 7, 5, 9, 3, 41, "2004-7-5  09:03:41"},
        {2026, 12, 31, 0, 0, 0, "2026-12-31  00:00:00"},
    };
    for (const Case& c : cases) {
        std::tm t{};
        // std::tm counts years from 1900 and months from 0, so 2004 and May become tm_year 104 and
        // tm_mon 4.
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = c.second;
        EXPECT_EQ(logTimestamp(t), c.expected);
    }
}

TEST(StringUtil, DecimalConversionLikeAtoi) {
    struct Case {
        const char* text;
        int value;
    };
    // Leading whitespace, CR and LF included, is skipped and one sign is read; digits stop at the
    // first other character. A space after the sign gives 0, and values past the int range clamp
    // to its limits.
    const Case cases[] = {{"21", 21},
                          {"  -5", -5},
                          {"+7x", 7},
                          {"abc", 0},
                          {"", 0},
                          {"\r\n 42 \r\n", 42},
                          {"- 3", 0},
                          {"99999999999", 2147483647},
                          {"-99999999999", -2147483647 - 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(parseDecimalInt(c.text), c.value) << c.text;
    }
}

TEST(StringUtil, CaseInsensitiveEquality) {
    EXPECT_TRUE(equalsIgnoreCase("ADMIN", "admin"));
    EXPECT_FALSE(equalsIgnoreCase("admin", "admins"));
    EXPECT_EQ(toLowerAscii("UsEr"), "user");
}
