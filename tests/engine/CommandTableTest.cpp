/*
 * Checks the command table that maps FTP verbs to handlers, and the line handling around it. Rows
 * are compared with a fixed list in index order, where each row's id equals its index and find and
 * lookup agree with it. Alias pairs must share one handler, while every other verb has its own.
 * Extension rows are found only when lookup's switch is set. Splitting lines into verb and
 * argument, cutting lines from a receive buffer, and expanding the bye text are each driven by
 * tables of input and expected output.
 */
#include "engine/CommandTable.h"

#include "engine/CommandInterpreter.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

using namespace tarvik;

TEST(CommandTable, HasTheVerbsInOrderWithTheirArgumentRules) {
    struct Expected {
        const char* verb;
        bool needsArgument;
    };
    const Expected expected[] = {
        {"AUTH", true},  {"PBSZ", true},  {"PROT", true},  {"FEAT", false}, {"USER", true},
        {"PASS", true},  {"CWD", true},   {"XCWD", true},  {"PWD", false},  {"XPWD", false},
        {"PORT", true},  {"PASV", false}, {"PASW", false}, {"TYPE", true},  {"LIST", false},
        {"NLST", false}, {"REST", true},  {"CDUP", false}, {"RETR", true},  {"STOR", true},
        {"APPE", true},  {"SIZE", true},  {"DELE", true},  {"RMD", true},   {"XRMD", true},
        {"MKD", true},   {"XMKD", true},  {"RNFR", true},  {"RNTO", true},  {"ABOR", false},
        {"SYST", false}, {"NOOP", false}, {"BYE", false},  {"QUIT", false}, {"SITE", true},
    };
    const auto& rows = CommandTable::rows();
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].verb);
        EXPECT_STREQ(rows[i].verb, expected[i].verb);
        EXPECT_EQ(rows[i].needsArgument, expected[i].needsArgument);
        EXPECT_EQ(rows[i].allowedBeforeLogin, i <= 5); // AUTH to PASS only
        // Because id equals index, a CommandId can index rows directly, as the alias test does
        // with rows[first].
        EXPECT_EQ(static_cast<std::size_t>(rows[i].id), i);
        EXPECT_EQ(CommandTable::find(rows[i].verb), static_cast<int>(i));
        EXPECT_EQ(CommandTable::lookup(rows[i].verb), &rows[i]);
    }
    EXPECT_EQ(CommandTable::find("NOOP"), CmdNoop);
    EXPECT_EQ(CommandTable::find("noop"), -1); // verbs arrive upper-cased
    EXPECT_EQ(CommandTable::find("HELP"), -1);
    EXPECT_EQ(CommandTable::lookup("HELP"), nullptr);
}

TEST(CommandTable, AliasVerbsShareTheirHandlerAndOthersHaveTheirOwn) {
    const auto& rows = CommandTable::rows();
    // The main verb is first in each pair and its alias second. Only the second goes into aliased,
    // so the distinctness loop below skips any pair that involves an alias.
    const std::pair<CommandId, CommandId> aliases[] = {
        {CmdCwd, CmdXcwd}, {CmdPwd, CmdXpwd}, {CmdPasv, CmdPasw}, {CmdList, CmdNlst},
        {CmdRmd, CmdXrmd}, {CmdMkd, CmdXmkd}, {CmdQuit, CmdBye},
    };
    std::set<CommandId> aliased;
    for (const auto& [first, second] : aliases) {
        EXPECT_TRUE(rows[first].handler == rows[second].handler) << rows[second].verb;
        aliased.insert(second);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(rows[i].handler != nullptr) << rows[i].verb << " has no handler";
        for (std::size_t j = 0; j < i; ++j) {
            // Each pair is compared once because j runs below i. A pair is skipped when either row
            // is an alias, since aliases share handlers by design.
            if (!aliased.count(rows[i].id) && !aliased.count(rows[j].id)) {
                EXPECT_FALSE(rows[i].handler == rows[j].handler)
                    << rows[i].verb << " runs the handler of " << rows[j].verb;
            }
        }
    }
}

TEST(CommandTable, ExtensionVerbsAreKnownOnlyWithTheSwitchAndShadowNoOtherVerb) {
    const auto& rows = CommandTable::rows();
    // Member pointers have no order: a plain list, compared with ==.
    std::vector<CommandHandler> handlers;
    for (const CommandRow& row : rows) {
        handlers.push_back(row.handler);
    }
    for (const CommandRow& row : CommandTable::extensionRows()) {
        SCOPED_TRACE(row.verb);
        // Without the switch, an extension verb is unknown to both lookup and find, so it can
        // shadow no base verb. With it, lookup returns the extension row itself.
        EXPECT_EQ(CommandTable::lookup(row.verb), nullptr);
        EXPECT_EQ(CommandTable::lookup(row.verb, true), &row);
        EXPECT_EQ(CommandTable::find(row.verb), -1);
        EXPECT_TRUE(row.handler != nullptr);
        EXPECT_TRUE(std::find(handlers.begin(), handlers.end(), row.handler) == handlers.end())
            << "runs the handler of another verb";
        // Each handler is added after its own check, so two extension rows sharing a handler would
        // also fail.
        handlers.push_back(row.handler);
    }
    // With the switch, SYST and OPTS answer before login as well; nothing else changes.
    for (const bool extensions : {false, true}) {
        for (const CommandRow& row : rows) {
            // Before login, only the rows up to PASS are allowed, plus SYST once extensions are
            // on.
            EXPECT_EQ(CommandTable::allowedBeforeLogin(row, extensions),
                      row.id <= CmdPass || (extensions && row.id == CmdSyst))
                << row.verb;
        }
    }
    EXPECT_TRUE(CommandTable::allowedBeforeLogin(*CommandTable::lookup("OPTS", true), true));
    // MLSD is an extension row that still needs a login, unlike OPTS.
    EXPECT_FALSE(CommandTable::allowedBeforeLogin(*CommandTable::lookup("MLSD", true), true));
}

TEST(CommandTable, SplitsLinesIntoVerbAndArgument) {
    struct Case {
        std::string line;
        const char* verb; // nullptr: dropped
        std::string argument;
        std::string logText;
    };
    // The log hides a PASS argument with one star per character, so "secret words" gives 12. SITE
    // PSWD keeps its keyword and stars the 7 characters of "old new". With two spaces after SITE,
    // nothing is masked. A leading space drops the line, while in both ABOR cases the text before
    // ABOR is dropped.
    const Case cases[] = {
        {"user Anna", "USER", "Anna", "user Anna"},
        {"NOOP", "NOOP", "", "NOOP"},
        {"pass x", "PASS", "x", "pass *"},
        {"PASS secret words", "PASS", "secret words", "PASS ************"},
        {"PaSs ", "PASS", "", "PaSs "},
        {"pass", "PASS", "", "pass"},
        {"CWD  two  spaces ", "CWD", " two  spaces ", "CWD  two  spaces "},
        {" NOOP", nullptr, "", " NOOP"},
        {"\xff\xf4\xff\xf2"
         "ABOR",
         "ABOR", "",
         "\xff\xf4\xff\xf2"
         "ABOR"},
        {"xabor", "ABOR", "", "xabor"},
        {"SITE MSG hello", "SITE", "MSG hello", "SITE MSG hello"},
        // The passwords of SITE PSWD are masked as those of PASS are.
        {"SITE PSWD old new", "SITE", "PSWD old new", "SITE PSWD *******"},
        {"site pswd \"a b\" c", "SITE", "pswd \"a b\" c", "site pswd *******"},
        {"SITE PSWDsecret", "SITE", "PSWDsecret", "SITE PSWD******"},
        {"SITE PSWD", "SITE", "PSWD", "SITE PSWD"},
        {"SITE  PSWD x", "SITE", " PSWD x", "SITE  PSWD x"}, // no password change (502)
    };
    for (const Case& c : cases) {
        const SplitResult result = splitCommandLine(c.line);
        EXPECT_EQ(result.logText, c.logText) << c.line;
        if (c.verb == nullptr) {
            EXPECT_FALSE(result.command.has_value()) << c.line;
            continue;
        }
        ASSERT_TRUE(result.command.has_value()) << c.line;
        EXPECT_EQ(result.command->verb, c.verb) << c.line;
        EXPECT_EQ(result.command->argument, c.argument) << c.line;
        // The argument as shown elsewhere (the last command) is masked as the log masks it.
        if (const std::size_t space = c.line.find(' '); space != std::string::npos) {
            EXPECT_EQ(result.command->shownArgument, c.logText.substr(space + 1)) << c.line;
        }
    }
}

TEST(CommandTable, CutsCompleteLinesOnlyAtCrLf) {
    struct Case {
        std::string buffer;
        std::vector<std::string> lines;
        std::string rest;
    };
    // Only CR LF ends a line: a bare LF or a lone CR stays in the line or in the rest. Empty lines
    // between CR LFs are not handed over, and an unfinished tail is left in the buffer.
    const Case cases[] = {
        {"NOOP\r\nPWD\r\n", {"NOOP", "PWD"}, ""},
        {"NO", {}, "NO"},
        {"NOOP\n", {}, "NOOP\n"},
        {"NOOP\rX\r\n", {"NOOP\rX"}, ""},
        {"\r\n\r\nSYST\r\nPA", {"SYST"}, "PA"},
        {"A\r\n\r", {"A"}, "\r"},
    };
    for (const Case& c : cases) {
        std::string buffer = c.buffer;
        std::vector<std::string> lines;
        // Returning true asks for the next complete line.
        takeCompleteLines(buffer, [&](std::string line) {
            lines.push_back(std::move(line));
            return true;
        });
        EXPECT_EQ(lines, c.lines) << c.buffer;
        EXPECT_EQ(buffer, c.rest) << c.buffer;
    }
}

TEST(CommandTable, StopsCuttingWhenTheSessionEnded) {
    std::string buffer = "QUIT\r\nNOOP\r\n";
    std::vector<std::string> lines;
    takeCompleteLines(buffer, [&](std::string line) {
        lines.push_back(std::move(line));
        // Returning false after the first line stops the cutting, so NOOP is never handed over.
        return false;
    });
    EXPECT_EQ(lines, std::vector<std::string>{"QUIT"});
}

TEST(CommandTable, ByeTextBecomes220Lines) {
    struct Case {
        std::string byeText;
        std::vector<std::string> lines;
    };
    // Each line of the expanded text becomes a reply line, 220- on all but the last and 220 with a
    // space on the last. Unlike the command buffer, a bare LF splits here too. A trailing CR LF
    // leaves the only line as 220-. %v and %t expand in place, and empty text gives no lines.
    const Case cases[] = {
        {"Bye", {"220 Bye"}},
        {"Bye.%v", {"220 Bye.Tarvik Server Version 1.6.8"}},
        {"Bye\r\n", {"220-Bye"}},
        {"One\r\nTwo at %t", {"220-One", "220 Two at 2004-5-7  13:05:09"}},
        {"a\nb\r\nc", {"220-a", "220-b", "220 c"}},
        {"", {}},
        {"%t%v", {"220 2004-5-7  13:05:09Tarvik Server Version 1.6.8"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(byeReplyLines(expandByeText(c.byeText, "2004-5-7  13:05:09")), c.lines)
            << c.byeText;
    }
}
