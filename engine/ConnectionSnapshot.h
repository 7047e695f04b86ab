#pragma once

#include "engine/ControllerSink.h"

#include <cstdint>
#include <string>

namespace tarvik {

// The transfer a connection is running, as shown in the user list and `ctl status`.
struct TransferProgress {
    enum class Direction { None, Download, Upload, Listing };
    Direction direction = Direction::None;
    std::string fileName;       // the virtual path the command named
    std::uint64_t size = 0;     // the file's size for a download; 0 when not known
    std::uint64_t position = 0; // bytes moved so far, from the start of the file
};

// One control connection as the administrator sees it, copied for display. The connection's
// thread publishes it; any thread may take a copy.
struct ConnectionSnapshot {
    ControllerSink::ThreadId threadId = 0;
    std::string userName; // the session's label, "(not logged in)" before USER
    std::string loginName;
    bool loggedIn = false;
    std::string peerAddress;
    int peerPort = 0;
    std::string lastCommand; // passwords masked
    std::string displayDirectory;
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;
    TransferProgress transfer;
};

} // namespace tarvik
