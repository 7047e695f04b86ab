// Handlers of the commands that open data connections and move data over them: PORT, PASV,
// PASW, LIST, NLST, RETR, STOR, APPE and ABOR, and with the protocol extensions MLSD.

#include "accounts/DirectoryListing.h"
#include "accounts/UserDatabase.h"
#include "accounts/VirtualPath.h"
#include "common/StringUtil.h"
#include "config/SettingsStore.h"
#include "engine/CConnectSocket.h"
#include "engine/CConnectThread.h"
#include "engine/CDataSocket.h"
#include "engine/CommandInterpreter.h"
#include "engine/CommandTable.h"
#include "engine/ServerController.h"

#include <sys/stat.h>

namespace tarvik {

namespace {

// Ten seconds, handed to listenOnPassivePort together with the configured minimum and maximum
// passive port.
constexpr auto kPassivePortBudget = std::chrono::milliseconds(10000);

// Returns the size of the regular file at path, or 0 when the path is empty, stat fails or the
// path names something else, such as a directory. APPE uses it as the offset to resume from, so a
// new file starts at 0.
std::int64_t existingFileSize(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return 0;
    }
    return static_cast<std::int64_t>(info.st_size);
}

} // namespace

void CommandInterpreter::handlePort(const std::string& argument) {
    SessionState& state = control_.state;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // An empty argument still yields one empty field. When no comma is left, comma - start is huge
    // and substr simply takes the rest of the text.
    for (;;) {
        const std::size_t comma = argument.find(',', start);
        fields.push_back(argument.substr(start, comma - start));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // Each of the six fields is one byte of the address or port; a number outside 0 to 255
    // would make another address or port (or overflow the port) and is refused, leaving the
    // earlier PORT as it was. Text that is no number still counts as 0.
    std::vector<int> values;
    for (std::size_t i = 0; i < fields.size() && i < 6; ++i) {
        const long long value = parseDecimalInt64(fields[i]);
        if (value < 0 || value > 255) {
            reply("501 Syntax error");
            return;
        }
        values.push_back(static_cast<int>(value));
    }
    // Only the fields that are present are applied. Field 0 replaces the stored address, while the
    // port changes only when fields 4 and 5 are given.
    for (std::size_t i = 0; i < values.size(); ++i) {
        switch (i) {
        case 0:
            state.portAddress = fields[0] + ".";
            break;
        case 1:
        case 2:
            state.portAddress += fields[i] + ".";
            break;
        case 3:
            state.portAddress += fields[3];
            break;
        case 4:
            // High byte times 256 plus low byte. Because each value is at most 255, the largest
            // port is 255*256+255 = 65535.
            state.portNumber = values[4] * 256;
            break;
        case 5:
            state.portNumber += values[5];
            break;
        }
    }
    // Switches the session to active mode, so the next transfer connects out to this address
    // instead of using a passive listener.
    state.passiveMode = false;
    reply("200 Port command successful");
}

// Drops any earlier data connection, then stores the new socket in the session before it listens.
// On failure the session is reset again, 421 is sent and null is returned, so the caller must send
// no further reply.
std::shared_ptr<CDataSocket> CommandInterpreter::openPassiveListener() {
    SettingsStore& settings = control_.thread().controller().settings();
    control_.resetDataConnection();
    auto data = CDataSocket::create(control_);
    control_.state.dataSocket = data;
    // Listens on a port taken from the configured passive range, within kPassivePortBudget.
    if (!data->listenOnPassivePort(settings.getNumber(SettingKey::MinPassivePort),
                                   settings.getNumber(SettingKey::MaxPassivePort),
                                   kPassivePortBudget)) {
        control_.resetDataConnection();
        reply("421 Failed to create socket.");
        return nullptr;
    }
    return data;
}

void CommandInterpreter::handlePasv(const std::string& /*argument*/) {
    SessionState& state = control_.state;
    ServerController& controller = control_.thread().controller();
    SettingsStore& settings = controller.settings();
    const auto data = openPassiveListener();
    if (!data) {
        return;
    }
    std::string address;
    // PassiveType 0 announces the local address of the control connection, 1 the fixed IP setting,
    // and any other value the controller's resolved passive address. An empty result falls back to
    // the local address.
    const std::int32_t passiveType = settings.getNumber(SettingKey::PassiveType);
    if (passiveType == 0) {
        address = control_.localAddressText();
    } else if (passiveType == 1) {
        address = settings.getText(SettingKey::FixedIp);
    } else {
        address = controller.passiveAddress().resolvedAddress();
    }
    if (address.empty()) {
        address = control_.localAddressText();
    }
    const int port = data->listeningPort();
    reply("227 Entering Passive Mode (" + replaceAll(address, ".", ",") + "," +
          std::to_string(port / 256) + "," + std::to_string(port % 256) + ")");
    state.passiveMode = true;
}

bool CommandInterpreter::dataConnectionReady() {
    const SessionState& state = control_.state;
    // In active mode a transfer needs a PORT first; an empty address or a port number of -1 means
    // none was given.
    if (!state.passiveMode && (state.portAddress.empty() || state.portNumber == -1)) {
        reply("503 Bad sequence of commands.");
        return false;
    }
    return true;
}

// kind is converted back to a TransferKind. The REST offset is used only when useRestOffset is
// set. A listener left by PASV is reused and given the payload; otherwise a new data socket
// connects to the PORT address.
void CommandInterpreter::armDataConnection(std::string payload, int kind, bool useRestOffset,
                                           std::string shownName) {
    SessionState& state = control_.state;
    const auto transferKind = static_cast<CDataSocket::TransferKind>(kind);
    const std::int64_t offset = useRestOffset ? state.restOffset : 0;
    if (state.passiveMode && state.dataSocket) {
        // The passive connection already carries a transfer (or was refused one): re-arming it
        // would cut that transfer short and report it as complete.
        if (state.dataSocket->established()) {
            reply("503 Bad sequence of commands.");
            return;
        }
        // Each setting is applied on every arm, so values from an earlier transfer do not carry
        // over to this one.
        state.dataSocket->setRestOffset(offset);
        state.dataSocket->setPayload(std::move(payload));
        state.dataSocket->setShownName(std::move(shownName));
        state.dataSocket->setProtected(state.protectData);
        state.dataSocket->setTransferKind(transferKind);
        return;
    }
    auto data = CDataSocket::create(control_);
    state.dataSocket = data;
    data->setRestOffset(offset);
    data->setPayload(std::move(payload));
    data->setShownName(std::move(shownName));
    data->setProtected(state.protectData);
    // On a failed connect the socket stays in the session with no transfer kind set, and 425 is
    // the only reply.
    if (!data->connectTo(state.portAddress, state.portNumber)) {
        reply("425 Can't open data connection");
        return;
    }
    data->setTransferKind(transferKind);
}

void CommandInterpreter::handleList(const std::string& argument) {
    if (!dataConnectionReady()) {
        return;
    }
    SessionState& state = control_.state;
    ServerController& controller = control_.thread().controller();
    const bool extensions = extensionsOn();
    // Options are ignored; with the extensions a path after them is listed.
    std::string pathArgument = extensions ? listingPathArgument(argument)
                               : argument.empty() || argument[0] == '-' ? std::string()
                                                                        : argument;
    // NLST with the extensions sends bare names, filtered by a pattern in the last component.
    const bool namesOnly = extensions && currentCommand_ == CmdNlst;
    std::string pattern;
    if (namesOnly) {
        const std::size_t slash = pathArgument.find_last_of("/\\");
        const std::size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
        if (pathArgument.find_first_of("*?", nameAt) != std::string::npos) {
            pattern = pathArgument.substr(nameAt);
            pathArgument.erase(slash == std::string::npos ? 0 : (slash == 0 ? 1 : slash));
        }
    }
    std::string target;
    // NLST names are only combined with the current directory. Other paths go through
    // checkPathFor, and when that refuses them the raw argument is passed on, so the listing
    // itself decides the result.
    if (pathArgument.empty()) {
        target = state.currentDir;
    } else if (namesOnly) {
        target = combinePath(state.currentDir, pathArgument);
    } else {
        std::string normalised;
        target = checkPathFor(pathArgument, PathOperation::List, normalised) == PathResult::Ok
                     ? normalised
                     : pathArgument;
    }
    std::string text;
    PathResult result;
    if (namesOnly) {
        std::vector<ListedItem> items;
        bool isFolder = false;
        result = listItems(controller.users(), state.userName, target, items, isFolder);
        for (const ListedItem& item : items) {
            if (pattern.empty() || matchesNamePattern(pattern, item.name)) {
                text += item.name + "\r\n";
            }
        }
    } else {
        result = buildListing(controller.users(), &controller.directoryCache(),
                              controller.settings(), state.userName, target, text);
    }
    // Only Ok opens the data connection; the listing text becomes the payload and the target is
    // the name shown for the transfer.
    switch (result) {
    case PathResult::Ok:
        armDataConnection(std::move(text), static_cast<int>(CDataSocket::TransferKind::Listing),
                          false, target);
        break;
    case PathResult::NoPermission:
        reply("550 Cannot LIST. No permission.");
        break;
    default:
        reply("550 Directory not found");
        break;
    }
}

void CommandInterpreter::handleMlsd(const std::string& argument) {
    if (!dataConnectionReady()) {
        return;
    }
    SessionState& state = control_.state;
    // No path check is done here; listItems reports permission and existence through its result.
    const std::string target =
        argument.empty() ? state.currentDir : combinePath(state.currentDir, argument);
    std::vector<ListedItem> items;
    bool isFolder = false;
    switch (listItems(control_.thread().controller().users(), state.userName, target, items,
                      isFolder)) {
    case PathResult::Ok: {
        // A file target is refused with 501 even though listItems succeeded, and nothing is armed.
        if (!isFolder) {
            reply("501 Not a directory: MLSD lists folders, MLST describes files.");
            return;
        }
        std::string text;
        for (const ListedItem& item : items) {
            // Each line holds the item's facts, one space and the name, ended by CR LF.
            text += formatFacts(item) + " " + item.name + "\r\n";
        }
        armDataConnection(std::move(text), static_cast<int>(CDataSocket::TransferKind::Listing),
                          false, target);
        break;
    }
    case PathResult::NoPermission:
        reply("550 Cannot MLSD. No permission.");
        break;
    default:
        reply("550 Directory not found");
        break;
    }
}

void CommandInterpreter::handleRetr(const std::string& argument) {
    if (!dataConnectionReady()) {
        return;
    }
    std::string path;
    // The payload is the resolved path, while the shown name is the client's argument combined
    // with the current directory.
    switch (checkPathFor(argument, PathOperation::Read, path)) {
    case PathResult::Ok:
        armDataConnection(path, static_cast<int>(CDataSocket::TransferKind::Download), true,
                          combinePath(control_.state.currentDir, argument));
        break;
    case PathResult::NoPermission:
        reply("550 Cannot RETR. No permission.");
        break;
    case PathResult::Banned:
        // A banned file gets a two-line reply: the 550- continuation line, then the final 550.
        reply("550-This File is banned on server !");
        reply("550 Cannot RETR. No permission.");
        break;
    default:
        reply("550 File not found");
        break;
    }
}

void CommandInterpreter::handleStor(const std::string& argument) {
    if (!dataConnectionReady()) {
        return;
    }
    std::string path;
    // Arms an upload to the resolved path, starting at the REST offset.
    switch (checkPathFor(argument, PathOperation::Write, path)) {
    case PathResult::Ok:
        armDataConnection(path, static_cast<int>(CDataSocket::TransferKind::Upload), true,
                          combinePath(control_.state.currentDir, argument));
        break;
    case PathResult::NoPermission:
        reply("550 Cannot STOR. No permission.");
        break;
    case PathResult::Banned:
        reply("550-This File is banned on server !");
        reply("550 Cannot STOR. No permission.");
        break;
    default:
        reply("550 Filename invalid.");
        break;
    }
}

void CommandInterpreter::handleAppe(const std::string& argument) {
    if (!dataConnectionReady()) {
        return;
    }
    std::string path;
    const PathResult result = checkPathFor(argument, PathOperation::Append, path);
    // Replaces any REST offset with the current size of the target, so the upload continues at the
    // file's end. The offset is cleared to 0 when the path check fails.
    control_.state.restOffset = result == PathResult::Ok ? existingFileSize(path) : 0;
    switch (result) {
    case PathResult::Ok:
        armDataConnection(path, static_cast<int>(CDataSocket::TransferKind::Upload), true,
                          combinePath(control_.state.currentDir, argument));
        break;
    case PathResult::NoPermission:
        reply("550 Cannot APPE. No permission.");
        break;
    case PathResult::Banned:
        reply("550-This File is banned on server !");
        reply("550 Cannot APPE. No permission.");
        break;
    default:
        reply("550 Filename invalid");
        break;
    }
}

void CommandInterpreter::handleAbor(const std::string& /*argument*/) {
    SessionState& state = control_.state;
    if (state.dataSocket) {
        // 426 is sent only when a transfer is under way. 226 follows in every case, even when
        // there is no data socket.
        if (state.dataSocket->transferState() != CDataSocket::TransferState::Idle) {
            reply("426 Connection closed; transfer aborted.");
        }
        // Ended here, not only by the reset that follows: an event of the transfer that is
        // already queued (the client may close the data connection right now) must not add a
        // reply or count an outcome after these replies.
        state.dataSocket->abandon();
        // The data connection is reset by the connection thread through a posted control, not
        // here.
        control_.thread().postConnectionControl(ConnectionControl::ResetDataConnection);
    }
    reply("226 ABOR command successful");
}

} // namespace tarvik
