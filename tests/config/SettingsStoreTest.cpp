/*
 * Tests the settings store, which keeps typed name/value items in TarvikServer.xml in the given
 * folder, serves defaults for absent items and corrects out-of-range numbers. Construction loads
 * the file, writing a skeleton when there is none and writing back only when loading changed
 * something. Setters update memory and then the file, placing new items before the last one and
 * rewriting existing ones in place. A file that cannot be read, parsed or recognised keeps its
 * bytes and is reported through fileError(), while the store goes on from memory. An inotify-based
 * helper counts the store's writes to the file.
 */
#include "config/SettingsStore.h"

#include "tests/support/TempDir.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

using namespace tarvik;
using namespace tarvik::test;

namespace {

// Counts the times a file of a folder is written (closed after writing, or renamed into place)
// from construction on.
class WriteCounter {
public:
    // The descriptor is non-blocking so writes() can drain queued events without waiting; a failed
    // inotify_init1 leaves fd_ negative.
    WriteCounter(const std::string& folder, std::string name)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        if (fd_ >= 0) {
            ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
        }
    }
    ~WriteCounter() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    WriteCounter(const WriteCounter&) = delete;
    WriteCounter& operator=(const WriteCounter&) = delete;

    // The writes so far; -1 when the folder cannot be watched.
    int writes() {
        if (fd_ < 0) {
            return -1;
        }
        // The loop casts into the buffer, so it must be aligned for inotify_event.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // On the non-blocking descriptor, read fails once the queue is empty, which ends the
            // drain and returns the running total.
            if (n <= 0) {
                return writes_;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events without a name concern the watched folder itself; only events for the
                // named file count.
                if (event->len > 0 && name_ == event->name) {
                    ++writes_;
                }
                // Each record is the fixed header plus len bytes of name, so this steps to the
                // next record.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_;
    std::string name_;
    int writes_ = 0;
};

// The file written on a first run holds the root and an empty Settings element, with CR LF line
// ends.
const std::string kSkeleton = "<TarvikServer>\r\n<Settings/>\r\n</TarvikServer>\r\n";

std::string settingsFile(const TempDir& dir) {
    return readFile(dir.file("TarvikServer.xml"));
}

} // namespace

TEST(SettingsStore, FirstRunWritesTheSkeletonAndReportsDefaults) {
    TempDir dir;
    SettingsStore store(dir.path());
    EXPECT_EQ(settingsFile(dir), kSkeleton);

    EXPECT_EQ(store.getNumber(SettingKey::Serverport), 21);
    EXPECT_EQ(store.getNumber(SettingKey::MaxUsers), 100);
    EXPECT_EQ(store.getNumber(SettingKey::Timeout), 120);
    EXPECT_EQ(store.getNumber(SettingKey::LogType), 1);
    EXPECT_EQ(store.getNumber(SettingKey::ColorServerMessage), 0x8B0000);
    EXPECT_EQ(store.getNumber(SettingKey::BackColorErrorMessage), 0xCBC0FF);
    EXPECT_EQ(store.getNumber(SettingKey::MaxPassivePort), 65535);
    EXPECT_EQ(store.getText(SettingKey::ByeMessage), "Bye");
    EXPECT_EQ(store.getText(SettingKey::OnlineTip), "%t\r\nFtp Server started at %i %p");
    // OnlineSound's default is built from the store's own folder.
    EXPECT_EQ(store.getText(SettingKey::OnlineSound), dir.path() + "Sound/system.wav");
    EXPECT_EQ(store.getText(SettingKey::Country), "United States");
    EXPECT_EQ(store.getText(SettingKey::WelcomeMessage).rfind("Welcome to Tarvik Server", 0), 0u);
    EXPECT_FALSE(store.getText(SettingKey::CommonName).empty());
    EXPECT_NE(store.getText(SettingKey::Email).find('@'), std::string::npos);
    // A string key has no numeric default and a numeric key no text default.
    EXPECT_EQ(store.getNumber(SettingKey::FixedIp), -1);
    EXPECT_EQ(store.getText(SettingKey::Security), "");
    // Getters fill defaults in memory only.
    EXPECT_EQ(settingsFile(dir), kSkeleton);
}

TEST(SettingsStore, KeyNamesKeepTheirExactSpelling) {
    // The doubled space and the lower-case word are part of the name written to and matched in the
    // file.
    EXPECT_STREQ(SettingsStore::keyName(SettingKey::ColorErrorMessage), "Color Error  Message");
    EXPECT_STREQ(SettingsStore::keyName(SettingKey::BackColorErrorMessage),
                 "Back Color Error  Message");
    EXPECT_STREQ(SettingsStore::keyName(SettingKey::UserLimitMessage), "User limit Message");
    EXPECT_STREQ(SettingsStore::keyName(SettingKey::Country), "Country");
    EXPECT_STREQ(SettingsStore::keyName(SettingKey::Serverport), "Serverport");
    EXPECT_STREQ(SettingsStore::keyName(SettingKey::ProtocolExtensions), "Protocol Extensions");
}

TEST(SettingsStore, SettersCorrectOutOfRangeValues) {
    struct Case {
        SettingKey key;
        std::int32_t value;
        std::int32_t stored;
    };
    // Serverport outside 1..65535 and Timeout at -5 or 10000 fall back to their defaults, and a
    // negative MaxUsers becomes 0. ProtocolExtensions keeps only 0 or 1, while MinPassivePort
    // takes any value.
    const Case cases[] = {
        {SettingKey::Serverport, 0, 21},
        {SettingKey::Serverport, 70000, 21},
        {SettingKey::Serverport, 65535, 65535},
        {SettingKey::Serverport, 1, 1},
        {SettingKey::Timeout, -5, 120},
        {SettingKey::Timeout, 10000, 120},
        {SettingKey::Timeout, 0, 0},
        {SettingKey::MaxUsers, -1, 0},
        {SettingKey::MaxUsers, 0, 0},
        {SettingKey::MinPassivePort, -7, -7},
        {SettingKey::ProtocolExtensions, 1, 1},
        {SettingKey::ProtocolExtensions, 2, 0},
        {SettingKey::ProtocolExtensions, -1, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        SettingsStore store(dir.path());
        store.setNumber(c.key, c.value);
        EXPECT_EQ(store.getNumber(c.key), c.stored);
        // Reloading from disk shows that the corrected value, not the requested one, was written.
        SettingsStore reloaded(dir.path());
        EXPECT_EQ(reloaded.getNumber(c.key), c.stored);
        EXPECT_NE(settingsFile(dir).find(">" + std::to_string(c.stored) + "</Item>"),
                  std::string::npos);
    }
}

TEST(SettingsStore, NewItemsGoBeforeTheLastOneAndRewritesAreInPlace) {
    TempDir dir;
    SettingsStore store(dir.path());
    // The first item goes into the empty Settings element. B and C are each inserted before the
    // then-last item, Serverport, so the file ends up in the order B, C, A.
    store.setNumber(SettingKey::Serverport, 2121);                // A
    store.setText(SettingKey::ByeMessage, "See <you> & \"bye\""); // B
    store.setNumber(SettingKey::Timeout, 5);                      // C
    // <, > and & are escaped in element text, while double quotes stay as they are.
    const std::string expected =
        "<TarvikServer>\r\n<Settings>\r\n"
        "<Item name=\"Bye Message\" type=\"string\">See &lt;you&gt; &amp; \"bye\"</Item>\r\n"
        "<Item name=\"Timeout\" type=\"numeric\">5</Item>\r\n"
        "<Item name=\"Serverport\" type=\"numeric\">2121</Item>\r\n"
        "</Settings>\r\n</TarvikServer>\r\n";
    EXPECT_EQ(settingsFile(dir), expected);

    store.setNumber(SettingKey::Timeout, 7);
    std::string second = expected;
    // Changing an existing item replaces only its value, and nothing else in the file moves.
    second.replace(second.find(">5<"), 3, ">7<");
    EXPECT_EQ(settingsFile(dir), second);

    SettingsStore reloaded(dir.path());
    EXPECT_EQ(reloaded.getText(SettingKey::ByeMessage), "See <you> & \"bye\"");
    EXPECT_EQ(reloaded.getNumber(SettingKey::Serverport), 2121);
    EXPECT_EQ(settingsFile(dir), second); // loading rewrites each item with the same bytes
}

TEST(SettingsStore, EmptyValueMakesASelfClosingItemUntilSetAgain) {
    TempDir dir;
    SettingsStore store(dir.path());
    // An empty value set on an absent item creates a self-closing element.
    store.setText(SettingKey::FixedIp, "");
    EXPECT_NE(settingsFile(dir).find("<Item name=\"Fixed Ip\" type=\"string\"/>\r\n"),
              std::string::npos);
    store.setText(SettingKey::FixedIp, "10.0.0.1");
    store.setText(SettingKey::FixedIp, "");
    // Once the item has had content, clearing it keeps explicit start and end tags with nothing
    // between.
    EXPECT_NE(settingsFile(dir).find("<Item name=\"Fixed Ip\" type=\"string\"></Item>"),
              std::string::npos);
    SettingsStore reloaded(dir.path());
    EXPECT_EQ(reloaded.getText(SettingKey::FixedIp), "");
}

TEST(SettingsStore, LoadingCorrectsValuesAndKeepsUnknownItems) {
    TempDir dir;
    // The file carries a prolog, a comment, a non-numeric number, an unknown name, a value with a
    // leading space, an item typed differently from its key and a name differing only in case.
    writeFile(dir.file("TarvikServer.xml"),
              "<?xml version=\"1.0\"?>\r\n<!-- hand edited -->\r\n<TarvikServer>\r\n<Settings>\r\n"
              "<Item name=\"Serverport\" type=\"numeric\">abc</Item>\r\n"
              "<Item name=\"Colour Of Sky\" type=\"numeric\">12</Item>\r\n"
              "<Item name=\"Max Users\" type=\"numeric\"> 0x10</Item>\r\n"
              "<Item name=\"Timeout\" type=\"string\">30</Item>\r\n"
              "<Item name=\"serverport\" type=\"numeric\">99</Item>\r\n"
              "</Settings>\r\n</TarvikServer>\r\ntrailing text\r\n");
    SettingsStore store(dir.path());
    EXPECT_EQ(store.getNumber(SettingKey::Serverport), 21); // "abc" loads as 0, corrected
    EXPECT_EQ(store.getNumber(SettingKey::MaxUsers), 0);    // " 0x10" converts as 0
    EXPECT_EQ(store.getText(SettingKey::Timeout), "30");    // read with the type it had
    const std::string file = settingsFile(dir);
    // The corrected Serverport was written back while the lower-case item kept 99, so names are
    // matched case-sensitively and unknown items survive.
    EXPECT_NE(file.find("<Item name=\"Serverport\" type=\"numeric\">21</Item>"), std::string::npos);
    EXPECT_NE(file.find("<Item name=\"Colour Of Sky\" type=\"numeric\">12</Item>"),
              std::string::npos);
    EXPECT_NE(file.find("<Item name=\"serverport\" type=\"numeric\">99</Item>"), std::string::npos);
    // Content before and after the root element is written back unchanged.
    EXPECT_EQ(file.rfind("<?xml version=\"1.0\"?>\r\n<!-- hand edited -->\r\n", 0), 0u);
    EXPECT_NE(file.find("</TarvikServer>\r\ntrailing text\r\n"), std::string::npos);

    // A later setter rewrites the file and still keeps the unknown item.
    store.setNumber(SettingKey::LogType, 0);
    EXPECT_NE(settingsFile(dir).find("Colour Of Sky"), std::string::npos);
}

TEST(SettingsStore, DuplicateItemsLastWinsInMemoryWritesGoToTheFirst) {
    TempDir dir;
    writeFile(dir.file("TarvikServer.xml"),
              "<TarvikServer>\r\n<Settings>\r\n"
              "<Item name=\"Bye Message\" type=\"string\">one</Item>\r\n"
              "<Item name=\"Bye Message\" type=\"string\">two</Item>\r\n"
              "</Settings>\r\n</TarvikServer>\r\n");
    SettingsStore store(dir.path());
    // Items are applied in file order, so the second value wins in memory.
    EXPECT_EQ(store.getText(SettingKey::ByeMessage), "two");
    // Loading the second item rewrote the first.
    const std::string file = settingsFile(dir);
    EXPECT_NE(file.find(">two</Item>\r\n<Item name=\"Bye Message\" type=\"string\">two<"),
              std::string::npos);
}

TEST(SettingsStore, BrokenOrForeignFilesKeepTheirBytes) {
    struct Case {
        const char* what;
        std::string content;
        std::string expected;
        std::string error; // empty: the file is usable
    };
    // Only a root lacking Settings is repaired, by adding an empty Settings element; every other
    // file is left as it was.
    const Case cases[] = {
        {"not well-formed", "<TarvikServer><Settings>", "<TarvikServer><Settings>",
         "cannot be parsed (Element tag not found)"},
        {"another root", "<Other/>\r\n", "<Other/>\r\n",
         "is not a settings file of this server (its root element is not TarvikServer)"},
        {"root without Settings", "<TarvikServer></TarvikServer>",
         "<TarvikServer><Settings/>\r\n</TarvikServer>", ""},
        {"empty file", "", "", "cannot be parsed (the file is empty)"},
        {"binary junk", std::string("\x01\x02<\xff>", 5), std::string("\x01\x02<\xff>", 5),
         "cannot be parsed"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("TarvikServer.xml"), c.content);
        SettingsStore store(dir.path());
        EXPECT_EQ(settingsFile(dir), c.expected) << c.what;
        // Whatever the file holds, defaults are still served.
        EXPECT_EQ(store.getNumber(SettingKey::Serverport), 21) << c.what;
        if (c.error.empty()) {
            EXPECT_EQ(store.fileError(), "") << c.what;
        } else {
            // The message starts with the file path and a space. rfind at position 0 checks only a
            // prefix, so extra detail after it, as for the binary file, is allowed.
            EXPECT_EQ(store.fileError().rfind(store.filePath() + " " + c.error, 0), 0u)
                << c.what << ": " << store.fileError();
            // Nor does a setter write over it.
            store.setNumber(SettingKey::Security, 2);
            EXPECT_EQ(settingsFile(dir), c.expected) << c.what;
        }
    }
}

TEST(SettingsStore, UnreadableFileIsReportedAndLeftAlone) {
    TempDir dir;
    // A folder in place of the file makes reading fail.
    std::filesystem::create_directory(dir.file("TarvikServer.xml"));
    SettingsStore store(dir.path());
    EXPECT_EQ(store.fileError(), store.filePath() + " cannot be read (not a regular file)");
    store.setNumber(SettingKey::Serverport, 2121);
    // The setter changes memory only and leaves the folder in place.
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("TarvikServer.xml")));
}

TEST(SettingsStore, LoadingWritesTheFileOnceAndOnlyWhenSomethingWasCorrected) {
    // The clean file mixes known and unknown items, an empty string value and a non-numeric
    // unknown value; none of these counts as a correction.
    const std::string clean = "<TarvikServer>\r\n<Settings>\r\n"
                              "<Item name=\"Timeout\" type=\"numeric\">5</Item>\r\n"
                              "<Item name=\"Bye Message\" type=\"string\">See you</Item>\r\n"
                              "<Item name=\"Fixed Ip\" type=\"string\"></Item>\r\n"
                              "<Item name=\"Colour Of Sky\" type=\"numeric\">x</Item>\r\n"
                              "<Item name=\"Serverport\" type=\"numeric\">2121</Item>\r\n"
                              "</Settings>\r\n</TarvikServer>\r\n";
    std::string corrected = clean;
    // 070000 reads as 70000, which is out of range for Timeout and becomes 120. +2121 reads as
    // 2121 and is written back without the sign.
    corrected.replace(corrected.find(">5<"), 3, ">070000<"); // Timeout out of range
    corrected.replace(corrected.find(">2121<"), 6, ">+2121<");
    struct Case {
        const char* what;
        std::optional<std::string> content; // nothing: no file
        int writes;
        std::string after; // the file afterwards
    };
    const Case cases[] = {
        {"no file", std::nullopt, 1, kSkeleton},
        {"nothing to correct", clean, 0, clean},
        {"two corrections", corrected, 1,
         [&] {
             std::string text = clean;
             text.replace(text.find(">5<"), 3, ">120<");
             return text;
         }()},
        {"not parsable", "<TarvikServer>", 0, "<TarvikServer>"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.content) {
            writeFile(dir.file("TarvikServer.xml"), *c.content);
        }
        // The counter starts after the test wrote its own file, so only the store's writes are
        // counted.
        WriteCounter counter(dir.path(), "TarvikServer.xml");
        SettingsStore store(dir.path());
        EXPECT_EQ(counter.writes(), c.writes) << c.what;
        EXPECT_EQ(settingsFile(dir), c.after) << c.what;
    }
}

TEST(SettingsStore, SetterWithoutUsableFileChangesMemoryOnly) {
    TempDir dir;
    writeFile(dir.file("TarvikServer.xml"), "<Other/>\r\n");
    SettingsStore store(dir.path());
    // With a foreign file the new value lives only in memory.
    store.setNumber(SettingKey::Serverport, 2121);
    EXPECT_EQ(store.getNumber(SettingKey::Serverport), 2121);
    EXPECT_EQ(settingsFile(dir), "<Other/>\r\n");
}

TEST(SettingsStore, LogSwitchesFollowTheirKeys) {
    TempDir dir;
    SettingsStore store(dir.path());
    store.setNumber(SettingKey::FileLogClientMessage, 0);
    store.setNumber(SettingKey::ScreenLogErrorMessage, 0);
    // Each message kind reads its own file or screen switch, and both default to 1; a kind outside
    // the enumeration reads as 0.
    EXPECT_EQ(store.fileLogEnabled(MessageKind::Client), 0);
    EXPECT_EQ(store.fileLogEnabled(MessageKind::Server), 1);
    EXPECT_EQ(store.screenLogEnabled(MessageKind::Error), 0);
    EXPECT_EQ(store.screenLogEnabled(MessageKind::System), 1);
    EXPECT_EQ(store.fileLogEnabled(static_cast<MessageKind>(4)), 0);
    EXPECT_EQ(store.screenLogEnabled(static_cast<MessageKind>(-1)), 0);
}

TEST(SettingsStore, ReadersOnOtherThreadsSeeWholeValues) {
    TempDir dir;
    SettingsStore store(dir.path());
    // The two values differ in length, so a torn read shows up as a string equal to neither.
    const std::string a(200, 'a');
    const std::string b(300, 'b');
    store.setText(SettingKey::WelcomeMessage, a);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            const std::string v = store.getText(SettingKey::WelcomeMessage);
            if (v != a && v != b) {
                ++bad;
            }
            store.getNumber(SettingKey::Timeout);
        }
    });
    // Text and number writes interleave with the reader's calls, and every value the reader sees
    // must be one the writer stored whole.
    for (int i = 0; i < 50; ++i) {
        store.setText(SettingKey::WelcomeMessage, i % 2 ? a : b);
        store.setNumber(SettingKey::Timeout, i);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}
