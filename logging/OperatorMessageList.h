#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tarvik {

// A message an FTP user sent to the administrator (SITE MSG).
struct OperatorMessage {
    std::string user;
    std::string message;
    std::string peerAddress;
    std::string time; // time stamp text
};

// The administrator's list of received messages, newest last.
class OperatorMessageList {
public:
    void add(OperatorMessage message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    std::vector<OperatorMessage> snapshot() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<OperatorMessage> messages_;
};

} // namespace tarvik
