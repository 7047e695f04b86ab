#include "logging/LogWriter.h"

#include <algorithm>
#include <chrono>

namespace tarvik {

namespace {

// Lines come in bursts (a command, its reply, the lines of a transfer): the writer waits this
// long for more before it writes, so that a burst costs one wake-up of its thread rather than
// one per line, unless enough lines are already waiting or someone waits for them.
constexpr std::chrono::milliseconds kGatherTime{2};
constexpr std::size_t kGatherLines = 256;

} // namespace

LogWriter::LogWriter(WriteBatch write, std::size_t bound, DroppedText dropped)
    : write_(std::move(write)), bound_(bound), droppedText_(std::move(dropped)),
      // With a bound, half of it at most, so that gathering never makes lines drop.
      enough_(bound == 0 ? kGatherLines : std::clamp<std::size_t>(bound / 2, 1, kGatherLines)),
      thread_([this] { run(); }) {}

LogWriter::~LogWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LogWriter::push(std::string line) {
    {
        std::lock_guard lock(mutex_);
        ++pushed_;
        if (bound_ != 0 && queue_.size() >= bound_) {
            ++droppedSinceReport_;
            ++droppedTotal_;
            ++handled_;
            return;
        }
        queue_.push_back(std::move(line));
        // The writer waits either for a first line or, gathering, for enough of them.
        if (queue_.size() != 1 && queue_.size() != enough_) {
            return;
        }
    }
    wake_.notify_one();
}

void LogWriter::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = pushed_;
    ++flushing_;
    wake_.notify_one(); // no gathering while someone waits
    written_.wait(lock, [&] { return handled_ >= target && droppedSinceReport_ == 0; });
    --flushing_;
}

std::size_t LogWriter::droppedTotal() const {
    std::lock_guard lock(mutex_);
    return droppedTotal_;
}

void LogWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || droppedSinceReport_ != 0; });
        if (queue_.empty() && droppedSinceReport_ == 0) {
            return; // stopping with nothing left to write
        }
        wake_.wait_for(lock, kGatherTime, [&] {
            return stopping_ || flushing_ != 0 || queue_.size() >= enough_ ||
                   droppedSinceReport_ != 0;
        });
        std::deque<std::string> batch;
        batch.swap(queue_);
        const std::size_t count = batch.size();
        // The report follows the lines that were queued before the drops began.
        if (queue_.empty() && droppedSinceReport_ != 0 && droppedText_) {
            batch.push_back(droppedText_(droppedSinceReport_));
        }
        droppedSinceReport_ = 0;
        lock.unlock();
        write_(batch);
        lock.lock();
        handled_ += count;
        written_.notify_all();
    }
}

} // namespace tarvik
