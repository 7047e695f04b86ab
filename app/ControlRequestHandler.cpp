/*
 * Turns one control request line into its response lines, the first "OK" or "ERR <reason>", by
 * acting on the ServerController. handle strips a trailing CR, refuses binary lines and splits the
 * line on spaces. It then looks up the first word in kVerbs and checks the argument count before
 * any verb runs. Verbs that take free text read it from the raw line with restAfterWords, so its
 * inner spacing is kept. Values put onto tab-separated lines go through field, so a value cannot
 * add a column or a line. The lines come back without framing.
 */
#include "app/ControlRequestHandler.h"

#include "accounts/IpAccessList.h"
#include "accounts/UserDatabase.h"
#include "app/AccountAdmin.h"
#include "app/ControlProtocol.h"
#include "common/LogTimestamp.h"
#include "config/ServerStatistics.h"
#include "engine/ServerController.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace tarvik {

namespace {

// Control characters other than tab (and DEL) make a line binary; bytes from 0x80 on are
// taken as part of UTF-8 text.
bool isText(std::string_view line) {
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

// The words of text separated by spaces.
std::vector<std::string_view> splitWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = text.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) {
            break;
        }
        // find gives npos for the last word, which is clipped to the end of text.
        const std::size_t end = std::min(text.find(' ', start), text.size());
        words.push_back(text.substr(start, end - start));
        pos = end;
    }
    return words;
}

// The text after its first count words, without the spaces in front.
std::string_view restAfterWords(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Each step skips the spaces before a word and then the word; with fewer words than count
        // the result is empty. E.g. "message 7  hi  there" with count 2 gives "hi  there", inner
        // spaces kept.
        pos = text.find_first_not_of(' ', pos);
        pos = pos == std::string_view::npos ? text.size()
                                            : std::min(text.find(' ', pos), text.size());
    }
    pos = text.find_first_not_of(' ', pos);
    return pos == std::string_view::npos ? std::string_view() : text.substr(pos);
}

std::optional<ControllerSink::ThreadId> parseThreadId(std::string_view text) {
    ControllerSink::ThreadId value = 0;
    // The whole word must parse, so "12x", " 12" or a number out of ThreadId's range is refused;
    // the empty check refuses an empty word outright.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Field text on one response line: line breaks at the end are dropped, line breaks and tabs
// inside become spaces.
std::string field(std::string text) {
    // Trailing CR and LF are removed rather than turned into spaces, so "user\r\n" becomes "user",
    // not "user  ".
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.pop_back();
    }
    for (char& c : text) {
        if (c == '\r' || c == '\n' || c == '\t') {
            c = ' ';
        }
    }
    return text;
}

// The running transfer of a status line: direction, file, size and position.
std::string transferFields(const TransferProgress& transfer) {
    const char* direction = "none";
    switch (transfer.direction) {
    case TransferProgress::Direction::None:
        break;
    case TransferProgress::Direction::Download:
        direction = "download";
        break;
    case TransferProgress::Direction::Upload:
        direction = "upload";
        break;
    case TransferProgress::Direction::Listing:
        direction = "listing";
        break;
    }
    // Four tab-separated fields; only the file name can hold free text, so only it goes through
    // field.
    return std::string(direction) + "\t" + field(transfer.fileName) + "\t" +
           std::to_string(transfer.size) + "\t" + std::to_string(transfer.position);
}

// Seven lines of the form "NAME COUNTER VALUE", e.g. "this-run sent 42".
std::vector<std::string> statisticsLines(const char* name, const StatisticsValues& values) {
    const auto line = [&](const char* counter, std::uint32_t value) {
        return std::string(name) + " " + counter + " " + std::to_string(value);
    };
    return {line("received", values.received),
            line("sent", values.sent),
            line("connections", values.connections),
            line("downloads", values.downloads),
            line("uploads", values.uploads),
            line("failed-downloads", values.failedDownloads),
            line("failed-uploads", values.failedUploads)};
}

std::vector<std::string> failure(std::string reason) {
    return {"ERR " + std::move(reason)};
}

struct Verb {
    const char* name;
    std::size_t minArgs;
    std::size_t maxArgs; // SIZE_MAX: the rest of the line is text
    const char* form;
};

// The maxArgs value for no upper bound. These verbs read their text with restAfterWords, not from
// words.
constexpr std::size_t kText = static_cast<std::size_t>(-1);
// Matched exactly against the first word; form is the text after "usage: " when the argument count
// is wrong.
constexpr Verb kVerbs[] = {
    {"status", 0, 0, "status"},
    {"online", 0, 0, "online"},
    {"offline", 0, 0, "offline"},
    {"open", 0, 0, "open"},
    {"close", 0, 0, "close"},
    {"kick", 1, 1, "kick THREADID"},
    {"block", 1, 1, "block ADDRESS"},
    {"message", 2, kText, "message THREADID TEXT..."},
    {"broadcast", 1, kText, "broadcast TEXT..."},
    {"messages", 0, 0, "messages"},
    {"statistics", 0, 0, "statistics"},
    {"reload-users", 0, 0, "reload-users"},
    {"reload-ipmasks", 0, 0, "reload-ipmasks"},
    {"bans", 0, 0, "bans"},
    {"unban", 1, 1, "unban ADDRESS"},
    {"edit", 1, kText, "edit \"WORD\" ..."},
};

} // namespace

ControlRequestHandler::ControlRequestHandler(ServerController& controller,
                                             std::string programFolder)
    : controller_(controller), programFolder_(std::move(programFolder)) {}

std::vector<std::string> ControlRequestHandler::handle(std::string_view line) const {
    ServerController& controller = controller_;
    const std::string& programFolder = programFolder_;
    // A line ended by CRLF is taken like one ended by LF.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (!isText(line)) {
        return failure("the request is not a line of text");
    }
    const std::vector<std::string_view> words = splitWords(line);
    if (words.empty()) {
        return failure("empty request");
    }
    const auto verb = std::find_if(std::begin(kVerbs), std::end(kVerbs),
                                   [&](const Verb& v) { return words[0] == v.name; });
    if (verb == std::end(kVerbs)) {
        return failure("unknown request: " + std::string(words[0]));
    }
    const std::size_t args = words.size() - 1;
    // E.g. "kick" alone or "kick 3 4" gives "ERR usage: kick THREADID", and "message 5" fails
    // because message needs a thread id and text.
    if (args < verb->minArgs || (verb->maxArgs != kText && args > verb->maxArgs)) {
        return failure(std::string("usage: ") + verb->form);
    }
    const std::string name = verb->name;

    if (name == "status") {
        std::vector<std::string> lines{
            "OK", std::string("online\t") + (controller.isOnline() ? "yes" : "no"),
            std::string("open\t") + (controller.isOpen() ? "yes" : "no"),
            "port\t" + std::to_string(controller.port())};
        // One line per connection, in the column order given in ControlChannel.h.
        for (const ConnectionRecord& record : controller.connectionSnapshot()) {
            lines.push_back(
                "connection\t" + std::to_string(record.threadId) + "\t" + field(record.userName) +
                "\t" + field(record.peerAddress) + "\t" + field(record.lastCommand) + "\t" +
                field(record.displayDirectory) + "\t" + std::to_string(record.bytesSent) + "\t" +
                std::to_string(record.bytesReceived) + "\t" + std::to_string(record.peerPort) +
                "\t" + transferFields(record.transfer));
        }
        return lines;
    }
    if (name == "online") {
        // When the server is already on-line this answers OK without calling startServer.
        if (!controller.isOnline() && !controller.startServer()) {
            return failure("the server could not go on-line (see the log)");
        }
        return {"OK"};
    }
    if (name == "offline") {
        controller.stopServer();
        return {"OK"};
    }
    if (name == "open") {
        controller.openServer();
        return {"OK"};
    }
    if (name == "close") {
        controller.closeServer();
        return {"OK"};
    }
    if (name == "kick" || name == "message") {
        const auto threadId = parseThreadId(words[1]);
        if (!threadId) {
            return failure("not a thread id: " + std::string(words[1]));
        }
        // kick and message share the thread id check; the message text is the raw rest of the line
        // after two words.
        const bool reached =
            name == "kick" ? controller.kickConnection(*threadId)
                           : controller.sendMessageToConnection(
                                 *threadId, std::string(restAfterWords(line, 2)), false, false);
        if (!reached) {
            return failure("no such connection: " + std::to_string(*threadId));
        }
        return {"OK"};
    }
    if (name == "block") {
        // A non-empty text from blockAddress is reported as the failure reason.
        const std::string warning = controller.blockAddress(std::string(words[1]));
        if (!warning.empty()) {
            return failure(warning);
        }
        return {"OK"};
    }
    if (name == "broadcast") {
        std::vector<ControllerSink::ThreadId> threadIds;
        // Targets the connections present at this moment. The count sent back is what
        // sendMessageToConnections returns.
        for (const ConnectionRecord& record : controller.connectionSnapshot()) {
            threadIds.push_back(record.threadId);
        }
        const std::size_t reached = controller.sendMessageToConnections(
            threadIds, std::string(restAfterWords(line, 1)), false, false);
        return {"OK", "reached " + std::to_string(reached)};
    }
    if (name == "messages") {
        std::vector<std::string> lines{"OK"};
        // Each message becomes time, user, address and text, separated by tabs.
        for (const OperatorMessage& message : controller.operatorMessages().snapshot()) {
            lines.push_back(field(message.time) + "\t" + field(message.user) + "\t" +
                            field(message.peerAddress) + "\t" + field(message.message));
        }
        return lines;
    }
    if (name == "bans") {
        std::vector<std::string> lines{"OK"};
        for (const LoginFailures::Ban& ban : controller.addressBans()) {
            // The remaining count is the raw count of ban.remaining.
            lines.push_back(field(ban.address) + "\t" + std::to_string(ban.remaining.count()));
        }
        return lines;
    }
    if (name == "unban") {
        if (!controller.liftBan(std::string(words[1]))) {
            return failure(std::string(words[1]) + " is not banned");
        }
        return {"OK"};
    }
    if (name == "statistics") {
        std::vector<std::string> lines{"OK"};
        for (std::string& l : statisticsLines("this-run", controller.statistics().thisRun())) {
            lines.push_back(std::move(l));
        }
        for (std::string& l : statisticsLines("all-runs", controller.statistics().allRuns())) {
            lines.push_back(std::move(l));
        }
        return lines;
    }
    if (name == "edit") {
        const std::optional<std::vector<std::string>> command =
            parseQuotedWords(restAfterWords(line, 1));
        // Broken quoting, e.g. edit user without quotes, is refused with the usage text.
        if (!command || command->empty()) {
            return failure("usage: edit \"WORD\" ... (each word in double quotes)");
        }
        // A fresh AccountAdmin is made for each request; on success the command's printed text is
        // the one body line.
        const AccountAdmin::ServerOutcome outcome =
            AccountAdmin(programFolder).runOnServer(controller, *command);
        if (!outcome.done) {
            return failure(outcome.text);
        }
        return {"OK", outcome.text};
    }
    // Every other verb in kVerbs has returned above, so only reload-users and reload-ipmasks get
    // here; any name but reload-users reloads the IP masks.
    const ServerController::ReloadResult reloaded =
        name == "reload-users" ? controller.reloadUsers() : controller.reloadIpMasks();
    if (!reloaded.ok()) {
        return failure(reloaded.text);
    }
    return {"OK"};
}

} // namespace tarvik
