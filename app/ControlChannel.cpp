/*
 * Runs a local control socket, "Data/.control.sock", for a running server, and is also the client
 * that talks to it. open() binds the socket, readable only by its owner, and accepts on the
 * controller's io_context. Each accepted session is checked by peer uid, limited in number and
 * lifetime, and reads one request line. handleRequest dispatches the line to the ServerController,
 * and the session writes back reply lines ending with ".", then drains. A reply's first line is
 * "OK" or "ERR reason". sendControlRequest and runControlCommand make the other end;
 * editRequestLine and parseQuotedWords carry administration commands word for word inside "edit"
 * requests.
 */
#include "app/ControlChannel.h"

#include "accounts/IpAccessList.h"
#include "accounts/UserDatabase.h"
#include "app/AccountAdmin.h"
#include "app/ProgramFolderLock.h"
#include "common/LogTimestamp.h"
#include "config/ServerStatistics.h"
#include "engine/ServerController.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <ostream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarvik {

// Sent as the only line of a NoServer response.
const char* const kNoServerRunningText = "No server is running on this program folder.";

namespace {

using boost::asio::local::stream_protocol;
using boost::system::error_code;

// One accepted client.
struct Session {
    // The socket and the deadline timer run on the same io_context, so their handlers never run
    // concurrently with each other.
    explicit Session(boost::asio::io_context& io) : socket(io), deadline(io) {}

    // Closing the socket makes its pending read or write complete with an error. Those handlers
    // then drop their references, and the session ends.
    void close() {
        error_code ignored;
        socket.close(ignored);
        deadline.cancel();
    }

    stream_protocol::socket socket;
    boost::asio::steady_timer deadline;
    // Request bytes gathered up to the newline.
    std::string input;
    // The reply, kept here because async_write needs its buffer until it completes.
    std::string output;
    char drain[512];
};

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
    // Only the space character separates words, and runs of spaces count as one: "a  b\tc" gives
    // "a" and "b\tc".
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = text.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(text.find(' ', start), text.size());
        words.push_back(text.substr(start, end - start));
        pos = end;
    }
    return words;
}

// The text after its first count words, without the spaces in front.
std::string_view restAfterWords(std::string_view text, std::size_t count) {
    // Example: for "message  7   hi  there" with count 2, the first step stops after "message" and
    // the second after "7". Skipping the remaining spaces leaves "hi  there", with its inner
    // spacing kept.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count; ++i) {
        pos = text.find_first_not_of(' ', pos);
        pos = pos == std::string_view::npos ? text.size()
                                            : std::min(text.find(' ', pos), text.size());
    }
    pos = text.find_first_not_of(' ', pos);
    return pos == std::string_view::npos ? std::string_view() : text.substr(pos);
}

std::optional<ControllerSink::ThreadId> parseThreadId(std::string_view text) {
    // The whole text must be decimal digits that fit ThreadId; "", "7x" and "-1" give nothing.
    ControllerSink::ThreadId value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Field text on one response line: line breaks at the end are dropped, line breaks and tabs
// inside become spaces.
std::string field(std::string text) {
    // Keeps one record on one line with its tab-separated columns in place: a user name "a\tb" is
    // sent as "a b".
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
    return std::string(direction) + "\t" + field(transfer.fileName) + "\t" +
           std::to_string(transfer.size) + "\t" + std::to_string(transfer.position);
}

std::vector<std::string> statisticsLines(const char* name, const StatisticsValues& values) {
    // Each call gives seven lines of the form "NAME COUNTER VALUE", e.g. "this-run sent 42".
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
    // A reply whose first line starts with "ERR ", which sendControlRequest reports as
    // Status::Error with the rest as reason.
    return {"ERR " + std::move(reason)};
}

struct Verb {
    const char* name;
    std::size_t minArgs;
    // kText turns off the upper bound; the verb then reads its trailing text from the raw line.
    std::size_t maxArgs; // SIZE_MAX: the rest of the line is text
    const char* form;
};

// The largest size_t, so it cannot clash with a real word count.
constexpr std::size_t kText = static_cast<std::size_t>(-1);
// handleRequest looks the first word up here and checks the word count before doing anything. A
// verb added here needs its own branch in handleRequest, otherwise it reaches the final branch,
// which calls reloadIpMasks.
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
    {"edit", 1, kText, "edit \"WORD\" ..."},
};

// Lines after the first that start with '.' get one more '.', so none can pass for the end mark.
// For example, {"OK", ".x", "."} becomes "OK\n..x\n..\n.\n", and the reader strips the extra dots.
// The first line is never stuffed because it is always "OK" or "ERR ...".
std::string responseText(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0 && !lines[i].empty() && lines[i][0] == '.') {
            text += '.';
        }
        text += lines[i];
        text += '\n';
    }
    text += ".\n";
    return text;
}

// Sends a short text without waiting (a refusal), then closes the socket.
void refuseClient(stream_protocol::socket& socket, std::string_view text) {
    error_code ignored;
    // Non-blocking, and sent with MSG_DONTWAIT, so the accept loop never waits on this client.
    // MSG_NOSIGNAL keeps a peer that has already gone from raising SIGPIPE.
    socket.non_blocking(true, ignored);
    ::send(socket.native_handle(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    socket.close(ignored);
}

bool peerAllowed(int fd, uid_t owner) {
    // SO_PEERCRED gives the uid of the connecting process. Only root and the owner of the program
    // folder (State::owner) are let in, and a failed query counts as refused.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return false;
    }
    return credentials.uid == 0 || credentials.uid == owner;
}

} // namespace

// Shared by the handlers through weak_ptr, so once ControlChannel is destroyed, a handler that
// runs later finds the state gone and stops.
struct ControlChannel::State {
    State(ServerController& c, std::string f)
        : controller(c), folder(std::move(f)), path(socketPath(folder)), acceptor(c.io()),
          retry(c.io()) {}

    ServerController& controller;
    std::string folder;
    std::string path;
    stream_protocol::acceptor acceptor;
    // A failed accept (no descriptors left, say) waits 200 ms on this timer before the next try.
    boost::asio::steady_timer retry; // after a failed accept (no descriptors left, say)
    // weak_ptr, so the list keeps no session alive. Expired entries are purged in serve() before
    // the live ones are counted against kMaxClients.
    std::list<std::weak_ptr<Session>> sessions;
    // The uid that owns the program folder, read by open() and compared with each peer.
    uid_t owner = 0;
    // True while this object created the socket file, so only its own file is unlinked: by the
    // destructor, or by open() when it fails.
    bool bound = false;
};

namespace {

void startAccept(const std::shared_ptr<ControlChannel::State>& state);

void finish(const std::shared_ptr<Session>& session) {
    // Everything was said; read what the client still sends until it closes, so that its
    // unread request bytes do not turn the close into a reset before it has read the reply.
    session->socket.async_read_some(boost::asio::buffer(session->drain),
                                    [session](const error_code& error, std::size_t) {
                                        // Any error, end of stream included, ends the drain. A
                                        // client that keeps sending is still cut off by the
                                        // session deadline, whose close() makes this read fail.
                                        if (error) {
                                            session->close();
                                        } else {
                                            finish(session);
                                        }
                                    });
}

void respond(const std::shared_ptr<Session>& session, std::vector<std::string> lines) {
    // The reply is kept in the session because the buffer must outlive the write; the lambda's
    // copy of session keeps both alive.
    session->output = responseText(lines);
    boost::asio::async_write(session->socket, boost::asio::buffer(session->output),
                             [session](const error_code& error, std::size_t) {
                                 if (error) {
                                     session->close();
                                     return;
                                 }
                                 error_code ignored;
                                 // Only the send side is shut down: the client gets end of stream
                                 // after ".", while the socket stays open for finish() to drain.
                                 session->socket.shutdown(stream_protocol::socket::shutdown_send,
                                                          ignored);
                                 finish(session);
                             });
}

void serve(const std::shared_ptr<ControlChannel::State>& state,
           const std::shared_ptr<Session>& session) {
    // Peers are checked before they are counted, so a refused peer never takes a client slot.
    if (!peerAllowed(session->socket.native_handle(), state->owner)) {
        refuseClient(session->socket, "ERR not allowed\n");
        return;
    }
    state->sessions.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
    if (state->sessions.size() >= ControlChannel::kMaxClients) {
        refuseClient(session->socket, "ERR too many clients\n.\n");
        return;
    }
    state->sessions.push_back(session);
    // The deadline closes the session after kClientLifetime, whatever stage it is in. The timer
    // holds only a weak_ptr, so a session that has ended is not kept alive by its timer.
    session->deadline.expires_after(ControlChannel::kClientLifetime);
    session->deadline.async_wait([weak = std::weak_ptr(session)](const error_code& error) {
        if (!error) {
            if (const auto s = weak.lock()) {
                s->close();
            }
        }
    });
    // Limit kMaxRequest + 1, so a request of kMaxRequest bytes still fits with its newline. If the
    // buffer fills without a newline, the read ends with not_found and the client gets an ERR
    // reply.
    boost::asio::async_read_until(
        session->socket,
        boost::asio::dynamic_buffer(session->input, ControlChannel::kMaxRequest + 1), '\n',
        [weak = std::weak_ptr(state), session](const error_code& error, std::size_t length) {
            // No state means the channel was destroyed while the read was pending.
            const auto state = weak.lock();
            if (!state) {
                session->close();
                return;
            }
            if (error == boost::asio::error::not_found) {
                respond(session, failure("request too long (at most " +
                                         std::to_string(ControlChannel::kMaxRequest) + " bytes)"));
                return;
            }
            if (error) {
                session->close();
                return;
            }
            // length counts the '\n', which is dropped. Any bytes read past it are ignored.
            std::string_view line(session->input.data(), length - 1);
            // Runs in this handler on the controller's io_context, so every controller call and
            // edit happens on that context.
            respond(session, ControlChannel::handleRequest(state->controller, state->folder, line));
        });
}

void startAccept(const std::shared_ptr<ControlChannel::State>& state) {
    // Each accept gets a fresh session; the handler's copy keeps it alive until serve() hands it
    // on.
    auto session = std::make_shared<Session>(state->controller.io());
    state->acceptor.async_accept(
        session->socket, [weak = std::weak_ptr(state), session](const error_code& error) {
            const auto state = weak.lock();
            // operation_aborted or a closed acceptor means the destructor or a failed open()
            // closed it, so no new accept is started.
            if (!state || error == boost::asio::error::operation_aborted ||
                !state->acceptor.is_open()) {
                return;
            }
            if (error) {
                // Retrying after a delay, rather than at once, keeps a lasting error such as
                // running out of descriptors from turning into a busy loop.
                state->retry.expires_after(std::chrono::milliseconds(200));
                state->retry.async_wait([weak](const error_code& waitError) {
                    const auto state = weak.lock();
                    if (!waitError && state) {
                        startAccept(state);
                    }
                });
                return;
            }
            // serve() only starts asynchronous work, so the next accept is queued straight away.
            serve(state, session);
            startAccept(state);
        });
}

// True when a server answers on the socket file at path.
bool socketAnswers(const std::string& path) {
    // A successful connect means some process listens on path. A file left behind by a server that
    // has ended gives ECONNREFUSED here. The caller has checked that path fits sun_path.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool answers =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

} // namespace

std::string ControlChannel::socketPath(const std::string& programFolder) {
    // Both open() and sendControlRequest check that this path and its NUL terminator fit
    // sockaddr_un's sun_path.
    return programFolder + "Data/.control.sock";
}

ControlChannel::ControlChannel(ServerController& controller, std::string programFolder)
    : state_(std::make_shared<State>(controller, std::move(programFolder))) {}

ControlChannel::~ControlChannel() {
    // The acceptor is closed first, so its pending accept ends with operation_aborted and starts
    // no new session while the live ones are closed.
    error_code ignored;
    state_->acceptor.close(ignored);
    state_->retry.cancel();
    for (const auto& weak : state_->sessions) {
        if (const auto session = weak.lock()) {
            session->close();
        }
    }
    if (state_->bound) {
        ::unlink(state_->path.c_str());
    }
}

bool ControlChannel::open() {
    const std::string& path = state_->path;
    // The path needs room for its NUL terminator, so a path exactly as long as sun_path is
    // refused.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        error_ = "the control socket path is too long: " + path;
        return false;
    }
    struct stat folderStatus {};
    if (::stat(state_->folder.c_str(), &folderStatus) != 0) {
        error_ = "cannot read the owner of " + state_->folder + ": " + std::strerror(errno);
        return false;
    }
    state_->owner = folderStatus.st_uid;
    // Checked before the unlink, so a socket file that a live server answers on is never removed.
    // A file nobody answers on is treated as left over.
    if (socketAnswers(path)) {
        error_ = "another server answers on " + path + "; this one has no control channel";
        return false;
    }
    ::unlink(path.c_str()); // left over from a server that ended without removing it

    // open, bind, chmod and listen each run only while error is clear, so the first failure is the
    // one reported.
    error_code error;
    state_->acceptor.open(stream_protocol(), error);
    if (!error) {
        state_->acceptor.bind(stream_protocol::endpoint(path), error);
    }
    if (!error) {
        state_->bound = true;
        // Nobody can connect before listen(), so the mode is set before anyone can.
        if (::chmod(path.c_str(), 0600) != 0) {
            error = error_code(errno, boost::system::system_category());
        }
    }
    if (!error) {
        state_->acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    }
    // On failure the acceptor is closed and a socket file this call created is removed, leaving
    // nothing bound.
    if (error) {
        error_ = "cannot open the control channel " + path + ": " + error.message();
        error_code ignored;
        state_->acceptor.close(ignored);
        if (state_->bound) {
            ::unlink(path.c_str());
            state_->bound = false;
        }
        return false;
    }
    // Accepting starts only after listen() succeeded.
    startAccept(state_);
    return true;
}

std::vector<std::string> ControlChannel::handleRequest(ServerController& controller,
                                                       const std::string& programFolder,
                                                       std::string_view line) {
    // One trailing CR is dropped, so a client that ends lines with CRLF is understood.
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
    // Verb names match exactly, in letter case too.
    const auto verb = std::find_if(std::begin(kVerbs), std::end(kVerbs),
                                   [&](const Verb& v) { return words[0] == v.name; });
    if (verb == std::end(kVerbs)) {
        return failure("unknown request: " + std::string(words[0]));
    }
    // Words after the verb: "kick 7 8" has 2, above kick's maximum of 1, so it gets the usage
    // reply.
    const std::size_t args = words.size() - 1;
    if (args < verb->minArgs || (verb->maxArgs != kText && args > verb->maxArgs)) {
        return failure(std::string("usage: ") + verb->form);
    }
    const std::string name = verb->name;

    if (name == "status") {
        // Reply: OK, then one "key\tvalue" line each for online, open and port.
        std::vector<std::string> lines{
            "OK", std::string("online\t") + (controller.isOnline() ? "yes" : "no"),
            std::string("open\t") + (controller.isOpen() ? "yes" : "no"),
            "port\t" + std::to_string(controller.port())};
        // Thirteen tab-separated fields: "connection", thread id, user, peer address, last
        // command, directory, bytes sent, bytes received, peer port, then direction, file, size
        // and position of the transfer.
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
        // Already on-line is a success without calling startServer.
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
        // kick and message share the thread-id check. The message text is the raw rest after two
        // words, so its spacing is kept.
        const auto threadId = parseThreadId(words[1]);
        if (!threadId) {
            return failure("not a thread id: " + std::string(words[1]));
        }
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
        // An empty string from blockAddress means success; any text is sent back as the ERR
        // reason.
        const std::string warning = controller.blockAddress(std::string(words[1]));
        if (!warning.empty()) {
            return failure(warning);
        }
        return {"OK"};
    }
    if (name == "broadcast") {
        // The targets are the connections in the snapshot taken now; the reply's second line gives
        // the count sendMessageToConnections returns.
        std::vector<ControllerSink::ThreadId> threadIds;
        for (const ConnectionRecord& record : controller.connectionSnapshot()) {
            threadIds.push_back(record.threadId);
        }
        const std::size_t reached = controller.sendMessageToConnections(
            threadIds, std::string(restAfterWords(line, 1)), false, false);
        return {"OK", "reached " + std::to_string(reached)};
    }
    if (name == "messages") {
        std::vector<std::string> lines{"OK"};
        for (const OperatorMessage& message : controller.operatorMessages().snapshot()) {
            lines.push_back(field(message.time) + "\t" + field(message.user) + "\t" +
                            field(message.peerAddress) + "\t" + field(message.message));
        }
        return lines;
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
        // The words after "edit" are parsed again from the raw line, because splitWords would cut
        // a quoted word that holds spaces. words only served the count check.
        const std::optional<std::vector<std::string>> command =
            parseQuotedWords(restAfterWords(line, 1));
        if (!command || command->empty()) {
            return failure("usage: edit \"WORD\" ... (each word in double quotes)");
        }
        // Each request builds a new AccountAdmin on the program folder. A done outcome's text
        // becomes the line after OK, and a refusal's text becomes the ERR reason.
        const AccountAdmin::ServerOutcome outcome =
            AccountAdmin(programFolder).runOnServer(controller, *command);
        if (!outcome.done) {
            return failure(outcome.text);
        }
        return {"OK", outcome.text};
    }
    // Only reload-users and reload-ipmasks remain at this point; every other verb has returned
    // above.
    const ServerController::ReloadResult reloaded =
        name == "reload-users" ? controller.reloadUsers() : controller.reloadIpMasks();
    if (!reloaded.ok()) {
        return failure(reloaded.text);
    }
    return {"OK"};
}

std::string editRequestLine(const std::vector<std::string>& words) {
    // Each word is put in double quotes, with '\\' and '"' escaped by a backslash and control
    // bytes written as \xHH. The line then holds no control character, so it passes isText and no
    // line break can split it. Bytes from 0x80 on pass unchanged. Example: ["say", "a\"b"] gives
    // edit "say" "a\"b".
    static const char* const kHex = "0123456789abcdef";
    std::string line = "edit";
    for (const std::string& word : words) {
        line += " \"";
        for (const char c : word) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '\\' || c == '"') {
                line += '\\';
                line += c;
            } else if (byte < 0x20 || byte == 0x7f) {
                line += "\\x";
                line += kHex[byte >> 4];
                line += kHex[byte & 0xf];
            } else {
                line += c;
            }
        }
        line += '"';
    }
    return line;
}

std::optional<std::vector<std::string>> parseQuotedWords(std::string_view text) {
    // Upper-case hex digits are accepted as well, though editRequestLine writes only lower case.
    const auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::vector<std::string> words;
    std::size_t pos = 0;
    for (;;) {
        // Words are separated by any number of spaces. Empty text gives an empty list, and ""
        // gives one empty word.
        while (pos < text.size() && text[pos] == ' ') {
            ++pos;
        }
        if (pos == text.size()) {
            return words;
        }
        if (text[pos] != '"') {
            return std::nullopt;
        }
        ++pos;
        std::string word;
        for (;;) {
            if (pos >= text.size()) {
                return std::nullopt; // no closing quote
            }
            const char c = text[pos++];
            if (c == '"') {
                break;
            }
            if (c != '\\') {
                word += c;
                continue;
            }
            if (pos >= text.size()) {
                return std::nullopt;
            }
            const char escaped = text[pos++];
            // Only \\, \" and \x with two hex digits are escapes; any other, such as \n, rejects
            // the whole text.
            if (escaped == '\\' || escaped == '"') {
                word += escaped;
            } else if (escaped == 'x' && pos + 2 <= text.size() && hexValue(text[pos]) >= 0 &&
                       hexValue(text[pos + 1]) >= 0) {
                word += static_cast<char>(hexValue(text[pos]) * 16 + hexValue(text[pos + 1]));
                pos += 2;
            } else {
                return std::nullopt;
            }
        }
        // After the closing quote comes a space or the end: "a"b is rejected.
        if (pos < text.size() && text[pos] != ' ') {
            return std::nullopt; // a word must end where its quote ends
        }
        words.push_back(std::move(word));
    }
}

namespace {

// The time left is recomputed each round, so retries after EINTR never stretch the deadline.
// duration_cast truncates, so less than a millisecond left counts as expired.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// True when no process holds the program folder's lock (so no server runs on it).
bool noServerRuns(const std::string& programFolder) {
    // Taking the lock succeeds only when no other process holds it.
    ProgramFolderLock lock(programFolder);
    return lock.tryLockExclusive() == ProgramFolderLock::Result::Locked;
}

} // namespace

ControlResponse sendControlRequest(const std::string& programFolder, const std::string& line,
                                   std::chrono::milliseconds timeout) {
    ControlResponse response;
    // The reason becomes the response's only line.
    const auto fail = [&](ControlResponse::Status status, std::string reason) {
        response.status = status;
        response.lines = {std::move(reason)};
        return response;
    };
    const std::string path = ControlChannel::socketPath(programFolder);
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return fail(ControlResponse::Status::Failed,
                    "the control socket path is too long: " + path);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(ControlResponse::Status::Failed,
                    std::string("cannot make a socket: ") + std::strerror(errno));
    }
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        // No socket file, or nobody listening, reports NoServer only when the lock is free. If a
        // process holds the lock, a server runs but its channel cannot be reached, which counts as
        // Failed.
        if ((error == ENOENT || error == ECONNREFUSED) && noServerRuns(programFolder)) {
            return fail(ControlResponse::Status::NoServer, kNoServerRunningText);
        }
        return fail(ControlResponse::Status::Failed,
                    "cannot reach the control channel " + path + ": " + std::strerror(error));
    }

    // One deadline covers both sending the request and reading the reply.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string request = line + "\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        if (!waitFor(fd, POLLOUT, deadline)) {
            return fail(ControlResponse::Status::Failed, "the server did not take the request");
        }
        const ssize_t n =
            ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break; // the server may have answered (and closed) already: read its reply
        }
        // On EAGAIN or EINTR nothing was sent, and the loop waits again.
        sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    std::string received;
    std::vector<std::string> lines;
    bool ended = false;
    while (!ended) {
        // Complete lines are taken out before any more is read, so a reply already buffered ends
        // the loop without another wait.
        const std::size_t newline = received.find('\n');
        if (newline != std::string::npos) {
            std::string l = received.substr(0, newline);
            received.erase(0, newline + 1);
            if (l == ".") {
                ended = true;
            } else {
                // Dots are removed only from the second line on, matching responseText: "..x"
                // becomes ".x", and ".." becomes ".".
                lines.push_back(!lines.empty() && l.size() > 1 && l[0] == '.' ? l.substr(1) : l);
            }
            continue;
        }
        if (!waitFor(fd, POLLIN, deadline)) {
            return fail(ControlResponse::Status::Failed, "no complete response in time");
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            break; // a refusal is one line without the end mark
        }
    }
    if (lines.empty()) {
        return fail(ControlResponse::Status::Failed,
                    "the server closed the channel without a response");
    }
    // A first line of "OK" means success, with the following lines as the result.
    if (lines[0] == "OK") {
        response.status = ControlResponse::Status::Ok;
        lines.erase(lines.begin());
        response.lines = std::move(lines);
        return response;
    }
    if (lines[0].rfind("ERR", 0) == 0) {
        response.status = ControlResponse::Status::Error;
        // "ERR not allowed" leaves "not allowed"; a bare "ERR" gives "unspecified error".
        lines[0] = lines[0].size() > 4 ? lines[0].substr(4) : std::string("unspecified error");
        response.lines = std::move(lines);
        return response;
    }
    return fail(ControlResponse::Status::Failed, "not a response: " + lines[0]);
}

int runControlCommand(const std::string& programFolder, const std::vector<std::string>& args,
                      std::ostream& out, std::ostream& err) {
    // Exit statuses: 0 on success, 1 for an ERR reply or a failed exchange, 2 for bad arguments, 4
    // when no server runs.
    if (args.empty()) {
        err << "usage: ctl VERB [ARGS...] (status, online, offline, open, close, kick THREADID, "
               "block ADDRESS, message THREADID TEXT..., broadcast TEXT..., messages, "
               "statistics, reload-users, reload-ipmasks)\n";
        return 2;
    }
    std::string line;
    for (const std::string& arg : args) {
        // A line break would end the request early. Arguments are joined with single spaces:
        // "message", "7", "hi there" gives "message 7 hi there".
        if (arg.find_first_of("\r\n") != std::string::npos) {
            err << "ctl: an argument cannot hold a line break\n";
            return 2;
        }
        line += line.empty() ? "" : " ";
        line += arg;
    }
    const ControlResponse response = sendControlRequest(programFolder, line);
    switch (response.status) {
    case ControlResponse::Status::Ok:
        for (const std::string& l : response.lines) {
            out << l << "\n";
        }
        return 0;
    case ControlResponse::Status::Error:
        // On an ERR reply the reason goes to err and any further lines go to out.
        err << "ctl: " << response.lines[0] << "\n";
        for (std::size_t i = 1; i < response.lines.size(); ++i) {
            out << response.lines[i] << "\n";
        }
        return 1;
    case ControlResponse::Status::NoServer:
        err << response.lines[0] << "\n";
        return 4;
    case ControlResponse::Status::Failed:
        break;
    }
    err << "ctl: " << response.lines[0] << "\n";
    return 1;
}

} // namespace tarvik
