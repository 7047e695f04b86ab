#include "logging/LogWriter.h"

namespace tarvik {

LogWriter::LogWriter(WriteBatch write, std::size_t bound, DroppedText dropped)
    : write_(std::move(write)), bound_(bound), droppedText_(std::move(dropped)),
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
    }
    wake_.notify_one();
}

void LogWriter::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = pushed_;
    written_.wait(lock, [&] { return handled_ >= target && droppedSinceReport_ == 0; });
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
