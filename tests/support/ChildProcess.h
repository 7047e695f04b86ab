#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarvik::test {

// A child process with its standard output (and error) read through a pipe. Every wait is
// bounded; the destructor kills a child that is still running.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads output until a line containing text appears; the line, or nothing on time-out or
    // end of output.
    std::optional<std::string> waitForLine(const std::string& text,
                                           std::chrono::milliseconds timeout);
    void signal(int signalNumber);
    // Exit status, or nothing when the child did not end in time (or died by a signal: -signal).
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // Everything read from the output so far.
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    bool readSome(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int outFd_ = -1;
    std::string output_;
    std::size_t scanned_ = 0;
    bool exited_ = false;
};

} // namespace tarvik::test
