#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

class CommandInterpreter;

// Runs one command; every handler takes the argument, which some ignore.
using CommandHandler = void (CommandInterpreter::*)(const std::string& argument);

// The FTP verbs the interpreter knows, one id per row of the table, in row order.
enum CommandId : int {
    CmdAuth = 0,
    CmdPbsz,
    CmdProt,
    CmdFeat,
    CmdUser,
    CmdPass,
    CmdCwd,
    CmdXcwd,
    CmdPwd,
    CmdXpwd,
    CmdPort,
    CmdPasv,
    CmdPasw,
    CmdType,
    CmdList,
    CmdNlst,
    CmdRest,
    CmdCdup,
    CmdRetr,
    CmdStor,
    CmdAppe,
    CmdSize,
    CmdDele,
    CmdRmd,
    CmdXrmd,
    CmdMkd,
    CmdXmkd,
    CmdRnfr,
    CmdRnto,
    CmdAbor,
    CmdSyst,
    CmdNoop,
    CmdBye,
    CmdQuit,
    CmdSite,
    CommandCount,
    // Verbs known only while "Protocol Extensions" is 1, in the rows of extensionRows().
    CmdOpts = CommandCount,
    CmdMdtm,
    CmdMfmt,
    CmdMlst,
    CmdMlsd,
    CmdEpsv,
    CmdEprt,
    CommandIdEnd
};

inline constexpr std::size_t kExtensionCount = CommandIdEnd - CommandCount;

// One verb: its rules and the handler that runs it. Rows 0 to 5 are allowed before login.
struct CommandRow {
    CommandId id; // the row's own index
    const char* verb;
    bool needsArgument;
    bool allowedBeforeLogin;
    CommandHandler handler;
};

class CommandTable {
public:
    static const std::array<CommandRow, CommandCount>& rows();
    // The verbs of the protocol extensions; unknown while the switch is off.
    static const std::array<CommandRow, kExtensionCount>& extensionRows();
    // Row index of the verb (exact, upper-case comparison), or -1.
    static int find(std::string_view verb);
    // The row of the verb (as find compares), or null. With `extensions` the extension rows
    // are searched too, after the others.
    static const CommandRow* lookup(std::string_view verb, bool extensions = false);
    // Whether the row's verb is served before login: rows 0 to 5, and with the extensions also
    // SYST and the extension rows that say so.
    static bool allowedBeforeLogin(const CommandRow& row, bool extensions);
};

// The argument as it may be shown (log lines, the last command of the status views): the
// passwords of PASS and of SITE PSWD become one "*" per character. verb is upper-cased.
std::string shownArgument(std::string_view verb, std::string_view argument);

// One received line cut into verb and argument, with the text to log for it.
struct ParsedCommand {
    std::string verb;          // upper-cased; "ABOR" when the line ends in ABOR
    std::string argument;      // everything after the first space, unchanged
    std::string logText;       // the line as logged (passwords masked)
    std::string shownArgument; // the argument with its passwords masked
};

// Splits a command line. The log text is always set; the result has no value when the verb
// is empty (a line that begins with a space), which drops the line without a reply.
struct SplitResult {
    std::string logText;
    std::optional<ParsedCommand> command;
};
SplitResult splitCommandLine(const std::string& line);

// Takes the complete lines (ended by CR LF) out of buffer, in order; a lone CR or LF is not a
// line end. Empty lines are dropped. What follows the last CR LF stays in buffer.
template <typename OnLine> void takeCompleteLines(std::string& buffer, OnLine&& onLine) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = buffer.find("\r\n", start);
        if (end == std::string::npos) {
            break;
        }
        std::string line = buffer.substr(start, end - start);
        start = end + 2;
        if (!line.empty() && !onLine(std::move(line))) {
            break;
        }
    }
    buffer.erase(0, start);
}

} // namespace tarvik
