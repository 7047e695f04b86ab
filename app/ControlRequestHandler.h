#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

class ServerController;

// The answers of a running server to the requests of its control channel (the requests are
// listed in ControlChannel.h). Used on the controller thread.
class ControlRequestHandler {
public:
    // programFolder ends with "/".
    ControlRequestHandler(ServerController& controller, std::string programFolder);

    // The response to one request line: "OK" or "ERR ...", then the body lines, without the
    // final "." and without dot-stuffing.
    std::vector<std::string> handle(std::string_view line) const;

private:
    ServerController& controller_;
    std::string programFolder_;
};

} // namespace tarvik
