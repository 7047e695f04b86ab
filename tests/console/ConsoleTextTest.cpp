// The console's texts: transfer rates, byte counts, the statistics window's kilobytes, the
// state pane, the tray tooltip and the user list's column string.

#include "console/ConsoleText.h"

#include <gtest/gtest.h>

using namespace tarvik;

namespace {

// One row of the rate table: the bytes moved, the milliseconds they took, and the exact text
// expected back from transferRateText.
struct RateCase {
    std::uint64_t bytes;
    std::uint64_t elapsedMs;
    const char* text;
};

class TransferRateText : public ::testing::TestWithParam<RateCase> {};

TEST_P(TransferRateText, KeepsFourDigitsWithTheUnitOfTheDroppedOnes) {
    const RateCase& c = GetParam();
    EXPECT_EQ(transferRateText(c.bytes, c.elapsedMs), c.text);
}

// The boundaries between units are divided by 1000, not 1024. 9999 B/s keeps its own unit. 10000
// becomes "10.00 KB/s", and 12345678 becomes "12.34 MB/s", again cut rather than rounded to 12.35.
INSTANTIATE_TEST_SUITE_P(
    Examples, TransferRateText,
    ::testing::Values(RateCase{999, 1000, "999 B/s"}, RateCase{123456, 1000, "123.4 KB/s"},
                      RateCase{1234567, 1000, "1234 KB/s"}, RateCase{0, 1000, "0 B/s"},
                      RateCase{9999, 1000, "9999 B/s"}, RateCase{10000, 1000, "10.00 KB/s"},
                      RateCase{12345678, 1000, "12.34 MB/s"},
                      RateCase{500, 500, "1000 B/s"}, // per second, not per report
                      RateCase{1000, 3, "333.3 KB/s"},
                      // Beyond terabytes per second the number is not shown.
                      RateCase{std::uint64_t{1} << 62, 1, "n/a"},
                      RateCase{0, 0, ""})); // no time elapsed: no rate

// One row of the byte-count table: a 64-bit total and the text it should give.
struct ByteCase {
    std::uint64_t bytes;
    const char* text;
};

class ByteCountText : public ::testing::TestWithParam<ByteCase> {};

// Here the units step at 1024 and keep one decimal, rounded. 1048575 bytes is 1023.999 KB, so it
// reads "1024.0 KB" and not "1.0 MB", because the unit is chosen from the byte count before
// rounding.
TEST_P(ByteCountText, ChoosesTheUnitByTheBoundaries) {
    EXPECT_EQ(byteCountText(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, ByteCountText,
    ::testing::Values(ByteCase{0, "0 Bytes"}, ByteCase{1023, "1023 Bytes"},
                      ByteCase{1024, "1.0 KB"}, ByteCase{1048575, "1024.0 KB"},
                      ByteCase{1048576, "1.0 MB"}, ByteCase{1073741823, "1024.0 MB"},
                      ByteCase{1073741824, "1.0 GB"},
                      // 64-bit totals: past 4 GiB the text goes on counting, no wrap.
                      ByteCase{std::uint64_t{5} << 30, "5.0 GB"},
                      ByteCase{(std::uint64_t{1} << 32) + 1, "4.0 GB"}));

// Unlike byteCountText, this divides by 1000 and prints six decimals, so 1536 bytes gives
// 1.536000. The largest 32-bit value shows that no digits are lost.
TEST(StatisticsText, KilobytesAreBytesOverOneThousandWithSixDecimals) {
    EXPECT_EQ(kilobyteText(1536), "1.536000 KB");
    EXPECT_EQ(kilobyteText(0), "0.000000 KB");
    EXPECT_EQ(kilobyteText(4294967295u), "4294967.295000 KB");
}

TEST(StatusTexts, StatePaneAndTrayTooltip) {
    EXPECT_EQ(statePaneText(false, "10.0.0.5", 21), "Server Offline");
    EXPECT_EQ(statePaneText(true, "10.0.0.5", 2121), "Online-10.0.0.5-2121");
    EXPECT_EQ(trayToolTipText(2, 2048, 5), "Tarvik Server 2 Clients Recv 2.0 KB Send 5 Bytes");
    std::tm time{};
    time.tm_hour = 9;
    time.tm_min = 3;
    time.tm_sec = 41;
    EXPECT_EQ(clockText(time), "09:03:41");
}

// Entries in the column string are separated by ';', and each is a name and a width separated by
// ','. In "a;;b,12x;" the empty entries disappear, "a" gets width 0, and "12x" still reads as 12.
TEST(UserListColumns, TheColumnStringGivesNineNamedColumnsWithWidths) {
    const std::vector<ListColumn> columns = parseColumnList(kUserListColumns);
    ASSERT_EQ(columns.size(), 9u);
    const char* names[] = {"name",     "Ip Adress",     "Login Time", "Last Command", "Directory",
                           "Received", "Receive Speed", "Sent",       "Send Speed"};
    const int widths[] = {60, 80, 80, 90, 80, 60, 90, 60, 80};
    for (std::size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(columns[i].name, names[i]);
        EXPECT_EQ(columns[i].width, widths[i]);
    }
    // Damaged entries: a missing width counts as 0, empty entries are skipped.
    const std::vector<ListColumn> odd = parseColumnList("a;;b,12x;");
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[0].width, 0);
    EXPECT_EQ(odd[1].name, "b");
    EXPECT_EQ(odd[1].width, 12);
}

} // namespace
