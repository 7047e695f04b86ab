#pragma once

#include "engine/BurstLimit.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace tarvik {

// Receives a copy of every log line of one connection (the administrator's monitor).
class SessionMonitor {
public:
    virtual ~SessionMonitor() = default;
    virtual void onLogLine(const std::string& line) = 0;
};

// The session of one control connection. Owned by its CConnectSocket and touched only on the
// connection's own thread; other threads see its identity only as the connection's published
// snapshot (CConnectThread::publish).
class CDataSocket;

struct SessionState {
    bool passiveMode = false;
    std::int64_t restOffset = 0; // 64-bit: files past 4 GiB can be resumed
    std::int32_t portNumber = -1;
    std::string portAddress;
    std::shared_ptr<CDataSocket> dataSocket;
    std::shared_ptr<SessionMonitor> monitor;
    bool loggedIn = false;
    bool protectData = false;
    bool epsvAll = false; // after EPSV ALL only EPSV may set up data connections
    // Identity: the label of every log line ("(not logged in)" before USER), the name of the
    // last successful login, and the peer, read once when the connection is handed over.
    std::string userName = "(not logged in)";
    std::string loginName;
    std::string peerAddress;
    int peerPort = 0;
    // What the administrator's views show: the last command (passwords masked) and the folder
    // of the last successful CWD.
    std::string lastCommand;
    std::string displayDir = "/";
    std::deque<std::string> commandQueue;
    bool renameFromIsFile = false;
    std::string renameFrom;
    std::string receiveBuffer;
    std::string currentDir;
    // SITE MSG messages this connection may send to the administrator per second.
    static constexpr std::size_t kSiteMessagesPerSecond = 5;
    BurstLimit siteMessages{kSiteMessagesPerSecond, std::chrono::seconds(1)};
};

} // namespace tarvik
