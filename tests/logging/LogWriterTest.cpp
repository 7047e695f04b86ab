#include "logging/LogWriter.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tarvik;

namespace {

// Collects what the writer writes; while closed, the writer thread waits inside its write, as
// it would on a terminal that nobody reads.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    bool writerWaiting = false;
    std::vector<std::string> written;

    LogWriter::WriteBatch writer() {
        return [this](const std::deque<std::string>& lines) {
            std::unique_lock lock(mutex);
            writerWaiting = true;
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            writerWaiting = false;
            written.insert(written.end(), lines.begin(), lines.end());
            changed.notify_all();
        };
    }
    void setOpen(bool value) {
        std::lock_guard lock(mutex);
        open = value;
        changed.notify_all();
    }
    void waitUntilWriterWaits() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return writerWaiting; });
    }
};

} // namespace

TEST(LogWriter, UnboundedWriterKeepsEveryLineInOrderAcrossThreads) {
    Gate gate;
    LogWriter writer(gate.writer());
    std::mutex order;
    std::vector<std::string> pushed;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                std::lock_guard lock(order); // the order the lines were handed over in
                const std::string line = std::to_string(t) + ":" + std::to_string(i);
                pushed.push_back(line);
                writer.push(line);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    writer.flush();
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.written, pushed);
    EXPECT_EQ(writer.droppedTotal(), 0u);
}

TEST(LogWriter, StalledOutputNeverBlocksTheCallerAndDropsAreReportedInPlace) {
    Gate gate;
    {
        LogWriter writer(gate.writer(), 3, [](std::size_t dropped) {
            return std::to_string(dropped) + " lines dropped";
        });
        gate.setOpen(false);
        writer.push("first"); // taken by the writer, which then stalls on the output
        gate.waitUntilWriterWaits();
        for (int i = 0; i < 10000; ++i) { // returns although nothing is written meanwhile
            writer.push("line " + std::to_string(i));
        }
        EXPECT_EQ(writer.droppedTotal(), 9997u);
        gate.setOpen(true);
        writer.flush();
        writer.push("after");
        writer.flush();
    }
    const std::vector<std::string> expected{
        "first", "line 0", "line 1", "line 2", "9997 lines dropped", "after"};
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.written, expected);
}

// Lines of a burst are gathered for a moment before they are written, but a line is never
// held until more come: without a flush, a lone line and then a short burst still come out.
TEST(LogWriter, LinesComeOutWithoutAFlushAndWithoutMoreLines) {
    Gate gate;
    LogWriter writer(gate.writer());
    const auto writtenWithin = [&gate](std::size_t count, std::chrono::seconds bound) {
        std::unique_lock lock(gate.mutex);
        return gate.changed.wait_for(lock, bound, [&] { return gate.written.size() >= count; });
    };
    writer.push("alone");
    EXPECT_TRUE(writtenWithin(1, std::chrono::seconds(5)));
    for (int i = 0; i < 5; ++i) {
        writer.push("burst " + std::to_string(i));
    }
    EXPECT_TRUE(writtenWithin(6, std::chrono::seconds(5)));
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.written.back(), "burst 4");
}

TEST(LogWriter, DestructionWritesWhatIsStillQueued) {
    Gate gate;
    {
        LogWriter writer(gate.writer());
        gate.setOpen(false);
        writer.push("a");
        gate.waitUntilWriterWaits();
        writer.push("b");
        writer.push("c");
        gate.setOpen(true);
    }
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.written, (std::vector<std::string>{"a", "b", "c"}));
}
