#pragma once

#include <cstddef>
#include <deque>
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
// life of the process, not stored on disk. It keeps the newest messages up to its bound: a
// message past it pushes the oldest out, so that a flood of messages cannot grow memory
// without end. Appended on the controller thread; snapshot() may be called from any thread
// (the console reads copies).
class OperatorMessageList {
public:
    static constexpr std::size_t kDefaultBound = 1000;

    explicit OperatorMessageList(std::size_t bound = kDefaultBound) : bound_(bound) {}

    // Appends {user, time, peerAddress, message}, dropping the oldest past the bound.
    void add(OperatorMessage message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        while (messages_.size() > bound_) {
            messages_.pop_front();
        }
    }
    // Appends the message with the time stamp of now; gives a copy of the record.
    OperatorMessage addOperatorMessage(std::string user, std::string message,
                                       std::string peerAddress);

    std::vector<OperatorMessage> snapshot() const {
        std::lock_guard lock(mutex_);
        return {messages_.begin(), messages_.end()};
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    std::size_t bound() const { return bound_; }

private:
    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::deque<OperatorMessage> messages_;
};

} // namespace tarvik
