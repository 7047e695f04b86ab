#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace tarvik {

// A message an FTP user sent to the administrator (SITE MSG).
struct OperatorMessage {
    std::string user;
    std::string time; // the log time stamp text taken when the message arrived
    std::string peerAddress;
    std::string message;

    bool operator==(const OperatorMessage&) const = default;
};

// The administrator's list of received messages, oldest first. Held by the controller for the
// life of the process: not stored on disk, not bounded, never emptied. Appended on the
// controller thread; snapshot() may be called from any thread (the console reads copies).
class OperatorMessageList {
public:
    // Appends {user, time, peerAddress, message}.
    void add(OperatorMessage message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    // Appends the message with the time stamp of now; gives a copy of the record.
    OperatorMessage addOperatorMessage(std::string user, std::string message,
                                       std::string peerAddress);

    std::vector<OperatorMessage> snapshot() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<OperatorMessage> messages_;
};

} // namespace tarvik
