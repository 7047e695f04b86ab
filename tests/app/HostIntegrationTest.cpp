// How the server fits into the host: the console's XDG autostart entry and the daemon's systemd
// unit (only ever under temporary folders), and the single running daemon per program folder.

#include "app/HostIntegration.h"

#include "config/SettingsStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonFixture.h"
#include "tests/support/FtpTestClient.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

// Sets (or unsets) an environment variable for the scope; children inherit it.
class ScopedEnv {
public:
    // The old value is saved before anything changes, so the destructor can put it back. A nullopt
    // value unsets the variable instead of setting it to empty.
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
    // This puts back the value saved by the constructor, or unsets the variable if it was unset
    // before, so each scope leaves the environment as it found it.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Copying is deleted, so two objects can never restore the same variable twice.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the caller's pointer is kept, not a copy of the name. Every use here passes a string
    // literal, which lives for the whole program.
    const char* name_;
    std::optional<std::string> old_;
};

// A temporary HOME and XDG_CONFIG_HOME, so that nothing reaches the real autostart folder.
struct TemporaryConfigHome {
    // dir is declared first, so its path exists when home and config are set up. Members are
    // destroyed in reverse order, so both variables are restored before the folder goes.
    TempDir dir;
    ScopedEnv home{"HOME", dir.path() + "home"};
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path() + "config"};
    // This is the path that autostartEntryPath() must produce under this config home.
    std::string entry() const { return dir.path() + "config/autostart/tarvik-server.desktop"; }
};

// Returns the value of the first Exec= key that starts a line after the first line, up to the next
// newline, or an empty string if there is none. Example: in "[Desktop Entry]\nExec=a b\n", start
// is 15 and end is 24, so substr(21, 3) gives "a b". With no newline after the value, end is npos
// and substr takes the rest of the text.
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
    // HOME stays set for all cases. Each round sets XDG_CONFIG_HOME for its own scope and restores
    // it at the end of the round.
    ScopedEnv homeEnv("HOME", home);
    struct Case {
        std::optional<std::string> configHome;
        std::string expected;
    };
    // An absolute config home is used with or without a trailing slash. An unset, empty or
    // relative one falls back to $HOME/.config, as the XDG base directory rules say.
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
    // Paths without spaces stay unquoted and a space forces quotes. A '%' is doubled because a
    // lone '%' starts a field code in a desktop entry, so "/srv/100%/" becomes "/srv/100%%/".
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
        // Besides Exec, the entry must open with its group header and declare Type=Application.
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
    // A second enable replaces the entry instead of adding to it; its text must equal
    // autostartEntryText exactly.
    EXPECT_TRUE(writeAutostartEntry(true, path, "/usr/bin/tarvik-server", "/srv/ftp/"));
    EXPECT_EQ(readFile(path), autostartEntryText("/usr/bin/tarvik-server", "/srv/ftp/"));
    // Counting the autostart folder's entries shows that no second file, such as a temporary copy,
    // was left behind.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(config.dir.path() + "config/autostart"),
                      std::filesystem::directory_iterator()),
        1);

    EXPECT_TRUE(writeAutostartEntry(false, path, "/usr/bin/tarvik-server", "/srv/ftp/"));
    EXPECT_FALSE(fileExists(path));

    // A configuration "folder" that is a file: nothing can be written, nothing throws.
    writeFile(config.dir.path() + "blocked", "");
    const std::string blocked = config.dir.path() + "blocked/autostart/tarvik-server.desktop";
    // A path under a regular file and an empty path must both come back as false, with no
    // exception.
    EXPECT_FALSE(writeAutostartEntry(true, blocked, "/usr/bin/tarvik-server", "/srv/ftp/"));
    EXPECT_FALSE(writeAutostartEntry(true, "", "/usr/bin/tarvik-server", "/srv/ftp/"));
}

TEST(SystemdUnit, NameEscapesTheProgramFolderAsSystemdEscapesPaths) {
    // Doubled and trailing slashes are dropped and the rest become '-'. A space becomes \x20, a
    // '-' becomes \x2d, and a '.' opening a component becomes \x2e. Other '.', '_' and ':' stay as
    // they are. The root folder escapes to '-', which gives the double dash.
    const std::pair<std::string, std::string> cases[] = {
        {"/srv/ftp/", "tarvik-serverd-srv-ftp.service"},
        {"/srv//ftp", "tarvik-serverd-srv-ftp.service"},
        {"/srv/ftp home/", "tarvik-serverd-srv-ftp\\x20home.service"},
        {"/home/a-b/.ftp/", "tarvik-serverd-home-a\\x2db-\\x2eftp.service"},
        {"/opt/v1.2_x:y/", "tarvik-serverd-opt-v1.2_x:y.service"},
        {"/", "tarvik-serverd--.service"},
    };
    for (const auto& [folder, name] : cases) {
        EXPECT_EQ(systemdUnitName(folder), name) << folder;
    }
}

TEST(SystemdUnit, RunsTheDaemonWithTheStartWordAsTheFolderOwner) {
    struct Case {
        std::string executable;
        std::string folder;
        std::string execStart;
    };
    // Unlike the desktop entry, ExecStart always quotes both paths. '%' is doubled and '$' becomes
    // '$$' so systemd expands no specifier or variable, while '"' and '\' are backslash-escaped.
    // An empty user name writes no User= line, so the unit runs as root.
    const std::vector<Case> cases = {
        {"/usr/bin/tarvik-serverd", "/srv/ftp/",
         R"("/usr/bin/tarvik-serverd" --home "/srv/ftp/" startup)"},
        {"/opt/my apps/tarvik-serverd", "/srv/100%/$HOME/",
         R"("/opt/my apps/tarvik-serverd" --home "/srv/100%%/$$HOME/" startup)"},
        {"/usr/bin/tarvik-serverd", "/srv/a\"b\\c/",
         R"("/usr/bin/tarvik-serverd" --home "/srv/a\"b\\c/" startup)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string text = systemdUnitText(c.executable, c.folder, "");
        EXPECT_NE(text.find("\nExecStart=" + c.execStart + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\n[Install]\nWantedBy=multi-user.target\n"), std::string::npos);
        // 2, 3 and 5 are the statuses the daemon tests show for a bad command line, a folder
        // already served, and an unusable settings file. Listing them here keeps systemd from
        // restarting the unit after those exits.
        EXPECT_NE(text.find("\nRestartPreventExitStatus=2 3 5\n"), std::string::npos);
        EXPECT_EQ(text.find("\nUser="), std::string::npos) << text;
    }
    // The Description line doubles '%' in the same way ExecStart does.
    EXPECT_NE(systemdUnitText("/usr/bin/tarvik-serverd", "/srv/100%/", "")
                  .find("\nDescription=Tarvik Server (program folder /srv/100%%/)\n"),
              std::string::npos);
    // Naming a user adds User= and the ambient right to bind ports below 1024.
    const std::string asUser = systemdUnitText("/usr/bin/tarvik-serverd", "/srv/ftp/", "ftpadmin");
    EXPECT_NE(asUser.find("\nUser=ftpadmin\n"), std::string::npos) << asUser;
    EXPECT_NE(asUser.find("\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n"), std::string::npos);
}

namespace {

// The "Key=value" lines of a unit's text, by key (the last one wins, as in systemd).
std::map<std::string, std::string> unitSettings(const std::string& text) {
    // Comment lines, section headers and lines without '=' are skipped. The key is everything
    // before the first '=', so "Environment=A=B" maps Environment to "A=B". Keys are not trimmed,
    // so "Key = value" would keep its spaces.
    std::map<std::string, std::string> settings;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t equals = line.find('=');
        if (!line.empty() && line[0] != '#' && line[0] != '[' && equals != std::string::npos) {
            settings[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return settings;
}

} // namespace

TEST(SystemdUnit, IsHardenedAndKeepsOnlyTheLowPortRightForAUser) {
    struct Case {
        std::string folder;
        std::string user;
        bool privateTmp;
    };
    // PrivateTmp=yes is expected unless the folder lies under /tmp/ or /var/tmp/. The /tmpfiles/
    // case shows that the match is on a whole path component, not on a text prefix.
    const std::vector<Case> cases = {
        {"/srv/ftp/", "ftpadmin", true},      {"/srv/ftp/", "", true},
        {"/home/anna/tarvik/", "anna", true}, {"/tmp/tarvik/", "anna", false},
        {"/var/tmp/tarvik/", "", false},      {"/tmpfiles/tarvik/", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " as " + (c.user.empty() ? "root" : c.user));
        const auto settings =
            unitSettings(systemdUnitText("/usr/bin/tarvik-serverd", c.folder, c.user));
        for (const char* key : {"NoNewPrivileges", "RestrictSUIDSGID", "ProtectKernelTunables",
                                "ProtectKernelModules", "ProtectControlGroups", "LockPersonality",
                                "RestrictRealtime", "RestrictNamespaces"}) {
            // A missing key is compared as "" against "yes", so absence fails with the key's name.
            EXPECT_EQ(settings.count(key) ? settings.at(key) : "", "yes") << key;
        }
        // The served folders may be anywhere: only the system's own folders are read-only.
        EXPECT_EQ(settings.at("ProtectSystem"), "full");
        EXPECT_EQ(settings.count("ProtectHome"), 0u);
        EXPECT_EQ(settings.count("PrivateTmp") ? settings.at("PrivateTmp") : "",
                  c.privateTmp ? "yes" : "");
        EXPECT_EQ(settings.at("LimitNOFILE"), "65536");
        if (c.user.empty()) {
            // Root keeps its rights: the administrator chose it by owning the folder as root.
            EXPECT_EQ(settings.count("CapabilityBoundingSet"), 0u);
        } else {
            EXPECT_EQ(settings.at("CapabilityBoundingSet"), "CAP_NET_BIND_SERVICE");
            EXPECT_EQ(settings.at("AmbientCapabilities"), "CAP_NET_BIND_SERVICE");
        }
    }
}

// The packaged unit is read from the source tree. Every key the generated unit writes for a
// non-root user must have the same value there, except the four skipped below.
TEST(SystemdUnit, AgreesWithThePackagedUnitWhereBothApply) {
    const auto packaged = unitSettings(
        readFile(std::string(TARVIK_SOURCE_DIR) + "/packaging/tarvik-serverd.service"));
    ASSERT_FALSE(packaged.empty());
    const auto written =
        unitSettings(systemdUnitText("/usr/bin/tarvik-serverd", "/srv/ftp/", "ftpadmin"));
    for (const auto& [key, value] : written) {
        // Where each runs and as whom differ by design, and so does how much of the file
        // system it may write (the packaged unit is given its served folders by a drop-in).
        if (key == "Description" || key == "ExecStart" || key == "User" || key == "ProtectSystem") {
            continue;
        }
        // "(missing)" makes a failure readable when the packaged unit lacks a key.
        EXPECT_EQ(packaged.count(key) ? packaged.at(key) : "(missing)", value) << key;
    }
    // The packaged unit runs as its own user, with the system read-only but for its folder.
    EXPECT_EQ(packaged.at("User"), "tarvik-server");
    EXPECT_EQ(packaged.at("DynamicUser"), "yes");
    EXPECT_EQ(packaged.at("ProtectSystem"), "strict");
    EXPECT_EQ(packaged.at("ProtectHome"), "read-only");
    EXPECT_EQ(packaged.at("StateDirectory"), "tarvik-server");
    EXPECT_NE(packaged.at("ExecStart").find("--home /var/lib/tarvik-server startup"),
              std::string::npos);
}

namespace {

// A temporary unit folder and systemd probe folder, so that nothing reaches the real system.
struct TemporarySystemd {
    TempDir dir;
    // The daemon reads these two variables. The run folder's existence is what it takes as systemd
    // running, as its own message "there is no …run/" shows.
    ScopedEnv units{"TARVIK_SYSTEMD_UNIT_DIR", dir.path() + "units"};
    ScopedEnv probe{"TARVIK_SYSTEMD_RUN_DIR", dir.path() + "run"};

    // The ScopedEnv members are set up before this body runs. With running false, the run folder
    // is never created, and the daemon sees no systemd.
    explicit TemporarySystemd(bool running) {
        std::filesystem::create_directories(dir.path() + "units");
        if (running) {
            std::filesystem::create_directories(dir.path() + "run");
        }
    }
    std::string unit(const std::string& programFolder) const {
        return dir.path() + "units/" + systemdUnitName(programFolder);
    }
    // The enable link goes under multi-user.target.wants, matching the unit's WantedBy line.
    std::string link(const std::string& programFolder) const {
        return dir.path() + "units/multi-user.target.wants/" + systemdUnitName(programFolder);
    }
};

// Returns the exit status, which is empty if the daemon did not exit within 10 s, together with
// everything it printed.
std::pair<std::optional<int>, std::string> runDaemon(const std::string& home,
                                                     const std::vector<std::string>& words) {
    std::vector<std::string> args = {"--home", home};
    args.insert(args.end(), words.begin(), words.end());
    ChildProcess daemon(TARVIK_DAEMON_PATH, args);
    const auto status = daemon.waitForExit(10s);
    return {status, daemon.output()};
}

std::int32_t autoRunSetting(const std::string& home) {
    // Reads the AutoRun value from the folder's settings. The tests expect -1 when no autorun
    // command has stored one.
    return SettingsStore(home).getNumber(SettingKey::AutoRun);
}

} // namespace

TEST(AutoRunCommand, DaemonInstallsOrRemovesItsSystemdUnitAndStoresTheSetting) {
    TemporaryConfigHome config;
    TemporarySystemd systemd(true);
    TempDir home;
    const std::string unit = systemd.unit(home.path());
    const std::string link = systemd.link(home.path());

    for (int round = 0; round < 2; ++round) { // installing twice leaves one unit and one link
        auto [status, output] = runDaemon(home.path(), {"autorun", "on"});
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("Installed and enabled " + unit), std::string::npos) << output;
    }
    EXPECT_EQ(autoRunSetting(home.path()), 1);
    ASSERT_TRUE(fileExists(unit));
    // The unit must point at this very daemon binary and at the test's folder, both quoted.
    EXPECT_NE(readFile(unit).find("\nExecStart=\"" + std::string(TARVIK_DAEMON_PATH) +
                                  "\" --home \"" + home.path() + "\" startup\n"),
              std::string::npos)
        << readFile(unit);
    // The enable link must be a symlink to the unit's full path.
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), unit);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(systemd.dir.path() + "units"),
                            std::filesystem::directory_iterator()),
              2); // the unit and the wants folder
    // The console's autostart entry is not the daemon's business.
    EXPECT_FALSE(fileExists(config.entry()));

    auto [status, output] = runDaemon(home.path(), {"autorun", "off"});
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Removed " + unit), std::string::npos) << output;
    EXPECT_EQ(autoRunSetting(home.path()), 0);
    EXPECT_FALSE(fileExists(unit));
    EXPECT_FALSE(std::filesystem::is_symlink(link));

    std::tie(status, output) = runDaemon(home.path(), {"autorun", "off"});
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("No systemd unit was installed for this folder"), std::string::npos)
        << output;

    // Each wrong argument list must exit with 2 and leave both the setting and the unit unchanged.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"autorun"}, {"autorun", "maybe"}, {"autorun", "on", "off"}}) {
        std::tie(status, output) = runDaemon(home.path(), bad);
        EXPECT_EQ(status, 2) << output;
    }
    EXPECT_EQ(autoRunSetting(home.path()), 0);
    EXPECT_FALSE(fileExists(unit));

    // A unit folder that cannot be changed is refused before anything changes.
    writeFile(systemd.dir.path() + "blocked", "");
    ScopedEnv blocked("TARVIK_SYSTEMD_UNIT_DIR", systemd.dir.path() + "blocked");
    std::tie(status, output) = runDaemon(home.path(), {"autorun", "on"});
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("cannot change the systemd units in " + systemd.dir.path() +
                          "blocked/: Not a directory (installing a unit needs root); nothing "
                          "was changed"),
              std::string::npos)
        << output;
    EXPECT_EQ(autoRunSetting(home.path()), 0);
}

TEST(AutoRunCommand, WithoutSystemdOnIsRefusedAndOffStillRemovesAUnit) {
    TemporaryConfigHome config;
    TemporarySystemd systemd(false);
    TempDir home;
    const std::string unit = systemd.unit(home.path());

    auto [status, output] = runDaemon(home.path(), {"autorun", "on"});
    EXPECT_EQ(status, 1) << output;
    // Without the run folder, "on" fails with 1. The message must still show the command line for
    // starting by hand, and AutoRun stays unset at -1.
    EXPECT_NE(output.find("systemd is not running on this machine (there is no " +
                          systemd.dir.path() +
                          "run/), so no unit was installed and nothing "
                          "was changed."),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(" --home " + home.path() + " startup"), std::string::npos) << output;
    EXPECT_FALSE(fileExists(unit));
    EXPECT_FALSE(fileExists(config.entry()));
    EXPECT_EQ(autoRunSetting(home.path()), -1);

    // A unit left from a time with systemd goes with "off".
    writeFile(unit, "[Unit]\n");
    std::tie(status, output) = runDaemon(home.path(), {"autorun", "off"});
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Removed " + unit), std::string::npos) << output;
    EXPECT_NE(output.find("systemd is not running on this machine"), std::string::npos) << output;
    EXPECT_FALSE(fileExists(unit));
    EXPECT_EQ(autoRunSetting(home.path()), 0);
}

TEST(SingleInstance, SecondDaemonOnTheSameFolderExitsAtOnceWhenMultiInstanceIsZero) {
    DaemonFixture first(TARVIK_DAEMON_PATH, {{"MultiInstance", SettingItem::number(0)}});
    ASSERT_TRUE(first.start());
    const std::string settingsBefore = readFile(first.home() + "TarvikServer.xml");

    ChildProcess second(TARVIK_DAEMON_PATH, {"--home", first.home(), "startup"});
    // With MultiInstance 0 the second daemon must exit with 3 within 5 s, without starting and
    // without changing the settings file.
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
    // A new start after the stop must succeed, so ending the first daemon frees the folder.
    ASSERT_TRUE(first.start());
    EXPECT_EQ(first.stop(), 0);
}

TEST(SingleInstance, TwoDaemonsRunOnOneFolderWhenMultiInstanceIsOne) {
    DaemonFixture first(TARVIK_DAEMON_PATH, {{"MultiInstance", SettingItem::number(1)}});
    ASSERT_TRUE(first.start());
    // The second reads the same folder's settings, with a port of its own.
    const std::uint16_t secondPort = freeLoopbackPort();
    // The settings file is rewritten after the first daemon has bound its port. Only the second
    // daemon reads the new port, and both must greet clients.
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
