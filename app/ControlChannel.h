#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

class ServerController;

// The control channel of a running daemon: a Unix stream socket "Data/.control.sock" in the
// program folder (mode 0600), served on the controller thread. Only root and the owner of the
// program folder may talk to it.
//
// A client sends one request line of text (at most kMaxRequest bytes, ended by LF) and gets
// one response: lines, the first "OK" or "ERR <reason>", ended by a line ".". A body line that
// starts with "." is sent with one more "." in front. Requests:
//
//     status                  "online<TAB>yes|no", "open<TAB>yes|no", "port<TAB>PORT", then
//                             one line per connection: "connection<TAB>ID<TAB>USER<TAB>
//                             ADDRESS<TAB>LAST COMMAND<TAB>DIRECTORY<TAB>BYTES SENT<TAB>
//                             BYTES RECEIVED<TAB>PEER PORT<TAB>TRANSFER<TAB>FILE<TAB>SIZE<TAB>
//                             POSITION" (TRANSFER none, download, upload or listing; tabs
//                             and line breaks inside a field become spaces)
//     online | offline        takes the server on-line or off-line
//     open | close            accepts new connections again, or refuses them
//     kick ID                 ends a connection without a reply
//     block ADDRESS           adds the address to the IP access list as refused
//     message ID TEXT...      sends the text to one connection as a "214" line
//     broadcast TEXT...       sends the text to every current connection
//     messages                the users' messages to the administrator, oldest first
//     statistics              the counters of this run and of all runs
//     reload-users            reads user.wfd again (the run-time counters stay)
//     reload-ipmasks          reads ipmask.wfd again
//     edit "WORD" ...         an administration command (user, ipmask, filemask, setting and
//                             their removals) made by the server on its own stores (see
//                             editRequestLine); the body is the line the command prints
class ControlChannel {
public:
    static constexpr std::size_t kMaxRequest = 4096; // bytes, without the LF
    static constexpr std::size_t kMaxClients = 8;    // served at the same time
    static constexpr std::chrono::seconds kClientLifetime{10};

    // programFolder ends with "/".
    static std::string socketPath(const std::string& programFolder);

    ControlChannel(ServerController& controller, std::string programFolder);
    // Closes every client and removes the socket file.
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Controller thread. Binds the socket and starts accepting. A socket file nobody answers on
    // is left over from an ended server and is replaced; one that answers belongs to another
    // server of the same folder, and the channel stays closed. False with errorText() then.
    bool open();
    const std::string& errorText() const { return error_; }

    // The response to one request line (controller thread): "OK" or "ERR ...", then the body
    // lines, without the final "." and without dot-stuffing.
    static std::vector<std::string> handleRequest(ServerController& controller,
                                                  const std::string& programFolder,
                                                  std::string_view line);

    struct State;

private:
    std::shared_ptr<State> state_;
    std::string error_;
};

// The client side: one request to the server of a program folder.
struct ControlResponse {
    enum class Status {
        Ok,
        Error,    // the server answered "ERR ..."; lines[0] holds the reason
        NoServer, // no server runs on the program folder
        Failed    // the channel cannot be reached or broke; lines[0] says why
    };
    Status status = Status::Failed;
    std::vector<std::string> lines; // the body after "OK", or the reason
};

ControlResponse sendControlRequest(const std::string& programFolder, const std::string& line,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(15));

extern const char* const kNoServerRunningText;

// The request that hands an administration command to the running server: "edit", then each
// word in double quotes, with "\\" and "\"" for a backslash and a double quote and "\xHH" for
// a control character, so that any word (empty, with blanks) arrives as it was typed.
std::string editRequestLine(const std::vector<std::string>& words);
// The words of the quoted text after "edit"; nothing when the quoting is broken.
std::optional<std::vector<std::string>> parseQuotedWords(std::string_view text);

// `ctl VERB [ARGS...]`: prints the response body to out (or the reason to err). Exit status
// 0 on "OK", 1 on "ERR" or a broken channel, 2 on a malformed command line, 4 when no server
// runs on the folder.
int runControlCommand(const std::string& programFolder, const std::vector<std::string>& args,
                      std::ostream& out, std::ostream& err);

} // namespace tarvik
