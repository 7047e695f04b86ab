// End-to-end tests of the switch "Protocol Extensions": the replies that change with it (and
// stay as they are without it), MLSD and MLST facts from the account's rights, MDTM and MFMT,
// names-only NLST with patterns, and listing options followed by a path.

#include "tests/engine/TransferSupport.h"
#include "tests/support/ChildProcess.h"

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;

namespace {

// Security is 1 in both settings, so replies differ by the extension switch alone.
SettingItems extensionSettings(bool on) {
    return {{"Protocol Extensions", SettingItem::number(on ? 1 : 0)},
            {"Security", SettingItem::number(1)}};
}

// The lines of a listing sent over a data connection, without their CR LF.
std::vector<std::string> linesOf(const std::string& text) {
    // Every line must end in CR LF. Trailing text without one is reported as a failure and left
    // out, and empty text gives no lines.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a line without CR LF: " << text.substr(start);
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::set<std::string> nameSet(const std::vector<std::string>& names) {
    return {names.begin(), names.end()};
}

// The names of a long listing (the text after the date field of each line).
std::set<std::string> longListingNames(const std::string& text) {
    std::set<std::string> names;
    for (const std::string& line : linesOf(text)) {
        // "-rwx------ 1 user group " (24), the size (14), " Mon dd " (8), then "hh:mm " or
        // "yyyy " and the name.
        const std::size_t yearOrTime = 24 + 14 + 8;
        // The search starts at column 46, inside the year or time field, so the first space found
        // is the one right before the name. A name containing spaces stays whole. For example,
        // "22:13 a.txt" starting at column 46 gives the space at 51 and the name a.txt.
        const std::size_t space = line.find(' ', yearOrTime);
        // A line too short to reach the name adds an empty name, so the set comparison fails
        // instead of the line vanishing.
        names.insert(line.size() > yearOrTime && space != std::string::npos ? line.substr(space + 1)
                                                                            : "");
    }
    return names;
}

// name -> facts of an MLSD listing.
std::map<std::string, std::string> factsByName(const std::string& text) {
    std::map<std::string, std::string> facts;
    for (const std::string& line : linesOf(text)) {
        // An MLSD line is facts, "; ", then the name. Facts are joined by ";" with no space, so
        // the first "; " is the separator.
        const std::size_t space = line.find("; ");
        if (space == std::string::npos) {
            ADD_FAILURE() << "not a fact line: " << line;
            continue;
        }
        // The stored facts keep their final ";": "type=file;size=5;perm=r; a.txt" maps a.txt to
        // "type=file;size=5;perm=r;". A repeated name keeps its last line.
        facts[line.substr(space + 2)] = line.substr(0, space + 1);
    }
    return facts;
}

// This is the YYYYMMDDHHMMSS form used by modify facts and MDTM, taken in UTC; for example,
// 1600000000 gives 20200913122640.
std::string factTime(std::time_t time) {
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &utc);
    return buffer;
}

void setTime(const std::string& path, std::time_t time) {
    // Access and modification times are set to the same whole second.
    const timespec times[2] = {{time, 0}, {time, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The result is in whole seconds, the precision MFMT sets.
std::time_t modifiedAt(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mtime;
}

} // namespace

// One table, both settings: with the switch off every reply is the one the server always gave.
TEST(ExtensionSwitch, RepliesChangeOnlyWithTheSwitchOn) {
    // Each case gives the reply lines expected with the switch off and with it on. Cases run in
    // order over one connection, so some depend on earlier ones.
    struct Case {
        const char* command;
        std::vector<std::string> off;
        std::vector<std::string> on;
    };
    const std::string logIn = "530 Please log in with USER and PASS first.";
    const std::string unknown = "500 Unknown command .";
    // Before login with the switch on, SYST, FEAT and OPTS are answered, while MLSD and MDTM ask
    // for a login instead of being unknown commands.
    const std::vector<Case> beforeLogin = {
        {"SYST", {logIn}, {"215 UNIX Type: L8"}},
        {"FEAT",
         {"211-Extension supported", "AUTH SSL", "PBSZ", "PROT", "SIZE", "SITE PSWD;MSG",
          "211 End"},
         {"211-Features:", " AUTH TLS", " AUTH SSL", " PBSZ", " PROT", " SIZE", " MDTM", " MFMT",
          " REST STREAM", " MLST type*;size*;modify*;perm*;", " UTF8", " SITE PSWD;MSG",
          "211 End"}},
        {"OPTS UTF8 ON", {unknown}, {"200 UTF8 mode enabled."}},
        {"opts utf8  on", {unknown}, {"200 UTF8 mode enabled."}},
        {"OPTS MODE Z", {unknown}, {"501 Option not understood."}},
        {"OPTS", {unknown}, {"501 Syntax error"}},
        {"MLSD", {unknown}, {logIn}},
        {"MDTM a.txt", {unknown}, {logIn}},
        {"AUTH TLS-P", {"502 Command not implemented."}, {"502 Command not implemented."}},
    };
    // Order matters here. The second MKD new meets the folder the first one made. The first MDTM
    // sees 1700000000 (20231114221320 UTC), and the MDTM after MFMT sees the new time, which MLST
    // then shows too. A quote in a path is doubled in the 257 reply. MFMT is refused with 13
    // digits, with month 13, or without a path, and a path climbing out of home is not found.
    const std::vector<Case> afterLogin = {
        {"MKD new", {"250 Directory created successfully"}, {"257 \"/new\" created."}},
        {"MKD sub/q\"uote",
         {"250 Directory created successfully"},
         {"257 \"/sub/q\"\"uote\" created."}},
        {"MKD new",
         {"550 Directory or file already exists"},
         {"550 Directory or file already exists"}},
        {"MDTM a.txt", {unknown}, {"213 20231114221320"}},
        {"MDTM", {unknown}, {"501 Syntax error"}},
        {"MDTM nosuch", {unknown}, {"550 File not found"}},
        {"MFMT 20200102030405 a.txt", {unknown}, {"213 Modify=20200102030405; /a.txt"}},
        {"MDTM a.txt", {unknown}, {"213 20200102030405"}},
        {"MFMT 2020010203040 a.txt", {unknown}, {"501 Syntax error: MFMT YYYYMMDDHHMMSS path"}},
        {"MFMT 20201302030405 a.txt", {unknown}, {"501 Syntax error: MFMT YYYYMMDDHHMMSS path"}},
        {"MFMT 20200102030405", {unknown}, {"501 Syntax error: MFMT YYYYMMDDHHMMSS path"}},
        {"MFMT 20200102030405 nosuch", {unknown}, {"550 File not found"}},
        {"MFMT 20200102030405 ../../../etc/passwd", {unknown}, {"550 File not found"}},
        {"MLST a.txt",
         {unknown},
         {"250-Listing /a.txt", " type=file;size=5;modify=20200102030405;perm=adfrw; /a.txt",
          "250 End"}},
        {"MLST nosuch", {unknown}, {"550 File not found"}},
        {"SIZE a.txt", {"213 5"}, {"213 5"}},
        {"SYST", {"215 UNIX Type: L8"}, {"215 UNIX Type: L8"}},
        {"OPTS UTF8 ON", {unknown}, {"200 UTF8 mode enabled."}},
    };
    // A new server is made for each setting, so folders made in the off run are absent in the on
    // run.
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "switch on" : "switch off");
        TransferServer server(extensionSettings(on));
        // a.txt holds 5 bytes, the size that SIZE and MLST report.
        writeFile(server.file("a.txt"), "hello");
        setTime(server.file("a.txt"), 1700000000);
        std::filesystem::create_directory(server.file("sub"));
        ASSERT_TRUE(server.start());

        FtpTestClient client;
        ASSERT_TRUE(greeted(client, server.port()));
        bool featuresNameEpsv = false;
        for (const Case& c : beforeLogin) {
            std::vector<std::string> lines = client.command(c.command).lines;
            if (std::string(c.command) == "FEAT") {
                // EPSV and EPRT are named exactly when the server knows them (checked below).
                const auto epsv = std::find(lines.begin(), lines.end(), " EPSV");
                featuresNameEpsv = epsv != lines.end();
                // EPSV and EPRT are removed so the table does not depend on them. featuresNameEpsv
                // keeps what FEAT said, for the check after login.
                std::erase(lines, " EPSV");
                std::erase(lines, " EPRT");
            }
            EXPECT_EQ(lines, on ? c.on : c.off) << c.command;
        }
        ASSERT_EQ(client.login("anna", "pw").last(), "230 Logged on");
        // FEAT must name EPSV exactly when the switch is on and the server answers EPSV with
        // something other than the unknown-command reply.
        EXPECT_EQ(featuresNameEpsv, on && client.command("EPSV").last() != unknown);
        for (const Case& c : afterLogin) {
            EXPECT_EQ(client.command(c.command).lines, on ? c.on : c.off) << c.command;
        }
        // The folder is made in both settings; with the switch off only the MKD reply differs.
        EXPECT_EQ(std::filesystem::is_directory(server.file("sub/q\"uote")), true);

        // AUTH TLS and TLS-C are taken like AUTH SSL only with the switch on.
        for (const char* mechanism : {"TLS", "TLS-C", "tls"}) {
            // A fresh connection is used for each mechanism, since after a 234 reply the
            // connection expects a TLS handshake.
            FtpTestClient other;
            ASSERT_TRUE(greeted(other, server.port()));
            EXPECT_EQ(other.command(std::string("AUTH ") + mechanism).last(),
                      on ? "234 AUTH command OK. Initializing SSL connection."
                         : "502 Command not implemented.")
                << mechanism;
        }
    }
}

TEST(ExtensionSwitch, TakesEffectOnARunningServer) {
    TransferServer server(extensionSettings(false));
    ASSERT_TRUE(server.start());
    FtpTestClient client;
    ASSERT_TRUE(server.logIn(client));
    // With the switch off at start, MLST is an unknown command on this logged-in session.
    EXPECT_EQ(client.command("MLST /").last(), "500 Unknown command .");
    // The daemon's administrative command changes the setting in the running server.
    ChildProcess admin(TARVIK_DAEMON_PATH,
                       {"--home", server.daemon().home(), "setting", "Protocol Extensions", "1"});
    // The administrative command must exit with 0. The same session, never reconnected, must then
    // see MLST answered.
    ASSERT_EQ(admin.waitForExit(std::chrono::seconds(10)), 0) << admin.output();
    EXPECT_EQ(client.command("MLST /").last(), "250 End");
}

// --- Listings ------------------------------------------------------------------------------

// The account: home (read and list) with a.txt, .dot, sub/ (plain) and drop/ (a configured
// folder that may be written but not listed), full/ (a configured folder with every right) and
// the virtual folder "pub" (list and make folders).
class ExtensionListings : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"sub", "drop", "full"}) {
            std::filesystem::create_directory(server.file(folder));
        }
        writeFile(server.file("a.txt"), "hello");
        writeFile(server.file(".dot"), "x");
        writeFile(server.file("sub/one.txt"), "1");
        writeFile(server.file("sub/two.txt"), "22");
        writeFile(server.file("sub/three.log"), "333");
        writeFile(server.file("full/f.bin"), "ffff");
        writeFile(pub.path() + "p.txt", "p");
        setTime(server.file("a.txt"), 1600000000);

        // The home entry is replaced with one granting only read and list, so every right in these
        // tests comes from this setup.
        CDirectory& home = server.account().directories.front();
        home = CDirectory{};
        home.diskPath = server.homeFolder();
        home.isHome = 1;
        home.canRead = home.canList = 1;
        CDirectory drop;
        drop.diskPath = server.file("drop");
        drop.canWrite = drop.canMakeDir = 1;
        CDirectory full = fullAccess(server.file("full"), false);
        CDirectory virtualPub;
        // pub lies in its own temporary folder outside the home and is reached only by its virtual
        // name.
        virtualPub.diskPath = folderPath(pub);
        virtualPub.virtualName = "pub";
        virtualPub.canList = virtualPub.canMakeDir = 1;
        server.account().directories.push_back(drop);
        server.account().directories.push_back(full);
        server.account().directories.push_back(virtualPub);
    }

    // hideHiddenFiles, like the folder edits in SetUp, is set before server.start().
    void startAndLogIn(int hideHiddenFiles) {
        server.account().hideHiddenFiles = hideHiddenFiles;
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.logIn(client));
    }

    // pub is declared before server, so its folder is removed only after the server is destroyed.
    TempDir pub;
    TransferServer server{extensionSettings(true)};
    FtpTestClient client;
};

TEST_F(ExtensionListings, MlsdFactsCarryThePermissionsOfTheRightsThatGovernEachEntry) {
    startAndLogIn(0);
    const TransferResult mlsd = download(client, "MLSD");
    ASSERT_EQ(mlsd.closing.last(), kTransferOk) << mlsd.error;
    EXPECT_EQ(mlsd.opening.last(), listingOpening(DataMode::Passive));
    const auto facts = factsByName(mlsd.data);
    // Only the start of each fact line is checked here. For folders, modify depends on when SetUp
    // created them, and perm is checked below. a.txt gets only r because the home grants reading
    // and listing, not writing.
    const std::map<std::string, std::string> expected = {
        {"a.txt", "type=file;size=5;modify=" + factTime(1600000000) + ";perm=r;"},
        {".dot", "type=file;size=1;"},
        {"sub", "type=dir;"},
        {"drop", "type=dir;"},
        {"full", "type=dir;"},
        {"pub", "type=dir;"},
    };
    ASSERT_EQ(facts.size(), expected.size()) << mlsd.data;
    for (const auto& [name, start] : expected) {
        ASSERT_TRUE(facts.contains(name)) << name << " missing in " << mlsd.data;
        EXPECT_TRUE(facts.at(name).starts_with(start)) << facts.at(name);
    }
    // The perm letters, from each folder's own entry (and the home folder's, which grants no
    // removing or renaming of folders).
    const std::map<std::string, std::string> perms = {
        {"sub", "el"}, {"drop", "cm"}, {"full", "celmp"}, {"pub", "elm"}};
    // The letters follow RFC 3659 (c create, e enter, l list, m make folder, p purge). sub
    // inherits the home's el, drop's write and make-folder rights give cm, and pub's list and
    // make-folder rights give elm.
    for (const auto& [name, letters] : perms) {
        EXPECT_TRUE(facts.at(name).ends_with(";perm=" + letters + ";")) << facts.at(name);
    }
    const auto inFull = factsByName(download(client, "MLSD /full").data);
    ASSERT_TRUE(inFull.contains("f.bin"));
    // Inside full, a file gets a, d, f, r and w: append, delete, rename, retrieve and store.
    EXPECT_TRUE(inFull.at("f.bin").ends_with(";perm=adfrw;")) << inFull.at("f.bin");

    // The rights decide as the commands do.
    EXPECT_EQ(download(client, "MLSD drop").opening.last(), "550 Cannot MLSD. No permission.");
    // A missing folder gets 550, while a file named in MLSD gets 501 with a pointer to MLST.
    EXPECT_EQ(download(client, "MLSD nosuch").opening.last(), "550 Directory not found");
    EXPECT_EQ(download(client, "MLSD a.txt").opening.last(),
              "501 Not a directory: MLSD lists folders, MLST describes files.");
    EXPECT_EQ(client.command("MLST drop").last(), "550 Cannot MLST. No permission.");
    EXPECT_EQ(
        client.command("MLST /full").lines,
        (std::vector<std::string>{"250-Listing /full",
                                  " type=dir;modify=" + factTime(modifiedAt(server.file("full"))) +
                                      ";perm=celmp; /full",
                                  "250 End"}));
    // The home grants no writing, so MFMT is refused and a.txt keeps 1600000000.
    EXPECT_EQ(client.command("MFMT 20200102030405 a.txt").last(),
              "550 Cannot MFMT. No permission.");
    EXPECT_EQ(modifiedAt(server.file("a.txt")), 1600000000);
    // After CWD full, the relative path f.bin resolves against the current folder, as the reply's
    // /full/f.bin shows.
    EXPECT_EQ(client.command("CWD full").code, 250);
    EXPECT_EQ(client.command("MFMT 20200102030405 f.bin").last(),
              "213 Modify=20200102030405; /full/f.bin");
    // 20200102030405 read as UTC is 1577934245 seconds.
    EXPECT_EQ(modifiedAt(server.file("full/f.bin")), 1577934245);
}

TEST_F(ExtensionListings, MlsdAndNlstShowTheNamesLongListingsShow) {
    // The first pass shows hidden files, the second hides them.
    for (const int hide : {0, 1}) {
        SCOPED_TRACE("hideHiddenFiles " + std::to_string(hide));
        if (hide == 1) {
            // The daemon is stopped and the old session dropped, so the restart in startAndLogIn
            // applies hideHiddenFiles 1.
            ASSERT_EQ(server.daemon().stop(), 0);
            client.close();
        }
        startAndLogIn(hide);
        for (const char* path : {"/", "/sub", "/pub"}) {
            SCOPED_TRACE(path);
            const std::set<std::string> listed =
                longListingNames(download(client, std::string("LIST ") + path).data);
            const auto facts = factsByName(download(client, std::string("MLSD ") + path).data);
            std::set<std::string> mlsdNames;
            for (const auto& entry : facts) {
                mlsdNames.insert(entry.first);
            }
            // MLSD and NLST must name exactly what LIST names, in the home, in a plain folder and
            // in the virtual pub.
            EXPECT_EQ(mlsdNames, listed);
            EXPECT_EQ(nameSet(linesOf(download(client, std::string("NLST ") + path).data)), listed);
            // .dot exists only in the home and shows only while hidden files are not hidden.
            EXPECT_EQ(listed.contains(".dot"), hide == 0 && std::string(path) == "/");
        }
        // Hidden files cannot be described with MLST either.
        EXPECT_EQ(client.command("MLST .dot").last(), hide == 0 ? "250 End" : "550 File not found");
    }
}

TEST(ExtensionNames, NlstSendsBareNamesFilteredByPatternsAndListingsHonourAPathAfterOptions) {
    struct Case {
        const char* command;
        std::vector<std::string> offNames; // of the long listing, with the switch off
        std::vector<std::string> onNames;
    };
    const std::vector<std::string> home = {"a.txt", "b.txt", "c.log", "sub"};
    const std::vector<std::string> sub = {"x1.txt", "x2.txt", "y.txt"};
    // With the switch on, * and ? match names, also after a folder, and a pattern matching nothing
    // gives an empty listing, not an error. Options such as -a, -l and -la are skipped so that the
    // path after them counts. With the switch off, the path after an option is ignored and the
    // home is listed.
    const std::vector<Case> cases = {
        {"NLST", home, home},          {"NLST *.txt", {}, {"a.txt", "b.txt"}},
        {"NLST ?.log", {}, {"c.log"}}, {"NLST sub/x?.txt", {}, {"x1.txt", "x2.txt"}},
        {"NLST /sub/*", {}, sub},      {"NLST nomatch*", {}, {}},
        {"NLST -a sub", home, sub},    {"NLST -l", home, home},
        {"LIST -la sub", home, sub},   {"LIST -a /sub", home, sub},
        {"LIST -l -a", home, home},    {"LIST sub", sub, sub},
    };
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "switch on" : "switch off");
        TransferServer server(extensionSettings(on));
        // Each file holds its own name, and create_directories makes sub before its files are
        // written.
        for (const std::string name :
             {"a.txt", "b.txt", "c.log", "sub/x1.txt", "sub/x2.txt", "sub/y.txt"}) {
            std::filesystem::create_directories(
                std::filesystem::path(server.file(name)).parent_path());
            writeFile(server.file(name), name);
        }
        ASSERT_TRUE(server.start());
        FtpTestClient client;
        ASSERT_TRUE(server.logIn(client));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command);
            const TransferResult listing = download(client, c.command);
            const std::vector<std::string>& expected = on ? c.onNames : c.offNames;
            // An empty offNames with the switch off means the command is refused with 550 and
            // nothing is transferred.
            if (!on && expected.empty()) {
                // Patterns name nothing without the switch.
                EXPECT_EQ(listing.opening.last(), "550 Directory not found");
                continue;
            }
            ASSERT_EQ(listing.closing.last(), kTransferOk) << listing.error;
            // Only NLST with the switch on sends bare names; every other listing is read as a long
            // listing.
            const bool bare = on && std::string(c.command).starts_with("NLST");
            const std::vector<std::string> lines = linesOf(listing.data);
            EXPECT_EQ(bare ? nameSet(lines) : longListingNames(listing.data), nameSet(expected));
            // The line count catches duplicate names that the set comparison would hide.
            if (bare) {
                EXPECT_EQ(lines.size(), expected.size()) << listing.data;
            }
        }
    }
}
