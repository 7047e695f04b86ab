/*
 * Interprets one queued control line per call. The line is split and logged with its passwords
 * masked, then its verb is looked up in the command table, using the extension rows only while the
 * switch is on. The argument, login and data-connection rules are checked in that order, and the
 * row's handler runs through its member pointer. Each refusal except a dropped line replies once
 * and stops.
 */
#include "engine/CommandInterpreter.h"

#include "config/SettingsStore.h"
#include "engine/CConnectSocket.h"
#include "engine/CConnectThread.h"
#include "engine/CommandTable.h"
#include "engine/ServerController.h"

namespace tarvik {

bool CommandInterpreter::reply(const std::string& text) {
    return control_.sendReply(text);
}

bool CommandInterpreter::extensionsOn() {
    // Read per command: the administrator may switch it while connections are open.
    return control_.thread().controller().settings().getNumber(SettingKey::ProtocolExtensions) == 1;
}

void CommandInterpreter::dispatchCommand() {
    SessionState& state = control_.state;
    if (state.commandQueue.empty()) {
        return;
    }
    // Moving the head out before popping keeps the text; the line is consumed even when it is
    // rejected below.
    const std::string line = std::move(state.commandQueue.front());
    state.commandQueue.pop_front();
    const SplitResult split = splitCommandLine(line);
    control_.logSessionLine(split.logText, MessageKind::Client);
    if (!split.command) {
        return; // a line that begins with a space is dropped without a reply
    }
    const ParsedCommand& command = *split.command;

    const bool extensions = extensionsOn();
    const CommandRow* row = CommandTable::lookup(command.verb, extensions);
    // A known verb that needs an argument gets 501 before the last command is recorded, so a bare
    // "RETR" leaves the status views as they were; an unknown verb is still recorded.
    if (row != nullptr && row->needsArgument && command.argument.empty()) {
        reply("501 Syntax error");
        return;
    }
    // Two spaces separate verb and masked argument, e.g. "PASS abc" is shown as "PASS  ***".
    state.lastCommand = command.verb + "  " + command.shownArgument;
    control_.publishSession();
    if (row == nullptr) {
        reply("500 Unknown command .");
        return;
    }
    // Checked after the unknown-verb reply, so an unknown verb gets 500 even before login.
    if (!CommandTable::allowedBeforeLogin(*row, extensions) && !state.loggedIn) {
        reply("530 Please log in with USER and PASS first.");
        return;
    }
    // Set before the data-connection check and the handler, so a handler shared by LIST and NLST
    // can tell which verb called it.
    currentCommand_ = row->id;
    if (dataCommandRefused(row->id)) {
        return;
    }
    (this->*row->handler)(command.argument);
}

} // namespace tarvik
