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

SplitResult splitCommandLine(const std::string& line) {
    SplitResult result;
    const std::size_t space = line.find(' ');
    std::string verb;
    std::string argument;
    if (space == std::string::npos) {
        result.logText = line;
        verb = line;
    } else {
        if (line.size() >= 5 && toLowerAscii(line.substr(0, 5)) == "pass ") {
            result.logText = line.substr(0, 5) + std::string(line.size() - 5, '*');
        } else {
            result.logText = line;
        }
        verb = line.substr(0, space);
        argument = line.substr(space + 1);
    }
    if (verb.empty()) {
        return result;
    }
    for (char& c : verb) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (verb.size() >= 4 && verb.compare(verb.size() - 4, 4, "ABOR") == 0) {
        verb = "ABOR";
    }
    result.command = ParsedCommand{std::move(verb), std::move(argument), result.logText};
    return result;
}

} // namespace tarvik
