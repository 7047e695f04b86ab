#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarvik {

// Lines handed over by any thread and written, in order, by one thread of its own, so that a
// slow disk or terminal never holds up the thread that logs. With a bound, lines beyond it are
// dropped and counted (the count is written as a line of its own once the writer catches up);
// without one (0) no line is ever lost. Lines that come in a burst are written together, a
// few milliseconds after the first.
class LogWriter {
public:
    // Writes a batch of lines; the writer calls it outside its lock.
    using WriteBatch = std::function<void(const std::deque<std::string>&)>;
    // The line that reports dropped lines.
    using DroppedText = std::function<std::string(std::size_t dropped)>;

    explicit LogWriter(WriteBatch write, std::size_t bound = 0, DroppedText dropped = {});
    // Writes what is queued, then ends the thread.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    void push(std::string line);
    // Returns once every line pushed before the call was written (or dropped).
    void flush();
    std::size_t droppedTotal() const;

private:
    void run();

    WriteBatch write_;
    std::size_t bound_;
    DroppedText droppedText_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<std::string> queue_;
    std::size_t droppedSinceReport_ = 0;
    std::size_t droppedTotal_ = 0;
    std::uint64_t pushed_ = 0;  // lines taken in (dropped ones included)
    std::uint64_t handled_ = 0; // lines written or dropped
    std::size_t enough_;        // lines that end gathering at once
    int flushing_ = 0;          // callers waiting in flush()
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tarvik
