#include "engine/CommandTable.h"

#include "common/StringUtil.h"

namespace tarvik {

const std::array<CommandRow, 35>& CommandTable::rows() {
    static const std::array<CommandRow, 35> table{{
        {"AUTH", true},  {"PBSZ", true},  {"PROT", true},  {"FEAT", false}, {"USER", true},
        {"PASS", true},  {"CWD", true},   {"XCWD", true},  {"PWD", false},  {"XPWD", false},
        {"PORT", true},  {"PASV", false}, {"PASW", false}, {"TYPE", true},  {"LIST", false},
        {"NLST", false}, {"REST", true},  {"CDUP", false}, {"RETR", true},  {"STOR", true},
        {"APPE", true},  {"SIZE", true},  {"DELE", true},  {"RMD", true},   {"XRMD", true},
        {"MKD", true},   {"XMKD", true},  {"RNFR", true},  {"RNTO", true},  {"ABOR", false},
        {"SYST", false}, {"NOOP", false}, {"BYE", false},  {"QUIT", false}, {"SITE", true},
    }};
    return table;
}

int CommandTable::find(std::string_view verb) {
    const auto& table = rows();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (verb == table[i].verb) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string shownArgument(std::string_view verb, std::string_view argument) {
    std::size_t kept = argument.size();
    if (verb == "PASS") {
        kept = 0;
    } else if (verb == "SITE" && argument.size() >= 4 &&
               toLowerAscii(argument.substr(0, 4)) == "pswd") {
        kept = argument.size() > 4 && argument[4] == ' ' ? 5 : 4;
    }
    std::string shown(argument.substr(0, kept));
    shown.append(argument.size() - kept, '*');
    return shown;
}

SplitResult splitCommandLine(const std::string& line) {
    SplitResult result;
    const std::size_t space = line.find(' ');
    std::string verb;
    std::string argument;
    if (space == std::string::npos) {
        verb = line;
    } else {
        verb = line.substr(0, space);
        argument = line.substr(space + 1);
    }
    for (char& c : verb) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    std::string shown = shownArgument(verb, argument);
    result.logText = space == std::string::npos ? line : line.substr(0, space + 1) + shown;
    if (verb.empty()) {
        return result;
    }
    if (verb.size() >= 4 && verb.compare(verb.size() - 4, 4, "ABOR") == 0) {
        verb = "ABOR";
    }
    result.command =
        ParsedCommand{std::move(verb), std::move(argument), result.logText, std::move(shown)};
    return result;
}

} // namespace tarvik
