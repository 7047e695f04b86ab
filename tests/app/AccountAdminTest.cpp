#include "accounts/IpAccessList.h"
#include "accounts/UserDatabase.h"
#include "config/SettingsStore.h"
#include "tests/app/AdminTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonFixture.h"
#include "tests/support/FtpTestClient.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

const char* const kServerRunning =
    "A server is running on this program folder; stop it before editing accounts (it would "
    "overwrite user.wfd when it exits).";

std::vector<CUser> loadAccounts(const std::string& home) {
    UserDatabase users(home + "Data/");
    EXPECT_TRUE(users.loadUsers());
    std::vector<CUser> accounts;
    users.copyAccounts(accounts);
    return accounts;
}

CDirectory entry(std::string diskPath, std::string virtualName, const std::string& letters,
                 bool home) {
    CDirectory d;
    d.diskPath = std::move(diskPath);
    d.virtualName = std::move(virtualName);
    const auto has = [&](char c) { return letters.find(c) != std::string::npos ? 1 : 0; };
    d.canRead = has('R');
    d.canWrite = has('W');
    d.canDelete = has('D');
    d.canAppend = has('A');
    d.canMakeDir = has('M');
    d.canList = has('L');
    d.canRemoveDir = has('K');
    d.canRenameDir = has('N');
    d.isHome = home ? 1 : 0;
    return d;
}

} // namespace

// One program folder, one command after the other: each step's exit status, what it prints,
// and what the users file (or the settings file) holds afterwards. A refused or malformed
// request must leave both files byte for byte as they were.
TEST(AccountAdmin, CommandsEditTheDataFilesOrRefuseWithoutTouchingThem) {
    TempDir dir;
    const std::string home = dir.path() + "home/";
    const std::string pub = dir.path() + "pub";
    const std::string up = dir.path() + "up";
    std::filesystem::create_directories(pub);
    std::filesystem::create_directories(up);
    writeFile(dir.file("notes.txt"), "not a folder");

    using Accounts = std::vector<CUser>;
    struct Step {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> output; // fragments the output contains
        std::function<void(const Accounts&)> check = nullptr;
    };
    const auto bobWith = [](std::vector<CDirectory> expected) {
        return [expected](const Accounts& accounts) {
            ASSERT_FALSE(accounts.empty());
            EXPECT_EQ(accounts[0].directories, expected);
        };
    };
    const Step steps[] = {
        {{"user", "add", "Bob", "secret"},
         0,
         {"Added account Bob."},
         [](const Accounts& accounts) {
             CUser expected; // a new account has every default
             expected.name = "Bob";
             expected.password = "secret";
             ASSERT_EQ(accounts.size(), 1u);
             EXPECT_EQ(accounts[0], expected);
         }},
        {{"user", "add", "BOB", "other"}, 1, {"Sorry, this user already exists!"}},
        {{"user", "add", "anonymous", ""},
         0,
         {},
         [](const Accounts& accounts) {
             ASSERT_EQ(accounts.size(), 2u);
             EXPECT_EQ(accounts[1].name, "anonymous");
             EXPECT_EQ(accounts[1].password, "");
         }},
        {{"user", "password", "bob", ""},
         0,
         {},
         [](const Accounts& accounts) { EXPECT_EQ(accounts[0].password, ""); }},
        {{"user", "password", "bob", "n3w pass"},
         0,
         {},
         [](const Accounts& accounts) { EXPECT_EQ(accounts[0].password, "n3w pass"); }},
        {{"user", "disable", "BOB"},
         0,
         {},
         [](const Accounts& accounts) { EXPECT_EQ(accounts[0].disabled, 1); }},
        {{"user", "enable", "bob"},
         0,
         {},
         [](const Accounts& accounts) { EXPECT_EQ(accounts[0].disabled, 0); }},
        {{"user", "remove", "nobody"}, 1, {"no such account: nobody"}},
        {{"user", "enable", "nobody"}, 1, {"no such account: nobody"}},
        {{"user", "dir", "nobody", pub}, 1, {"no such account: nobody"}},
        {{"user", "dir", "bob", pub, "--perms", "RLX"}, 1, {"unknown permission letter 'X'"}},
        {{"user", "dir", "bob", dir.path() + "missing"},
         1,
         {"no such folder: " + dir.path() + "missing"}},
        {{"user", "dir", "bob", dir.file("notes.txt")}, 1, {"not a folder"}},
        {{"user", "dir", "bob", pub, "--virtual", "a/b"}, 1, {"virtual name"}},
        // The first entry of an account becomes home; letters in any case, "-" ignored.
        {{"user", "dir", "bob", pub + "/", "--perms", "r-l"},
         0,
         {"R----L--"},
         bobWith({entry(pub, "", "RL", true)})},
        // All eight letters by default; the path is normalised; home stays where it was.
        {{"user", "dir", "bob", pub + "/../up", "--virtual", "Up"},
         0,
         {},
         bobWith({entry(pub, "", "RL", true), entry(up, "Up", "RWDAMLKN", false)})},
        // --home moves the mark to the new entry.
        {{"user", "dir", "bob", up, "--home", "--perms=wl"},
         0,
         {},
         bobWith({entry(pub, "", "RL", false), entry(up, "Up", "RWDAMLKN", false),
                  entry(up, "", "WL", true)})},
        {{"user", "list"},
         0,
         {"Bob\tenabled\tR----L-- " + pub + "\tRWDAMLKN " + up + " as Up\t-W---L-- " + up +
              " [home]\n",
          "anonymous\tenabled\t(no folders)\n"}},
        {{"user", "remove", "BOB"},
         0,
         {"Removed account Bob."},
         [](const Accounts& accounts) {
             ASSERT_EQ(accounts.size(), 1u);
             EXPECT_EQ(accounts[0].name, "anonymous");
         }},
        // An account's own mask lists: address masks compare ignoring case, file masks exactly.
        {{"user", "ipmask", "anonymous", "192.168.*", "allow"},
         0,
         {"Added allow 192.168.* to the IP masks of anonymous."},
         [](const Accounts& accounts) {
             EXPECT_EQ(accounts[0].ipMasks, (std::vector<MaskEntry>{{"192.168.*", 0}}));
         }},
        {{"user", "ipmask", "ANONYMOUS", "fe80::*", "refuse"}, 0, {}},
        {{"user", "ipmask", "anonymous", "FE80::*", "allow"},
         1,
         {"FE80::* is already in the IP masks of anonymous"}},
        {{"user", "filemask", "anonymous", "*.exe", "refuse"}, 0, {}},
        {{"user", "filemask", "anonymous", "*.EXE", "Allow"},
         0,
         {},
         [](const Accounts& accounts) {
             EXPECT_EQ(accounts[0].fileMasks, (std::vector<MaskEntry>{{"*.exe", 1}, {"*.EXE", 0}}));
         }},
        {{"user", "filemask", "anonymous", "(", "refuse"}, 1, {"\"(\" is not a valid mask"}},
        {{"user", "filemask", "nobody", "*.exe", "refuse"}, 1, {"no such account: nobody"}},
        {{"user", "list"},
         0,
         {"anonymous\tenabled\t(no folders)\tip allow 192.168.*\tip refuse fe80::*"
          "\tfile refuse *.exe\tfile allow *.EXE\n"}},
        {{"user", "ipmask-remove", "anonymous", "FE80::*"},
         0,
         {},
         [](const Accounts& accounts) {
             EXPECT_EQ(accounts[0].ipMasks, (std::vector<MaskEntry>{{"192.168.*", 0}}));
         }},
        {{"user", "filemask-remove", "anonymous", "*.Exe"},
         1,
         {"no mask *.Exe in the file masks of anonymous"}},
        // The global file masks (stored with the accounts) and the global IP access list.
        {{"filemask", "*.txt", "allow"}, 0, {"Added allow *.txt to the global file masks."}},
        {{"filemask", "*.bat", "refuse"}, 0, {}},
        {{"filemask", "*.txt", "refuse"}, 1, {"*.txt is already in the global file masks"}},
        {{"filemask-remove", "*.bat"}, 0, {"Removed *.bat from the global file masks."}},
        {{"filemask", "list"}, 0, {"allow\t*.txt\n"}},
        {{"ipmask", "10.0.0.*", "refuse"}, 0, {"Added refuse 10.0.0.* to the IP access list."}},
        {{"ipmask", "fe80::1", "refuse"}, 0, {}},
        {{"ipmask", "FE80::1", "allow"}, 1, {"FE80::1 is already in blocked list"}},
        {{"ipmask", "a{2,1}", "refuse"}, 1, {"is not a valid mask"}},
        {{"ipmask", "list"}, 0, {"refuse\t10.0.0.*\nrefuse\tfe80::1\n"}},
        {{"ipmask-remove", "FE80::1"}, 0, {"Removed FE80::1 from the IP access list."}},
        {{"ipmask-remove", "fe80::1"}, 1, {"no mask fe80::1 in the IP access list"}},
        // Settings: numbers must be whole numbers, texts are taken as they are, names exact.
        {{"setting", "Serverport", "2121"}, 0, {"Serverport = 2121"}},
        {{"setting", "Serverport", "21x"}, 1, {"takes a whole number"}},
        {{"setting", "Serverport", ""}, 1, {"takes a whole number"}},
        {{"setting", "Welcome Message", "Hello, <you> & all"}, 0, {}},
        {{"setting", "serverport", "21"}, 1, {"unknown setting \"serverport\""}},
        {{"setting", "No Such Key", "1"}, 1, {"unknown setting"}},
        // Malformed requests: status 2 and the usage text.
        {{"user"}, 2, {}},
        {{"user", "rename", "anonymous"}, 2, {}},
        {{"user", "add"}, 2, {}},
        {{"user", "password", "anonymous"}, 2, {}},
        {{"user", "dir", "anonymous"}, 2, {}},
        {{"user", "dir", "anonymous", pub, "--virtual"}, 2, {}},
        {{"user", "dir", "anonymous", pub, "--bogus"}, 2, {}},
        {{"setting", "Serverport"}, 2, {}},
        {{"user", "ipmask", "anonymous", "10.*"}, 2, {}},
        {{"user", "filemask", "anonymous", "*.exe", "deny"}, 2, {"neither allow nor refuse"}},
        {{"ipmask"}, 2, {}},
        {{"ipmask", "10.*"}, 2, {}},
        {{"filemask-remove"}, 2, {}},
    };

    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::PrintToString(step.args));
        const std::string usersBefore = readFile(home + "Data/user.wfd");
        const std::string settingsBefore = readFile(home + "TarvikServer.xml");
        const std::string ipMasksBefore = readFile(home + "Data/ipmask.wfd");
        const AdminRun run = runAdmin(home, step.args);
        EXPECT_EQ(run.status, step.status) << run.output;
        for (const std::string& fragment : step.output) {
            EXPECT_NE(run.output.find(fragment), std::string::npos) << run.output;
        }
        if (step.status == 2) {
            EXPECT_NE(run.output.find("user dir NAME DISKPATH"), std::string::npos) << run.output;
        }
        if (step.status != 0) {
            EXPECT_EQ(readFile(home + "Data/user.wfd"), usersBefore);
            EXPECT_EQ(readFile(home + "TarvikServer.xml"), settingsBefore);
            EXPECT_EQ(readFile(home + "Data/ipmask.wfd"), ipMasksBefore);
        }
        if (step.check) {
            step.check(loadAccounts(home));
        }
    }

    SettingsStore settings(home);
    EXPECT_EQ(settings.getNumber(SettingKey::Serverport), 2121);
    EXPECT_EQ(settings.getText(SettingKey::WelcomeMessage), "Hello, <you> & all");

    UserDatabase users(home + "Data/");
    ASSERT_TRUE(users.loadUsers());
    std::vector<MaskEntry> fileMasks;
    users.getFileMasks(fileMasks);
    EXPECT_EQ(fileMasks, (std::vector<MaskEntry>{{"*.txt", 0}}));
    IpAccessList ipAccess(home + "Data/");
    ASSERT_TRUE(ipAccess.loadIpMasks());
    std::vector<MaskEntry> ipMasks;
    ipAccess.copyIpMasks(ipMasks);
    EXPECT_EQ(ipMasks, (std::vector<MaskEntry>{{"10.0.0.*", 1}}));
}

// While a daemon runs, account and mask changes go to the files and the daemon reads them
// again at once; it keeps them when it saves its files at exit. Settings and tasks, read only
// at start, are still refused.
TEST(AccountAdmin, ChangesWhileADaemonRunsReachItAtOnce) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    const std::string home = daemon.home();
    ASSERT_EQ(runAdmin(home, {"user", "add", "bob", "pw"}).status, 0);
    ASSERT_TRUE(daemon.start());

    const auto login = [&](const std::string& name) {
        FtpTestClient client;
        if (!client.connect(daemon.port())) {
            return std::string("no connection");
        }
        const FtpReply greeting = client.readReply();
        return greeting.code != 220 ? greeting.last() : client.login(name, "pw").last();
    };
    const struct {
        std::vector<std::string> args;
        std::string bobLogin;   // what a login as bob gets afterwards
        std::string aliceLogin; // and one as alice
    } steps[] = {
        {{"user", "add", "alice", "pw"}, "230 Logged on", "230 Logged on"},
        {{"user", "disable", "bob"}, "530 Login or password incorrect.", "230 Logged on"},
        {{"user", "enable", "bob"}, "230 Logged on", "230 Logged on"},
        {{"ipmask", "127.*", "refuse"}, "421 ", "421 "},
        {{"ipmask-remove", "127.*"}, "230 Logged on", "230 Logged on"},
        {{"user", "ipmask", "bob", "127.*", "refuse"}, "530 Not logged in", "230 Logged on"},
        {{"filemask", "*.exe", "refuse"}, "", "230 Logged on"},
        {{"user", "remove", "bob"}, "530 Login or password incorrect.", "230 Logged on"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.args[0] + " " + step.args[1]);
        const AdminRun run = runAdmin(home, step.args);
        EXPECT_EQ(run.status, 0) << run.output;
        for (const auto& [name, expected] :
             {std::pair{"bob", step.bobLogin}, std::pair{"alice", step.aliceLogin}}) {
            if (!expected.empty()) {
                const std::string reply = login(name);
                EXPECT_EQ(reply.substr(0, expected.size()), expected) << name << ": " << reply;
            }
        }
    }

    const std::string settingsBefore = readFile(home + "TarvikServer.xml");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"setting", "Timeout", "5"},
          std::vector<std::string>{"task", "add", "Everyday", "3-0-0", "Online"}}) {
        const AdminRun run = runAdmin(home, args);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("A server is running on this program folder"), std::string::npos)
            << run.output;
    }
    EXPECT_EQ(readFile(home + "TarvikServer.xml"), settingsBefore);

    // Without an answer on the control channel, an account change is refused as before and
    // leaves the file alone.
    ASSERT_EQ(::unlink((daemon.dataDir() + ".control.sock").c_str()), 0);
    const std::string usersBefore = readFile(daemon.dataDir() + "user.wfd");
    const AdminRun unreachable = runAdmin(home, {"user", "add", "carol"});
    EXPECT_EQ(unreachable.status, 1) << unreachable.output;
    EXPECT_NE(unreachable.output.find(kServerRunning), std::string::npos) << unreachable.output;
    EXPECT_EQ(readFile(daemon.dataDir() + "user.wfd"), usersBefore);

    // The server's save at exit keeps what it was given.
    EXPECT_EQ(daemon.stop(), 0);
    const std::vector<CUser> accounts = loadAccounts(home);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].name, "alice");
    UserDatabase users(home + "Data/");
    ASSERT_TRUE(users.loadUsers());
    std::vector<MaskEntry> fileMasks;
    users.getFileMasks(fileMasks);
    EXPECT_EQ(fileMasks, (std::vector<MaskEntry>{{"*.exe", 1}}));
}
