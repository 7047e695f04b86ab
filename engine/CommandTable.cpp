/*
 * Holds the two constexpr command tables, each row binding an id, a verb, an argument rule, a
 * before-login flag and an interpreter handler, and checks at compile time that each row's id
 * equals its position. Lookup compares the upper-cased verb exactly, searching the base rows first
 * and the extension rows only when asked. Received lines are cut here at the first space into verb
 * and argument, with passwords masked for logging and any verb ending in ABOR folded to ABOR,
 * before the interpreter looks them up.
 */
#include "engine/CommandTable.h"

#include "common/StringUtil.h"
#include "engine/CommandInterpreter.h"

namespace tarvik {

namespace {

// Each row is checked against its position, so that an id, its verb and its handler cannot
// drift apart. (Whether every row has a handler is checked by the table's test: comparing a
// member pointer in a constant expression is refused by some instrumented builds.)
template <std::size_t N>
constexpr bool idsMatchRows(const std::array<CommandRow, N>& table, int first = 0) {
    // Extension rows pass first = CommandCount, so row i must carry id CommandCount + i; e.g. OPTS
    // at index 0 must equal CmdOpts.
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i].id != static_cast<CommandId>(first + static_cast<int>(i))) {
            return false;
        }
    }
    return true;
}

} // namespace

const std::array<CommandRow, CommandCount>& CommandTable::rows() {
    using I = CommandInterpreter;
    // A function-local static constexpr array, built at compile time, so the returned reference
    // stays valid for the program's life. Aliases such as XCWD and PASW share the handler of their
    // plain verb.
    static constexpr std::array<CommandRow, CommandCount> table{{
        {CmdAuth, "AUTH", true, true, &I::handleAuth},
        {CmdPbsz, "PBSZ", true, true, &I::handlePbsz},
        {CmdProt, "PROT", true, true, &I::handleProt},
        {CmdFeat, "FEAT", false, true, &I::handleFeat},
        {CmdUser, "USER", true, true, &I::handleUser},
        {CmdPass, "PASS", true, true, &I::handlePass},
        {CmdCwd, "CWD", true, false, &I::handleCwd},
        {CmdXcwd, "XCWD", true, false, &I::handleCwd},
        {CmdPwd, "PWD", false, false, &I::handlePwd},
        {CmdXpwd, "XPWD", false, false, &I::handlePwd},
        {CmdPort, "PORT", true, false, &I::handlePort},
        {CmdPasv, "PASV", false, false, &I::handlePasv},
        {CmdPasw, "PASW", false, false, &I::handlePasv},
        {CmdType, "TYPE", true, false, &I::handleType},
        {CmdList, "LIST", false, false, &I::handleList},
        {CmdNlst, "NLST", false, false, &I::handleList},
        {CmdRest, "REST", true, false, &I::handleRest},
        {CmdCdup, "CDUP", false, false, &I::handleCdup},
        {CmdRetr, "RETR", true, false, &I::handleRetr},
        {CmdStor, "STOR", true, false, &I::handleStor},
        {CmdAppe, "APPE", true, false, &I::handleAppe},
        {CmdSize, "SIZE", true, false, &I::handleSize},
        {CmdDele, "DELE", true, false, &I::handleDele},
        {CmdRmd, "RMD", true, false, &I::handleRmd},
        {CmdXrmd, "XRMD", true, false, &I::handleRmd},
        {CmdMkd, "MKD", true, false, &I::handleMkd},
        {CmdXmkd, "XMKD", true, false, &I::handleMkd},
        {CmdRnfr, "RNFR", true, false, &I::handleRnfr},
        {CmdRnto, "RNTO", true, false, &I::handleRnto},
        {CmdAbor, "ABOR", false, false, &I::handleAbor},
        {CmdSyst, "SYST", false, false, &I::handleSyst},
        {CmdNoop, "NOOP", false, false, &I::handleNoop},
        {CmdBye, "BYE", false, false, &I::handleQuit},
        {CmdQuit, "QUIT", false, false, &I::handleQuit},
        {CmdSite, "SITE", true, false, &I::handleSite},
    }};
    // A row inserted out of enum order stops the build here instead of pairing a verb with another
    // verb's id.
    static_assert(idsMatchRows(table), "every row's id is its index");
    return table;
}

const std::array<CommandRow, kExtensionCount>& CommandTable::extensionRows() {
    using I = CommandInterpreter;
    static constexpr std::array<CommandRow, kExtensionCount> table{{
        {CmdOpts, "OPTS", true, true, &I::handleOpts},
        {CmdMdtm, "MDTM", true, false, &I::handleMdtm},
        {CmdMfmt, "MFMT", true, false, &I::handleMfmt},
        {CmdMlst, "MLST", false, false, &I::handleMlst},
        {CmdMlsd, "MLSD", false, false, &I::handleMlsd},
        {CmdEpsv, "EPSV", false, false, &I::handleEpsv},
        {CmdEprt, "EPRT", true, false, &I::handleEprt},
    }};
    static_assert(idsMatchRows(table, CommandCount), "every row's id follows the table's");
    return table;
}

int CommandTable::find(std::string_view verb) {
    // lookup's default leaves the extensions off, so an extension verb such as MDTM gives -1 here.
    const CommandRow* row = lookup(verb);
    return row == nullptr ? -1 : static_cast<int>(row->id);
}

const CommandRow* CommandTable::lookup(std::string_view verb, bool extensions) {
    for (const CommandRow& row : rows()) {
        if (verb == row.verb) {
            return &row;
        }
    }
    // No verb appears in both tables, so searching the base rows first changes only the cost, not
    // the result.
    if (extensions) {
        for (const CommandRow& row : extensionRows()) {
            if (verb == row.verb) {
                return &row;
            }
        }
    }
    return nullptr;
}

bool CommandTable::allowedBeforeLogin(const CommandRow& row, bool extensions) {
    // Clients ask for the system type before they log in, to choose the transfer type.
    return row.allowedBeforeLogin || (extensions && row.id == CmdSyst);
}

std::string shownArgument(std::string_view verb, std::string_view argument) {
    // kept counts the leading characters left visible; each character after them becomes '*', so
    // the masked text keeps the argument's length.
    std::size_t kept = argument.size();
    if (verb == "PASS") {
        kept = 0;
    } else if (verb == "SITE" && argument.size() >= 4 &&
               toLowerAscii(argument.substr(0, 4)) == "pswd") {
        // The "pswd" prefix is matched in any case and stays visible with one following space;
        // e.g. "pswd old new" (12 characters) keeps "pswd " and masks the 7 others.
        kept = argument.size() > 4 && argument[4] == ' ' ? 5 : 4;
    }
    std::string shown(argument.substr(0, kept));
    shown.append(argument.size() - kept, '*');
    return shown;
}

SplitResult splitCommandLine(const std::string& line) {
    SplitResult result;
    // Only the first space splits; further spaces stay in the argument, and a leading space gives
    // an empty verb.
    const std::size_t space = line.find(' ');
    std::string verb;
    std::string argument;
    if (space == std::string::npos) {
        verb = line;
    } else {
        verb = line.substr(0, space);
        argument = line.substr(space + 1);
    }
    // ASCII-only upper-casing of the verb; the argument keeps its case.
    for (char& c : verb) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    std::string shown = shownArgument(verb, argument);
    // Without a space there is nothing to mask and the line is logged as received; otherwise the
    // verb keeps its received case in the log text.
    result.logText = space == std::string::npos ? line : line.substr(0, space + 1) + shown;
    // The log text is still returned for an empty verb, so the interpreter logs the line before
    // dropping it.
    if (verb.empty()) {
        return result;
    }
    // Any verb whose last four characters are ABOR, e.g. "XXABOR", runs as ABOR; the log text
    // keeps the verb as received.
    if (verb.size() >= 4 && verb.compare(verb.size() - 4, 4, "ABOR") == 0) {
        verb = "ABOR";
    }
    result.command =
        ParsedCommand{std::move(verb), std::move(argument), result.logText, std::move(shown)};
    return result;
}

} // namespace tarvik
