// How the server fits into the host: the XDG autostart entry (only ever under a temporary
// configuration folder) and the single running daemon per program folder.

#include "app/HostIntegration.h"

#include "config/SettingsStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonFixture.h"
#include "tests/support/FtpTestClient.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

// Sets (or unsets) an environment variable for the scope; children inherit it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A temporary HOME and XDG_CONFIG_HOME, so that nothing reaches the real autostart folder.
struct TemporaryConfigHome {
    TempDir dir;
    ScopedEnv home{"HOME", dir.path() + "home"};
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path() + "config"};
    std::string entry() const { return dir.path() + "config/autostart/tarvik-server.desktop"; }
};

std::string execLine(const std::string& entryText) {
    const std::size_t start = entryText.find("\nExec=");
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t end = entryText.find('\n', start + 1);
    return entryText.substr(start + 6, end - start - 6);
}

} // namespace

TEST(AutoRunEntry, PathFollowsTheConfigHomeOrFallsBackToHome) {
    TempDir dir;
    const std::string home = dir.path() + "home";
    ScopedEnv homeEnv("HOME", home);
    struct Case {
        std::optional<std::string> configHome;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {dir.path() + "cfg", dir.path() + "cfg/autostart/tarvik-server.desktop"},
        {dir.path() + "cfg/", dir.path() + "cfg/autostart/tarvik-server.desktop"},
        {std::nullopt, home + "/.config/autostart/tarvik-server.desktop"},
        {"", home + "/.config/autostart/tarvik-server.desktop"},
        {"relative/cfg", home + "/.config/autostart/tarvik-server.desktop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configHome.value_or("(unset)"));
        ScopedEnv config("XDG_CONFIG_HOME", c.configHome);
        EXPECT_EQ(autostartEntryPath(), c.expected);
    }
}

TEST(AutoRunEntry, ExecStartsTheServerWithTheStartWordQuotedAsRequired) {
    struct Case {
        std::string executable;
        std::string folder;
        std::string exec;
    };
    const std::vector<Case> cases = {
        {"/usr/bin/tarvik-server", "/srv/ftp/", "/usr/bin/tarvik-server --home /srv/ftp/ startup"},
        {"/opt/my apps/tarvik-server", "/srv/ftp home/",
         R"("/opt/my apps/tarvik-server" --home "/srv/ftp home/" startup)"},
        {"/usr/bin/tarvik-server", "/srv/100%/",
         "/usr/bin/tarvik-server --home /srv/100%%/ startup"},
        // '$', '"' and '\' escaped with a backslash inside the quotes, and every backslash
        // then doubled as the entry's string escape requires.
        {"/usr/bin/tarvik-server", "/srv/$x\"y\\z/",
         R"(/usr/bin/tarvik-server --home "/srv/\\$x\\"y\\\\z/" startup)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string text = autostartEntryText(c.executable, c.folder);
        EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
        EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
        EXPECT_EQ(execLine(text), c.exec);
    }
}

TEST(AutoRunEntry, WrittenAndRemovedAndFailuresReportedAsFalse) {
    TemporaryConfigHome config;
    const std::string path = autostartEntryPath();
    ASSERT_EQ(path, config.entry());

    // Removing an entry that is not there changes nothing.
    EXPECT_TRUE(writeAutostartEntry(false, path, "/usr/bin/tarvik-server", "/srv/ftp/"));
    EXPECT_FALSE(fileExists(path));

    // The autostart folder is created as needed; enabling twice leaves one entry.
    EXPECT_TRUE(writeAutostartEntry(true, path, "/usr/bin/tarvik-server", "/srv/ftp/"));
    EXPECT_TRUE(writeAutostartEntry(true, path, "/usr/bin/tarvik-server", "/srv/ftp/"));
    EXPECT_EQ(readFile(path), autostartEntryText("/usr/bin/tarvik-server", "/srv/ftp/"));
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(config.dir.path() + "config/autostart"),
                      std::filesystem::directory_iterator()),
        1);

    EXPECT_TRUE(writeAutostartEntry(false, path, "/usr/bin/tarvik-server", "/srv/ftp/"));
    EXPECT_FALSE(fileExists(path));

    // A configuration "folder" that is a file: nothing can be written, nothing throws.
    writeFile(config.dir.path() + "blocked", "");
    const std::string blocked = config.dir.path() + "blocked/autostart/tarvik-server.desktop";
    EXPECT_FALSE(writeAutostartEntry(true, blocked, "/usr/bin/tarvik-server", "/srv/ftp/"));
    EXPECT_FALSE(writeAutostartEntry(true, "", "/usr/bin/tarvik-server", "/srv/ftp/"));
}

TEST(AutoRunCommand, DaemonStoresTheSettingAndInstallsOrRemovesTheEntry) {
    TemporaryConfigHome config;
    TempDir home;
    const auto run = [&](const std::vector<std::string>& words) {
        std::vector<std::string> args = {"--home", home.path()};
        args.insert(args.end(), words.begin(), words.end());
        ChildProcess daemon(TARVIK_DAEMON_PATH, args);
        const auto status = daemon.waitForExit(10s);
        return std::make_pair(status, daemon.output());
    };
    const auto autoRun = [&] { return SettingsStore(home.path()).getNumber(SettingKey::AutoRun); };

    auto [status, output] = run({"autorun", "on"});
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(autoRun(), 1);
    ASSERT_TRUE(fileExists(config.entry())) << output;
    EXPECT_EQ(execLine(readFile(config.entry())),
              std::string(TARVIK_DAEMON_PATH) + " --home " + home.path() + " startup");

    std::tie(status, output) = run({"autorun", "off"});
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(autoRun(), 0);
    EXPECT_FALSE(fileExists(config.entry()));

    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"autorun"}, {"autorun", "maybe"}, {"autorun", "on", "off"}}) {
        std::tie(status, output) = run(bad);
        EXPECT_EQ(status, 2) << output;
    }
    EXPECT_EQ(autoRun(), 0);

    // An entry that cannot be written is ignored: the setting keeps the new value.
    writeFile(config.dir.path() + "blocked", "");
    ScopedEnv blocked("XDG_CONFIG_HOME", config.dir.path() + "blocked");
    std::tie(status, output) = run({"autorun", "on"});
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(autoRun(), 1);
}

TEST(SingleInstance, SecondDaemonOnTheSameFolderExitsAtOnceWhenMultiInstanceIsZero) {
    DaemonFixture first(TARVIK_DAEMON_PATH, {{"MultiInstance", SettingItem::number(0)}});
    ASSERT_TRUE(first.start());
    const std::string settingsBefore = readFile(first.home() + "TarvikServer.xml");

    ChildProcess second(TARVIK_DAEMON_PATH, {"--home", first.home(), "startup"});
    EXPECT_EQ(second.waitForExit(5s), 3) << second.output();
    EXPECT_NE(second.output().find("Another Tarvik Server is running on this program folder."),
              std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("Tarvik Server started"), std::string::npos) << second.output();
    EXPECT_EQ(readFile(first.home() + "TarvikServer.xml"), settingsBefore);

    // The first one goes on serving.
    FtpTestClient client;
    ASSERT_TRUE(client.connect(first.port()));
    EXPECT_EQ(client.readReply().code, 220);
    client.close();

    // Once it has ended, the folder is free for the next one.
    EXPECT_EQ(first.stop(), 0);
    ASSERT_TRUE(first.start());
    EXPECT_EQ(first.stop(), 0);
}

TEST(SingleInstance, TwoDaemonsRunOnOneFolderWhenMultiInstanceIsOne) {
    DaemonFixture first(TARVIK_DAEMON_PATH, {{"MultiInstance", SettingItem::number(1)}});
    ASSERT_TRUE(first.start());
    // The second reads the same folder's settings, with a port of its own.
    const std::uint16_t secondPort = freeLoopbackPort();
    writeFile(first.home() + "TarvikServer.xml",
              settingsFileText(secondPort, {{"MultiInstance", SettingItem::number(1)}}));
    ChildProcess second(TARVIK_DAEMON_PATH, {"--home", first.home()});
    ASSERT_TRUE(second.waitForLine("FTP Server  On-line", 10s)) << second.output();

    for (const std::uint16_t port : {first.port(), secondPort}) {
        FtpTestClient client;
        ASSERT_TRUE(client.connect(port));
        EXPECT_EQ(client.readReply().code, 220);
    }
    second.signal(SIGTERM);
    EXPECT_EQ(second.waitForExit(10s), 0) << second.output();
    EXPECT_EQ(first.stop(), 0);
}
