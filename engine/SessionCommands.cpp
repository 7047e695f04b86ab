// Handlers of the session commands: security negotiation, FEAT, login, TYPE, REST, SYST, NOOP,
// the end of the session, SITE and OPTS.

#include "accounts/UserDatabase.h"
#include "common/LogTimestamp.h"
#include "common/StringUtil.h"
#include "config/SettingsStore.h"
#include "engine/CConnectSocket.h"
#include "engine/CConnectThread.h"
#include "engine/CommandInterpreter.h"
#include "engine/CommandTable.h"
#include "engine/ServerController.h"

#include <algorithm>
#include <string_view>

namespace tarvik {

const char* const kVersionText = "Tarvik Server Version 1.6.8";

std::string expandByeText(const std::string& byeText, const std::string& timestamp) {
    std::string text = replaceAll(byeText, "%v", kVersionText);
    text = replaceAll(std::move(text), "%t", timestamp);
    return replaceAll(std::move(text), "\r\n", "\n");
}

std::vector<std::string> byeReplyLines(const std::string& expandedText) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t lf; (lf = expandedText.find('\n', start)) != std::string::npos;
         start = lf + 1) {
        lines.push_back("220-" + expandedText.substr(start, lf - start));
    }
    if (start < expandedText.size()) {
        lines.push_back("220 " + expandedText.substr(start));
    }
    return lines;
}

std::string quotedPath(const std::string& path) {
    return "\"" + replaceAll(path, "\"", "\"\"") + "\"";
}

std::vector<std::string> extendedFeatureLines() {
    std::vector<std::string> lines = {"211-Features:"};
    for (const std::string_view feature :
         {"AUTH TLS", "AUTH SSL", "PBSZ", "PROT", "SIZE", "MDTM", "MFMT", "REST STREAM",
          "MLST type*;size*;modify*;perm*;", "EPSV", "EPRT", "UTF8", "SITE PSWD;MSG"}) {
        const bool verbOnly = feature == "EPSV" || feature == "EPRT";
        if (!verbOnly || CommandTable::lookup(feature, true) != nullptr) {
            lines.push_back(" " + std::string(feature));
        }
    }
    lines.push_back("211 End");
    return lines;
}

void CommandInterpreter::handleAuth(const std::string& argument) {
    const std::int32_t security =
        control_.thread().controller().settings().getNumber(SettingKey::Security);
    const std::string mechanism = toLowerAscii(argument);
    // With the extensions, the names today's clients send are taken as well; the reply and the
    // handshake are the same.
    const bool known =
        mechanism == "ssl" || (extensionsOn() && (mechanism == "tls" || mechanism == "tls-c"));
    if (!known || security != 1 || control_.tlsActive()) {
        reply("502 Command not implemented.");
        return;
    }
    // The reply goes out in plain text; everything after it travels inside TLS.
    if (!reply("234 AUTH command OK. Initializing SSL connection.")) {
        return;
    }
    if (!control_.startTls()) {
        control_.closeControl();
    }
}

void CommandInterpreter::handlePbsz(const std::string& /*argument*/) {
    reply("200 Command ok.  PBSZ=0.");
}

void CommandInterpreter::handleProt(const std::string& argument) {
    const std::string level = toLowerAscii(argument);
    if (level == "c") {
        reply("200 Not Encrypting Data Channel.");
        control_.state.protectData = false;
    } else if (level == "s" || level == "p" || level == "e") {
        reply("200 Encrypting Data Channel.");
        control_.state.protectData = true;
    } else {
        reply("500 PROT " + argument + ": command not understood");
    }
}

void CommandInterpreter::handleFeat(const std::string& /*argument*/) {
    if (extensionsOn()) {
        // One reply in the multi-line form: every feature line starts with a space.
        for (const std::string& line : extendedFeatureLines()) {
            if (!reply(line)) {
                return;
            }
        }
        return;
    }
    for (const char* line : {"211-Extension supported", "AUTH SSL", "PBSZ", "PROT", "SIZE",
                             "SITE PSWD;MSG", "211 End"}) {
        if (!reply(line)) {
            return;
        }
    }
}

void CommandInterpreter::handleUser(const std::string& argument) {
    SessionState& state = control_.state;
    UserDatabase& users = control_.thread().controller().users();
    // A second USER on a logged-in connection gives back what the earlier login counted, so
    // that every count is taken once and released once.
    control_.releaseLogin();
    state.loggedIn = false;
    state.userName = toLowerAscii(argument);
    control_.publishSession();

    if (!users.mayOpenSession(state.userName)) {
        reply("421 Refusing connection. No more connections allowed  for this user.");
        control_.closeControl();
    } else if (!users.mayConnectFromIp(state.userName, state.peerAddress)) {
        reply("421 Refusing connection. No more connections allowed from your IP for this "
              "user.");
        control_.closeControl();
    } else {
        reply("331 Password required for " + state.userName);
    }
}

void CommandInterpreter::handlePass(const std::string& argument) {
    SessionState& state = control_.state;
    CConnectThread& thread = control_.thread();
    UserDatabase& users = thread.controller().users();
    if (state.loggedIn) {
        reply("503 Bad sequence of commands.");
        return;
    }
    if (CUser account; !users.checkPassword(state.userName, argument, account)) {
        // Answered late, the later the more failures came from the address recently, so that
        // guessing is slow; the connection's loop stays free meanwhile.
        control_.replyLaterAndClose("530 Login or password incorrect.",
                                    thread.controller().loginFailed(state.peerAddress));
        return;
    }
    if (!users.ipAllowedForUser(state.userName, state.peerAddress)) {
        reply("530 Not logged in, this user can not connected from this ip.");
        control_.closeControl();
        return;
    }
    // The greeting's check of "Max Users" is only a first look: many connections may be greeted
    // below the limit, and only the logins they make fill it.
    ServerController& controller = thread.controller();
    if (!controller.admitLogin()) {
        reply("421 " + controller.settings().getText(SettingKey::UserLimitMessage));
        control_.closeControl();
        return;
    }
    thread.releasePreLoginPlace();
    state.currentDir = "/";
    users.countSessionOpened(state.userName);
    users.countIpSession(state.userName, state.peerAddress);
    state.loggedIn = true;
    state.loginName = state.userName;
    control_.publishSession();
    reply("230 Logged on");
    // Counted even when the reply could not be sent: the end of the connection releases it.
    controller.userLoggedIn(thread.shared_from_this());
}

void CommandInterpreter::handleType(const std::string& argument) {
    reply("200 Type set to " + argument);
}

void CommandInterpreter::handleRest(const std::string& argument) {
    // A negative offset would seek before the start of the file; it counts as 0.
    std::int64_t offset = parseDecimalInt64(argument);
    if (offset < 0) {
        offset = 0;
    }
    control_.state.restOffset = offset;
    reply("350 REST supported. Ready to resume at byte offset " + std::to_string(offset) + ".");
}

void CommandInterpreter::handleSyst(const std::string& /*argument*/) {
    reply("215 UNIX Type: L8");
}

void CommandInterpreter::handleNoop(const std::string& /*argument*/) {
    reply("200 OK");
}

void CommandInterpreter::handleQuit(const std::string& /*argument*/) {
    const std::string text =
        expandByeText(control_.thread().controller().byeMessage(), logTimestamp());
    for (const std::string& line : byeReplyLines(text)) {
        if (!reply(line)) {
            return;
        }
    }
    // The login is given back before the client sees the close, so that a client that
    // reconnects at once is not refused by a limit this session still held.
    control_.closeControl();
}

void CommandInterpreter::handleSite(const std::string& argument) {
    SessionState& state = control_.state;
    ServerController& controller = control_.thread().controller();
    UserDatabase& users = controller.users();
    const std::string upper = [&] {
        std::string u = argument.substr(0, 4);
        for (char& c : u) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return u;
    }();

    if (upper.compare(0, 3, "MSG") == 0) {
        CUser account;
        if (users.getAccount(state.userName, account) && account.canSendMessage != 0) {
            // A few messages a second at most: the excess is refused, and logged once a burst.
            switch (state.siteMessages.take()) {
            case BurstLimit::Verdict::Allowed:
                break;
            case BurstLimit::Verdict::RefusedFirst:
                control_.logSessionLine("SITE MSG refused: more than " +
                                            std::to_string(SessionState::kSiteMessagesPerSecond) +
                                            " messages in one second.",
                                        MessageKind::Error);
                [[fallthrough]];
            case BurstLimit::Verdict::Refused:
                reply("530 Cannot send message.");
                return;
            }
            const std::string message = argument.size() > 4 ? argument.substr(4) : "";
            controller.notifyAdministratorMessage(state.userName, message, state.peerAddress);
            reply("200 Message sent to Administrator.");
        } else {
            reply("530 Cannot send message.");
        }
        return;
    }
    if (upper == "PSWD") {
        const std::string rest = argument.size() > 5 ? argument.substr(5) : "";
        std::string oldPassword;
        std::string newPassword;
        const std::size_t space = rest.find(' ');
        if (space == std::string::npos) {
            newPassword = rest;
        } else {
            oldPassword = rest.substr(0, space);
            newPassword = rest.substr(space + 1);
        }
        auto stripQuotes = [](std::string text) {
            const std::size_t first = text.find_first_not_of('"');
            if (first == std::string::npos) {
                return std::string();
            }
            const std::size_t last = text.find_last_not_of('"');
            return text.substr(first, last - first + 1);
        };
        switch (users.changePassword(state.userName, stripQuotes(oldPassword),
                                     stripQuotes(newPassword))) {
        case PasswordChange::TooShort:
            reply("432 Password not changed, insufficient characters in new password.");
            break;
        case PasswordChange::OldPasswordWrong:
            reply("431 Password not changed, no match for old password.");
            break;
        case PasswordChange::NotAllowed:
            reply("530 Cannot change password.");
            break;
        case PasswordChange::Changed:
            reply("230 Password changed okay.");
            break;
        }
        return;
    }
    reply("502 Command not implemented.");
}

void CommandInterpreter::handleOpts(const std::string& argument) {
    // Names travel as the bytes they are on disk, so UTF-8 needs no switching.
    std::vector<std::string> words;
    for (std::size_t at = argument.find_first_not_of(' '); at != std::string::npos;
         at = argument.find_first_not_of(' ', at)) {
        const std::size_t end = std::min(argument.find(' ', at), argument.size());
        words.push_back(toLowerAscii(argument.substr(at, end - at)));
        at = end;
    }
    if (words == std::vector<std::string>{"utf8", "on"}) {
        reply("200 UTF8 mode enabled.");
    } else {
        reply("501 Option not understood.");
    }
}

} // namespace tarvik
