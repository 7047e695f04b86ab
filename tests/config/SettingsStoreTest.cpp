#include "config/SettingsStore.h"

#include "tests/support/TempDir.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace tarvik;
using namespace tarvik::test;

namespace {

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
    EXPECT_STREQ(SettingsStore::keyName(SettingKey::ColorErrorMessage), "Color Error  Message");
    EXPECT_STREQ(SettingsStore::keyName(SettingKey::BackColorErrorMessage),
                 "Back Color Error  Message");
    EXPECT_STREQ(SettingsStore::keyName(SettingKey::UserLimitMessage), "User limit Message");
    EXPECT_STREQ(SettingsStore::keyName(SettingKey::Country), "Country");
    EXPECT_STREQ(SettingsStore::keyName(SettingKey::Serverport), "Serverport");
}

TEST(SettingsStore, SettersCorrectOutOfRangeValues) {
    struct Case {
        SettingKey key;
        std::int32_t value;
        std::int32_t stored;
    };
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
    };
    for (const Case& c : cases) {
        TempDir dir;
        SettingsStore store(dir.path());
        store.setNumber(c.key, c.value);
        EXPECT_EQ(store.getNumber(c.key), c.stored);
        SettingsStore reloaded(dir.path());
        EXPECT_EQ(reloaded.getNumber(c.key), c.stored);
        EXPECT_NE(settingsFile(dir).find(">" + std::to_string(c.stored) + "</Item>"),
                  std::string::npos);
    }
}

TEST(SettingsStore, NewItemsGoBeforeTheLastOneAndRewritesAreInPlace) {
    TempDir dir;
    SettingsStore store(dir.path());
    store.setNumber(SettingKey::Serverport, 2121);                // A
    store.setText(SettingKey::ByeMessage, "See <you> & \"bye\""); // B
    store.setNumber(SettingKey::Timeout, 5);                      // C
    const std::string expected =
        "<TarvikServer>\r\n<Settings>\r\n"
        "<Item name=\"Bye Message\" type=\"string\">See &lt;you&gt; &amp; \"bye\"</Item>\r\n"
        "<Item name=\"Timeout\" type=\"numeric\">5</Item>\r\n"
        "<Item name=\"Serverport\" type=\"numeric\">2121</Item>\r\n"
        "</Settings>\r\n</TarvikServer>\r\n";
    EXPECT_EQ(settingsFile(dir), expected);

    store.setNumber(SettingKey::Timeout, 7);
    std::string second = expected;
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
    store.setText(SettingKey::FixedIp, "");
    EXPECT_NE(settingsFile(dir).find("<Item name=\"Fixed Ip\" type=\"string\"/>\r\n"),
              std::string::npos);
    store.setText(SettingKey::FixedIp, "10.0.0.1");
    store.setText(SettingKey::FixedIp, "");
    EXPECT_NE(settingsFile(dir).find("<Item name=\"Fixed Ip\" type=\"string\"></Item>"),
              std::string::npos);
    SettingsStore reloaded(dir.path());
    EXPECT_EQ(reloaded.getText(SettingKey::FixedIp), "");
}

TEST(SettingsStore, LoadingCorrectsValuesAndKeepsUnknownItems) {
    TempDir dir;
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
    EXPECT_NE(file.find("<Item name=\"Serverport\" type=\"numeric\">21</Item>"), std::string::npos);
    EXPECT_NE(file.find("<Item name=\"Colour Of Sky\" type=\"numeric\">12</Item>"),
              std::string::npos);
    EXPECT_NE(file.find("<Item name=\"serverport\" type=\"numeric\">99</Item>"), std::string::npos);
    EXPECT_EQ(file.rfind("<?xml version=\"1.0\"?>\r\n<!-- hand edited -->\r\n", 0), 0u);
    EXPECT_NE(file.find("</TarvikServer>\r\ntrailing text\r\n"), std::string::npos);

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
    };
    const Case cases[] = {
        {"not well-formed", "<TarvikServer><Settings>", "<TarvikServer><Settings>" + kSkeleton},
        {"another root", "<Other/>\r\n", "<Other/>\r\n"},
        {"root without Settings", "<TarvikServer></TarvikServer>",
         "<TarvikServer><Settings/>\r\n</TarvikServer>"},
        {"empty file", "", kSkeleton},
        {"binary junk", std::string("\x01\x02<\xff>", 5),
         std::string("\x01\x02<\xff>", 5) + kSkeleton},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("TarvikServer.xml"), c.content);
        SettingsStore store(dir.path());
        EXPECT_EQ(settingsFile(dir), c.expected) << c.what;
        EXPECT_EQ(store.getNumber(SettingKey::Serverport), 21) << c.what;
    }
}

TEST(SettingsStore, SetterWithoutUsableFileChangesMemoryOnly) {
    TempDir dir;
    writeFile(dir.file("TarvikServer.xml"), "<Other/>\r\n");
    SettingsStore store(dir.path());
    store.setNumber(SettingKey::Serverport, 2121);
    EXPECT_EQ(store.getNumber(SettingKey::Serverport), 2121);
    EXPECT_EQ(settingsFile(dir), "<Other/>\r\n");
}

TEST(SettingsStore, LogSwitchesFollowTheirKeys) {
    TempDir dir;
    SettingsStore store(dir.path());
    store.setNumber(SettingKey::FileLogClientMessage, 0);
    store.setNumber(SettingKey::ScreenLogErrorMessage, 0);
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
    for (int i = 0; i < 50; ++i) {
        store.setText(SettingKey::WelcomeMessage, i % 2 ? a : b);
        store.setNumber(SettingKey::Timeout, i);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}
