#include "accounts/IpAccessList.h"
#include "accounts/UserDatabase.h"
#include "config/SettingsStore.h"
#include "tests/app/AdminTestSupport.h"
#include "tests/engine/TransferSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonFixture.h"
#include "tests/support/FtpTestClient.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
             EXPECT_EQ(accounts[0].ipMasks,
                       (std::vector<MaskEntry>{{"192.168.*", RefuseFlag::Allow}}));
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
             EXPECT_EQ(accounts[0].fileMasks,
                       (std::vector<MaskEntry>{{"*.exe", RefuseFlag::Refuse},
                                               {"*.EXE", RefuseFlag::Allow}}));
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
             EXPECT_EQ(accounts[0].ipMasks,
                       (std::vector<MaskEntry>{{"192.168.*", RefuseFlag::Allow}}));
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
    EXPECT_EQ(fileMasks, (std::vector<MaskEntry>{{"*.txt", RefuseFlag::Allow}}));
    IpAccessList ipAccess(home + "Data/");
    ASSERT_TRUE(ipAccess.loadIpMasks());
    std::vector<MaskEntry> ipMasks;
    ipAccess.copyIpMasks(ipMasks);
    EXPECT_EQ(ipMasks, (std::vector<MaskEntry>{{"10.0.0.*", RefuseFlag::Refuse}}));
}

// While a daemon runs, account and mask changes go to it and it makes them at once; it keeps
// them when it saves its files at exit. Tasks, read only at start, are still refused.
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

    const std::string tasksBefore = readFile(daemon.dataDir() + "task.wfd");
    const AdminRun task = runAdmin(home, {"task", "add", "Everyday", "3-0-0", "Online"});
    EXPECT_EQ(task.status, 1) << task.output;
    EXPECT_NE(task.output.find("A server is running on this program folder"), std::string::npos)
        << task.output;
    EXPECT_EQ(readFile(daemon.dataDir() + "task.wfd"), tasksBefore);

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
    EXPECT_EQ(fileMasks, (std::vector<MaskEntry>{{"*.exe", RefuseFlag::Refuse}}));
}

// A running daemon makes each change on its own memory: what its users changed meanwhile (ratio
// credit, quota use, a password changed with SITE PSWD) survives an edit of another account,
// at once and through the save at exit.
TEST(AccountAdmin, EditsOnARunningDaemonKeepCreditQuotaAndChangedPasswords) {
    TransferServer server;
    CUser& anna = server.account();
    anna.canChangePassword = 1;
    anna.ratioEnabled = 1;
    anna.ratioMode = 3; // bytes over all sessions: the credit is kept in the file
    anna.ratioDownloads = 1;
    anna.ratioUploads = 1;
    anna.quotaEnabled = 1;
    anna.quotaMax = 1u << 20;
    server.otherAccounts().push_back(makeAccount("bob", "pw"));
    ASSERT_TRUE(server.start());
    const std::string home = server.daemon().home();

    FtpTestClient client;
    ASSERT_TRUE(server.logIn(client));
    ASSERT_EQ(upload(client, "STOR one.bin", patternBytes(4096)).closing.last(), kTransferOk);
    ASSERT_EQ(client.command("SITE PSWD pw n3w").last(), "230 Password changed okay.");

    const AdminRun disable = runAdmin(home, {"user", "disable", "bob"});
    ASSERT_EQ(disable.status, 0) << disable.output;
    EXPECT_EQ(disable.output, "Disabled account bob.\n");
    EXPECT_TRUE(server.daemon().waitForLine("Administration: Disabled account bob."))
        << server.daemon().output();

    FtpTestClient bob;
    ASSERT_TRUE(greeted(bob, server.port()));
    EXPECT_EQ(bob.login("bob", "pw").last(), "530 Login or password incorrect.");
    // The second upload adds to what the first one earned and used.
    const TransferResult second = upload(client, "STOR two.bin", patternBytes(4096));
    ASSERT_EQ(second.closing.last(), kTransferOk);
    const std::vector<std::string>& lines = second.closing.lines;
    for (const char* line :
         {"226-Current credit 8 Kbytes", "226-Used disk quota 8 KBytes, available 1016 KBytes"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
            << line << " in " << second.closing.text();
    }

    FtpTestClient again;
    EXPECT_TRUE(server.logIn(again, "anna", "n3w"));

    EXPECT_EQ(server.daemon().stop(), 0);
    const std::vector<CUser> accounts = loadAccounts(home);
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].password, "n3w");
    EXPECT_EQ(accounts[0].byteCredit, 8192u);
    EXPECT_EQ(accounts[0].quotaUsed, 8192u);
    EXPECT_EQ(accounts[0].loginCount, 2);
    EXPECT_EQ(accounts[1].disabled, 1);
}

// Words travel to the running daemon as they were typed: names and passwords with blanks,
// quotes, backslashes and empty words; a relative folder path is made absolute by the command.
TEST(AccountAdmin, CommandWordsReachARunningDaemonUnchanged) {
    TempDir folder;
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    const std::string home = daemon.home();
    ASSERT_TRUE(daemon.start());

    const std::string name = "Ann \"the\" Lee";
    const std::string password = " a\\b \"c\"\t";
    const std::string relative =
        std::filesystem::relative(folderPath(folder), std::filesystem::current_path()).string();
    const struct {
        std::vector<std::string> args;
        std::string output;
    } steps[] = {
        {{"user", "add", name, ""}, "Added account " + name + ".\n"},
        {{"user", "password", name, password}, "Changed the password of " + name + ".\n"},
        {{"user", "dir", name, relative, "--perms", "rl", "--virtual", "pub lic"},
         "Added " + folderPath(folder) + " to " + name + " (R----L--, home).\n"},
        {{"user", "filemask", name, "a b*", "refuse"},
         "Added refuse a b* to the file masks of " + name + ".\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.args[1]);
        const AdminRun run = runAdmin(home, step.args);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output, step.output);
    }
    // Refusals of the server come back as the command's own refusal.
    const AdminRun duplicate = runAdmin(home, {"user", "add", "ANN \"THE\" LEE"});
    EXPECT_EQ(duplicate.status, 1) << duplicate.output;
    EXPECT_EQ(duplicate.output, "tarvik-serverd: Sorry, this user already exists!\n");

    EXPECT_EQ(daemon.stop(), 0);
    const std::vector<CUser> accounts = loadAccounts(home);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].name, name);
    EXPECT_EQ(accounts[0].password, password);
    EXPECT_EQ(accounts[0].directories,
              (std::vector<CDirectory>{entry(folderPath(folder), "pub lic", "RL", true)}));
    EXPECT_EQ(accounts[0].fileMasks, (std::vector<MaskEntry>{{"a b*", RefuseFlag::Refuse}}));
}

// The IP access list is edited in the daemon's memory, never read back from its file: a block
// the daemon could not even save survives a later mask edit, and blocks made while mask edits
// run are all kept.
TEST(AccountAdmin, IpMaskEditsOnARunningDaemonKeepItsBlocks) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    const std::string home = daemon.home();
    ASSERT_TRUE(daemon.start());
    const std::string maskFile = daemon.dataDir() + "ipmask.wfd";

    // A folder in the place of the file: the block lives in the daemon's memory only.
    std::filesystem::create_directory(maskFile);
    const AdminRun block = runAdmin(home, {"ctl", "block", "10.9.9.9"});
    ASSERT_EQ(block.status, 0) << block.output;
    std::filesystem::remove(maskFile);
    const AdminRun edit = runAdmin(home, {"ipmask", "192.168.*", "refuse"});
    ASSERT_EQ(edit.status, 0) << edit.output;
    EXPECT_EQ(edit.output, "Added refuse 192.168.* to the IP access list.\n");

    std::vector<std::string> expected{"refuse 10.9.9.9", "refuse 192.168.*"};
    for (int round = 0; round < 4; ++round) {
        const std::string address = "10.0.0." + std::to_string(round);
        const std::string mask = "172.16." + std::to_string(round) + ".*";
        ChildProcess blocker(TARVIK_DAEMON_PATH, {"--home", home, "ctl", "block", address});
        ChildProcess editor(TARVIK_DAEMON_PATH, {"--home", home, "ipmask", mask, "refuse"});
        EXPECT_EQ(blocker.waitForExit(20s), 0) << blocker.output();
        EXPECT_EQ(editor.waitForExit(20s), 0) << editor.output();
        expected.push_back("refuse " + address);
        expected.push_back("refuse " + mask);
    }
    std::sort(expected.begin(), expected.end());
    // The entries of the file as "allow|refuse MASK", sorted.
    const auto fileEntries = [&] {
        IpAccessList list(daemon.dataDir());
        EXPECT_TRUE(list.loadIpMasks());
        std::vector<MaskEntry> entries;
        list.copyIpMasks(entries);
        std::vector<std::string> texts;
        for (const MaskEntry& entry : entries) {
            texts.push_back((entry.refuses() ? "refuse " : "allow ") + entry.mask);
        }
        std::sort(texts.begin(), texts.end());
        return texts;
    };
    // Each change is saved at once, and the save at exit keeps them all.
    EXPECT_EQ(fileEntries(), expected);
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(fileEntries(), expected);
}

// A setting changed while the daemon runs is set and saved by the daemon itself: texts are
// used by the next connection, the port, user limit and time-out reach the running server, and
// a port that cannot be bound leaves the old one serving and changes nothing.
TEST(AccountAdmin, SettingsOnARunningDaemonTakeEffectAtOnce) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    saveAccounts(daemon, {"anna"});
    const std::string home = daemon.home();
    ASSERT_TRUE(daemon.start());

    const AdminRun welcome = runAdmin(home, {"setting", "Welcome Message", "Hi <you> & all"});
    ASSERT_EQ(welcome.status, 0) << welcome.output;
    EXPECT_EQ(welcome.output, "Welcome Message = Hi <you> & all\n");
    FtpTestClient welcomed;
    ASSERT_TRUE(welcomed.connect(daemon.port()));
    EXPECT_EQ(welcomed.readReply().last(), "220 Hi <you> & all");

    const std::uint16_t moved = freeLoopbackPort();
    const AdminRun port = runAdmin(home, {"setting", "Serverport", std::to_string(moved)});
    ASSERT_EQ(port.status, 0) << port.output;
    EXPECT_EQ(port.output, "Serverport = " + std::to_string(moved) + "\n");
    FtpTestClient onNewPort, onOldPort;
    ASSERT_TRUE(onNewPort.connect(moved));
    EXPECT_EQ(onNewPort.readReply().code, 220);
    EXPECT_FALSE(onOldPort.connect(daemon.port()));
    EXPECT_NE(runAdmin(home, {"ctl", "status"}).output.find("port\t" + std::to_string(moved)),
              std::string::npos);

    // A port another socket listens on.
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string taken = std::to_string(ntohs(address.sin_port));
    const std::string settingsBefore = readFile(home + "TarvikServer.xml");
    const AdminRun refused = runAdmin(home, {"setting", "Serverport", taken});
    ::close(blocker);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("cannot listen on port " + taken + ": "), std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find("; the server stays on port " + std::to_string(moved)),
              std::string::npos)
        << refused.output;
    EXPECT_TRUE(daemon.waitForLine(" Unable to move the server to port " + taken))
        << daemon.output();
    EXPECT_EQ(readFile(home + "TarvikServer.xml"), settingsBefore);
    FtpTestClient stillServed;
    ASSERT_TRUE(stillServed.connect(moved));
    EXPECT_EQ(stillServed.readReply().code, 220);

    // One logged-in user reaches a limit of 1.
    ASSERT_EQ(runAdmin(home, {"setting", "Max Users", "1"}).status, 0);
    FtpTestClient anna;
    ASSERT_TRUE(loggedIn(anna, moved, "anna", "pw")); // counted once NOOP is answered
    FtpTestClient tooMany;
    ASSERT_TRUE(tooMany.connect(moved));
    EXPECT_EQ(tooMany.readReply().last(), "421 Too many users - please try again later.");

    // With a time-out of 0 minutes the idle connection ends at the next idle check.
    ASSERT_EQ(runAdmin(home, {"setting", "Timeout", "0"}).status, 0);
    EXPECT_EQ(anna.readLine(), "426 Connection timed out, aborting transfer");

    EXPECT_EQ(daemon.stop(), 0);
    SettingsStore saved(home);
    EXPECT_EQ(saved.getText(SettingKey::WelcomeMessage), "Hi <you> & all");
    EXPECT_EQ(saved.getNumber(SettingKey::Serverport), moved);
    EXPECT_EQ(saved.getNumber(SettingKey::MaxUsers), 1);
    EXPECT_EQ(saved.getNumber(SettingKey::Timeout), 0);
}
