/*
 * Runs a program as a child process whose standard output and error both feed one pipe, and
 * collects what it writes in a growing buffer. waitForLine scans that buffer line by line from a
 * saved position and reads more from the pipe only when no complete matching line is buffered.
 * waitForExit reaps the child without blocking, reads output in 20 ms slices in between, and
 * drains what is left once the child has ended. The destructor kills and reaps a child not yet
 * seen to exit, then closes the read end.
 */
#include "tests/support/ChildProcess.h"

#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarvik::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // In the child, both streams are pointed at the write end and the original descriptors are
    // closed. If execv fails, _exit(127) ends the child without running the parent's copied
    // cleanup.
    if (pid_ == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv;
        // The program path also serves as argv[0], and the given arguments follow it.
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // Only the read end stays open in the parent, so a read reports end of output once every
    // writer has closed its end.
    outFd_ = fds[0];
}

ChildProcess::~ChildProcess() {
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) {
        ::close(outFd_);
    }
}

// Returns false on time-out, on poll or read error, and at end of output (read returns 0); it
// returns true only when bytes were appended.
bool ChildProcess::readSome(std::chrono::milliseconds timeout) {
    pollfd p{outFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    char buffer[4096];
    const ssize_t n = ::read(outFd_, buffer, sizeof buffer);
    if (n <= 0) {
        return false;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> ChildProcess::waitForLine(const std::string& text,
                                                     std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t end;
        // scanned_ persists across calls, so each line is looked at once, and a non-matching line
        // is never returned later. A trailing part without '\n' waits for more data.
        while ((end = output_.find('\n', scanned_)) != std::string::npos) {
            std::string line = output_.substr(scanned_, end - scanned_);
            scanned_ = end + 1;
            if (line.find(text) != std::string::npos) {
                return line;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // End of output ends the wait at once, even with time left.
        if (left.count() <= 0 || !readSome(left)) {
            return std::nullopt;
        }
    }
}

void ChildProcess::signal(int signalNumber) {
    if (!exited_) {
        ::kill(pid_, signalNumber);
    }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            // After the child is reaped, whatever is still in the pipe is read with zero waits
            // until nothing remains.
            while (readSome(std::chrono::milliseconds(0))) {
            }
            if (WIFEXITED(status)) {
                return WEXITSTATUS(status);
            }
            // A child killed by a signal reports the negated signal number, e.g. -9 for SIGKILL;
            // any other status gives -1.
            return WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
        }
        // Reading for up to 20 ms also paces the loop between waitpid checks.
        readSome(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

} // namespace tarvik::test
