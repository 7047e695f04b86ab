// Control-connection bytes as they arrive: cut at NUL per read, split into CR LF lines (once
// whole and once in small reads, which must give the same lines), each line cut into verb and
// argument and looked up in the command table the way the interpreter dispatches it.
#include "engine/CommandTable.h"
#include "fuzz/FuzzSupport.h"

#include <cstring>
#include <vector>

using namespace tarvik;

namespace {

// What one read appends to the receive buffer: the bytes up to the first NUL.
void appendRead(std::string& buffer, std::string_view read) {
    buffer.append(read.substr(0, read.find('\0')));
}

std::vector<std::string> linesOf(std::string_view stream, std::size_t readSize, std::string& rest) {
    std::vector<std::string> lines;
    rest.clear();
    for (std::size_t at = 0; at < stream.size(); at += readSize) {
        appendRead(rest, stream.substr(at, readSize));
        takeCompleteLines(rest, [&](std::string line) {
            lines.push_back(std::move(line));
            return true;
        });
    }
    return lines;
}

void checkDispatch(const std::string& line) {
    FUZZ_CHECK(!line.empty());
    FUZZ_CHECK(line.find("\r\n") == std::string::npos);
    const SplitResult split = splitCommandLine(line);
    if (!split.command) {
        FUZZ_CHECK(line.front() == ' ');
        return;
    }
    const ParsedCommand& command = *split.command;
    FUZZ_CHECK(!command.verb.empty());
    for (const char c : command.verb) {
        FUZZ_CHECK(c < 'a' || c > 'z');
    }
    FUZZ_CHECK(command.shownArgument.size() == command.argument.size());
    // A password never reaches the log: everything after the verb is masked.
    if (command.verb == "PASS") {
        const std::size_t space = line.find(' ');
        if (space != std::string::npos) {
            FUZZ_CHECK(command.logText.size() == line.size());
            FUZZ_CHECK(command.logText.find_first_not_of('*', space + 1) == std::string::npos);
        }
    }
    if (const CommandRow* row = CommandTable::lookup(command.verb)) {
        FUZZ_CHECK(command.verb == row->verb);
        FUZZ_CHECK(CommandTable::find(command.verb) == static_cast<int>(row->id));
        FUZZ_CHECK(row->handler != nullptr);
    } else {
        FUZZ_CHECK(CommandTable::find(command.verb) == -1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stream = fuzz::asText(data, size);
    std::string rest;
    const std::vector<std::string> lines = linesOf(stream, stream.size() + 1, rest);
    FUZZ_CHECK(rest.find("\r\n") == std::string::npos);
    for (const std::string& line : lines) {
        checkDispatch(line);
    }
    // Without NUL bytes, how the stream is cut into reads changes nothing.
    if (std::memchr(data, '\0', size) == nullptr) {
        for (const std::size_t readSize : {1U, 3U}) {
            std::string smallRest;
            FUZZ_CHECK(linesOf(stream, readSize, smallRest) == lines);
            FUZZ_CHECK(smallRest == rest);
        }
    }
    return 0;
}
