#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace tarvik {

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

// `ctl VERB [ARGS...]`: prints the response body to out (or the reason to err). Exit status
// 0 on "OK", 1 on "ERR" or a broken channel, 2 on a malformed command line, 4 when no server
// runs on the folder.
int runControlCommand(const std::string& programFolder, const std::vector<std::string>& args,
                      std::ostream& out, std::ostream& err);

} // namespace tarvik
