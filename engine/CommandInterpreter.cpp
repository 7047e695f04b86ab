#include "engine/CommandInterpreter.h"

#include "engine/CConnectSocket.h"
#include "engine/CommandTable.h"

namespace tarvik {

bool CommandInterpreter::reply(const std::string& text) {
    return control_.sendReply(text);
}

void CommandInterpreter::dispatchCommand() {
    SessionState& state = control_.state;
    if (state.commandQueue.empty()) {
        return;
    }
    const std::string line = std::move(state.commandQueue.front());
    state.commandQueue.pop_front();
    const SplitResult split = splitCommandLine(line);
    control_.logSessionLine(split.logText, MessageKind::Client);
    if (!split.command) {
        return; // a line that begins with a space is dropped without a reply
    }
    const ParsedCommand& command = *split.command;

    const CommandRow* row = CommandTable::lookup(command.verb);
    if (row != nullptr && (row->id == CmdEpsv || row->id == CmdEprt) && !extendedCommandsOn()) {
        row = nullptr; // unknown while the protocol extensions are off
    }
    if (row != nullptr && row->needsArgument && command.argument.empty()) {
        reply("501 Syntax error");
        return;
    }
    state.lastCommand = command.verb + "  " + command.shownArgument;
    control_.publishSession();
    if (row == nullptr) {
        reply("500 Unknown command .");
        return;
    }
    if (!row->allowedBeforeLogin && !state.loggedIn) {
        reply("530 Please log in with USER and PASS first.");
        return;
    }
    if (dataCommandRefused(row->id)) {
        return;
    }
    (this->*row->handler)(command.argument);
}

} // namespace tarvik
