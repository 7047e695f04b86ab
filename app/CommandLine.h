#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// What the command line of both executables says: `[--home DIR] [startup]`, or
// `[--home DIR] COMMAND ...` for the administration commands.
struct CommandLine {
    std::optional<std::string> home; // --home DIR replaces the program folder
    bool startedAtBoot = false;      // the first plain parameter is the start word
    bool showHelp = false;
    std::string error;              // non-empty when the command line cannot be used
    std::vector<std::string> plain; // the plain parameters, in order
    // When the first plain parameter is a command word: that word and every argument after
    // it, untouched (options among them belong to the command). Empty otherwise.
    std::vector<std::string> command;
};

// True when text is the start word "startup", in any letter case.
bool isStartWord(std::string_view text);

// True for the words that start an administration command: "user", "setting", "ipmask",
// "ipmask-remove", "filemask", "filemask-remove", "task", "autorun" and "ctl".
bool isCommandWord(std::string_view text);

// Parses the arguments after the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The process-wide started-at-boot flag, set once at start-up.
bool StartedAtBoot();
void setStartedAtBoot(bool startedAtBoot);

std::string usageText(std::string_view programName);

} // namespace tarvik
