/*
 * Parses the daemon's arguments into a CommandLine and keeps the process-wide started-at-boot
 * flag. Options and plain parameters are read left to right until the first plain parameter that
 * is a command word; that word and everything after it become the command, unparsed.
 */
#include "app/CommandLine.h"

#include "common/StringUtil.h"

#include <atomic>

namespace tarvik {

namespace {
// Atomic, so a read from any thread sees the value stored by setStartedAtBoot.
std::atomic<bool> startedAtBootFlag{false};
}

bool isStartWord(std::string_view text) {
    return equalsIgnoreCase(text, "startup");
}

bool isCommandWord(std::string_view text) {
    return text == "user" || text == "setting" || text == "ipmask" || text == "ipmask-remove" ||
           text == "filemask" || text == "filemask-remove" || text == "task" || text == "autorun" ||
           text == "ctl";
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--home") {
            // "--home" takes the next argument as its folder. A missing or empty one is an error,
            // and parsing stops there with the fields read so far.
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                result.error = "--home needs a folder";
                return result;
            }
            result.home = args[++i];
        } else if (arg.rfind("--home=", 0) == 0) {
            // "--home=" is seven characters, so nothing follows it.
            if (arg.size() == 7) {
                result.error = "--home needs a folder";
                return result;
            }
            result.home = arg.substr(7);
        } else if (arg == "--help" || arg == "-h") {
            result.showHelp = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            result.error = "unknown option: " + arg;
            return result;
        } else if (result.plain.empty() && isCommandWord(arg)) {
            result.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        } else {
            result.plain.push_back(arg);
        }
    }
    // When a command was found, plain is empty, so the flag is false.
    result.startedAtBoot = !result.plain.empty() && isStartWord(result.plain.front());
    return result;
}

bool StartedAtBoot() {
    return startedAtBootFlag.load();
}

void setStartedAtBoot(bool startedAtBoot) {
    startedAtBootFlag = startedAtBoot;
}

std::string usageText(std::string_view programName) {
    return "Usage: " + std::string(programName) +
           " [--home DIR] [startup]\n"
           "  --home DIR   keep settings, data files and logs in DIR instead of the\n"
           "               folder of the executable\n"
           "  startup      the start word used when started with the system\n";
}

} // namespace tarvik
