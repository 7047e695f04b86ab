#include "engine/CommandInterpreter.h"

#include "engine/CConnectSocket.h"
#include "engine/CConnectThread.h"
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

    CConnectThread& thread = control_.thread();
    state.peerAddress = control_.peerAddressText();
    thread.setPeerIp(state.peerAddress);
    thread.setPeerPort(control_.peerPortNumber());

    const int row = CommandTable::find(command.verb);
    if (row >= 0 && CommandTable::rows()[static_cast<std::size_t>(row)].needsArgument &&
        command.argument.empty()) {
        reply("501 Syntax error");
        return;
    }
    thread.setLastCommand(command.verb + "  " + command.shownArgument);
    if (row < 0) {
        reply("500 Unknown command .");
        return;
    }
    if (row > kLastRowBeforeLogin && !state.loggedIn) {
        reply("530 Please log in with USER and PASS first.");
        return;
    }
    runHandler(row, command.verb, command.argument);
}

void CommandInterpreter::runHandler(int row, const std::string& /*verb*/,
                                    const std::string& argument) {
    switch (row) {
    case CmdAuth:
        handleAuth(argument);
        break;
    case CmdPbsz:
        handlePbsz();
        break;
    case CmdProt:
        handleProt(argument);
        break;
    case CmdFeat:
        handleFeat();
        break;
    case CmdUser:
        handleUser(argument);
        break;
    case CmdPass:
        handlePass(argument);
        break;
    case CmdType:
        handleType(argument);
        break;
    case CmdRest:
        handleRest(argument);
        break;
    case CmdSyst:
        handleSyst();
        break;
    case CmdNoop:
        handleNoop();
        break;
    case CmdBye:
    case CmdQuit:
        handleQuit();
        break;
    case CmdSite:
        handleSite(argument);
        break;
    case CmdCwd:
    case CmdXcwd:
        handleCwd(argument);
        break;
    case CmdCdup:
        handleCdup();
        break;
    case CmdPwd:
    case CmdXpwd:
        handlePwd();
        break;
    case CmdSize:
        handleSize(argument);
        break;
    case CmdDele:
        handleDele(argument);
        break;
    case CmdRmd:
    case CmdXrmd:
        handleRmd(argument);
        break;
    case CmdMkd:
    case CmdXmkd:
        handleMkd(argument);
        break;
    case CmdRnfr:
        handleRnfr(argument);
        break;
    case CmdRnto:
        handleRnto(argument);
        break;
    case CmdPort:
        handlePort(argument);
        break;
    case CmdPasv:
    case CmdPasw:
        handlePasv();
        break;
    case CmdList:
    case CmdNlst:
        handleList(argument);
        break;
    case CmdRetr:
        handleRetr(argument);
        break;
    case CmdStor:
        handleStor(argument);
        break;
    case CmdAppe:
        handleAppe(argument);
        break;
    case CmdAbor:
        handleAbor();
        break;
    default:
        reply("502 Command not implemented.");
        break;
    }
}

} // namespace tarvik
