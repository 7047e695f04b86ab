#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tarvik {

class ServerController;

// The control channel of a running daemon: a Unix stream socket "Data/.control.sock" in the
// program folder (mode 0600), served on the controller thread. Only root and the owner of the
// program folder may talk to it. ControlRequestHandler answers the requests, ControlClient
// sends them, ControlProtocol holds the texts both sides exchange.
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
//     bans                    the automatic bans in force: "ADDRESS<TAB>SECONDS LEFT" each
//     unban ADDRESS           lifts the automatic ban of the address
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

    struct State;

private:
    std::shared_ptr<State> state_;
    std::string error_;
};

} // namespace tarvik
