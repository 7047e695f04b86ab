/*
 * Tests LogSink, which sends each message, by its kind and by the settings, to a log file under
 * the home's "log/" folder and to an in-memory ScreenLog, and tests ScreenLog on its own. Most
 * tests build a SettingsStore in a fresh TempDir, construct the sink from it, open the log file
 * for a fixed date and then log. The file is read back only after flush or after the sink is
 * destroyed. The screen side is checked through withScreenLog, which runs a callback on the live
 * list and returns that callback's result.
 */
#include "logging/LogSink.h"

#include "common/LogTimestamp.h"
#include "config/SettingsStore.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;

namespace {

// Converts to std::tm's offsets (years since 1900, months from 0), so date(2004, 5, 7) gives
// tm_year 104 and tm_mon 4; the time is 23:59, the last minute of that day.
std::tm date(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 23;
    t.tm_min = 59;
    return t;
}

// Copies each line's text inside the callback, so the test compares a snapshot taken at that
// moment and not the live list.
std::vector<std::string> screenTexts(LogSink& sink) {
    return sink.withScreenLog([](ScreenLog& log) {
        std::vector<std::string> texts;
        for (const auto& line : log.lines()) {
            texts.push_back(line.text);
        }
        return texts;
    });
}

} // namespace

TEST(LogSink, LogTypeChoosesTheFileName) {
    struct Case {
        std::int32_t logType;
        const char* name;
    };
    // Type 0 gives one fixed name, type 1 names the file after the given date as yyyymmdd.txt, and
    // other values, negative ones included, give an empty name.
    const Case cases[] = {{0, "TarvikServer.log"}, {1, "20040507.txt"}, {2, ""}, {-1, ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(LogFile::fileName(c.logType, date(2004, 5, 7)), c.name);
    }
}

TEST(LogSink, DatedFileKeepsItsNameAfterMidnight) {
    TempDir dir;
    SettingsStore settings(dir.path());
    LogSink sink(settings);
    ASSERT_TRUE(sink.openLogFile(dir.path(), date(2004, 5, 7)));
    // The path is the home folder, then "log/", then the name chosen from the date given to
    // openLogFile.
    EXPECT_EQ(sink.logFilePath(), dir.path() + "log/20040507.txt");
    sink.logMessage(MessageKind::System, "before midnight");
    sink.logMessage(MessageKind::System, "after midnight");
    sink.flush();
    // Each message is stored as its text plus "\n", and both go to the file named at open time.
    EXPECT_EQ(readFile(dir.file("log/20040507.txt")), "before midnight\nafter midnight\n");
}

TEST(LogSink, SingleFileAppendsAcrossRuns) {
    TempDir dir;
    SettingsStore settings(dir.path());
    settings.setNumber(SettingKey::LogType, 0);
    for (const char* text : {"first run", "second run"}) {
        // A new sink per iteration ends each run before the next one opens, so the second open
        // must append to the file rather than truncate it.
        LogSink sink(settings);
        ASSERT_TRUE(sink.openLogFile(dir.path(), date(2026, 1, 2)));
        sink.logMessage(MessageKind::Error, text);
    }
    EXPECT_EQ(readFile(dir.file("log/TarvikServer.log")), "first run\nsecond run\n");
}

TEST(LogSink, OtherLogTypeKeepsNoFile) {
    TempDir dir;
    SettingsStore settings(dir.path());
    settings.setNumber(SettingKey::LogType, 5);
    LogSink sink(settings);
    // Log type 5 gives no file name, yet the open still succeeds and messages still reach the
    // screen log.
    EXPECT_TRUE(sink.openLogFile(dir.path(), date(2026, 1, 2)));
    sink.logMessage(MessageKind::System, "nowhere on disk");
    EXPECT_EQ(screenTexts(sink), std::vector<std::string>{"nowhere on disk"});
    EXPECT_FALSE(fileExists(dir.file("log/20260102.txt")));
}

TEST(LogSink, SwitchesAndPerKindSettingsChooseTheOutputs) {
    TempDir dir;
    SettingsStore settings(dir.path());
    settings.setNumber(SettingKey::FileLogClientMessage, 0);
    settings.setNumber(SettingKey::ScreenLogServerMessage, 0);
    LogSink sink(settings);
    ASSERT_TRUE(sink.openLogFile(dir.path(), date(2026, 3, 4)));
    sink.logMessage(MessageKind::Client, "client line");
    sink.logMessage(MessageKind::Server, "server line");
    // Kind 7 matches no per-kind setting, and the expectations below show it goes to neither
    // output.
    sink.logMessage(static_cast<MessageKind>(7), "unknown kind");
    sink.setFileLogOn(false);
    sink.logMessage(MessageKind::System, "screen only");
    sink.setScreenLogOn(false);
    sink.logMessage(MessageKind::System, "nowhere");
    sink.setScreenLogOn(true);
    sink.logMessage(MessageKind::System, "back on screen");
    sink.flush();

    // Only "server line" reaches the file: client lines are off for the file, kind 7 goes nowhere,
    // and every later line comes after setFileLogOn(false).
    EXPECT_EQ(readFile(dir.file("log/20260304.txt")), "server line\n");
    EXPECT_EQ(screenTexts(sink),
              (std::vector<std::string>{"client line", "screen only", "back on screen"}));
}

TEST(LogSink, ScreenLogEmptiesWhenItHoldsMoreLinesThanTheLimit) {
    ScreenLog log;
    log.setLineLimit(3);
    for (int i = 1; i <= 4; ++i) {
        log.append("line " + std::to_string(i), MessageKind::System);
    }
    EXPECT_EQ(log.lines().size(), 4u);
    log.append("line 5", MessageKind::Error);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "line 5");
    EXPECT_EQ(log.lines()[0].kind, MessageKind::Error);
    log.append("line 6", MessageKind::Client);
    EXPECT_EQ(log.copyText(), "line 5\r\nline 6\r\n");
}

// With the default limit of 100, the list first reaches 101 lines; the 102nd message empties it
// and keeps only "y".
TEST(LogSink, DefaultLimitLetsTheListGrowTo101Lines) {
    TempDir dir;
    SettingsStore settings(dir.path());
    LogSink sink(settings);
    for (int i = 0; i < 101; ++i) {
        sink.logMessage(MessageKind::System, "x");
    }
    EXPECT_EQ(screenTexts(sink).size(), 101u);
    sink.logMessage(MessageKind::System, "y");
    EXPECT_EQ(screenTexts(sink), std::vector<std::string>{"y"});
}

TEST(LogSink, ColoursComeFromTheSettings) {
    TempDir dir;
    SettingsStore settings(dir.path());
    settings.setNumber(SettingKey::ColorClientMessage, 0x123456);
    LogSink sink(settings);
    sink.withScreenLog([](ScreenLog& log) {
        EXPECT_EQ(log.textColor(MessageKind::Client), 0x123456u);
        EXPECT_EQ(log.textColor(MessageKind::Server), 0x8B0000u);
        EXPECT_EQ(log.backColor(MessageKind::System), 0xFAE6E6u);
        EXPECT_EQ(log.lineLimit(), 100);
        // The callback must return a value, because withScreenLog passes its result back.
        return 0;
    });
}

TEST(LogSink, UnopenableFileIsReportedAsAnErrorLine) {
    TempDir dir;
    SettingsStore settings(dir.path());
    // A plain file named "log" stands where the folder must be created, so opening the dated file
    // fails.
    writeFile(dir.file("log"), "a file where the folder should be");
    LogSink sink(settings);
    EXPECT_FALSE(sink.openLogFile(dir.path(), date(2026, 3, 4)));
    EXPECT_EQ(screenTexts(sink), std::vector<std::string>{"Cannot create or open file: '" +
                                                          dir.path() + "log/20260304.txt'"});
    sink.logMessage(MessageKind::System, "still running");
    // The failed open leaves the sink usable: the error line and the new message are both on
    // screen.
    EXPECT_EQ(screenTexts(sink).size(), 2u);
}

TEST(LogSink, LinesFromManyThreadsStayWholeAndReachTheObserverInOrder) {
    TempDir dir;
    SettingsStore settings(dir.path());
    // A limit of 100000 stays far above the 800 lines logged, so the screen list never empties and
    // can be compared in full.
    settings.setNumber(SettingKey::ScreenLogMaxLine, 100000);
    LogSink sink(settings);
    std::vector<std::string> observed;
    sink.setScreenObserver([&](MessageKind, const std::string& text) { observed.push_back(text); });
    ASSERT_TRUE(sink.openLogFile(dir.path(), date(2026, 3, 4)));
    const std::string body(500, '#');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                sink.logMessage(MessageKind::Client, std::to_string(t) + body);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The observer must see lines in the same order as the screen list, even with four threads
    // logging at once.
    EXPECT_EQ(observed, screenTexts(sink));
    sink.flush();
    const std::string file = readFile(dir.file("log/20260304.txt"));
    std::size_t lines = 0;
    std::size_t start = 0;
    // Each of the 800 file lines (4 threads × 200) must be exactly 501 bytes, one digit plus 500
    // '#', so no two messages were interleaved or split.
    for (std::size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1) {
        EXPECT_EQ(end - start, body.size() + 1);
        ++lines;
    }
    EXPECT_EQ(lines, 800u);
}
