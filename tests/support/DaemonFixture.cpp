/*
 * Runs the server daemon as a child process for end-to-end tests. It picks a free loopback port
 * and writes a settings XML file with that port into the home folder, then starts the daemon with
 * "--home". It waits until the kernel or a probe connection shows the port listening, and reports
 * an early exit or a time-out. stop sends SIGTERM, escalates to SIGKILL, and keeps the status so
 * later calls return it. Output is read through ChildProcess, and the log files in the home's
 * "log" folder can be joined.
 */
#include "tests/support/DaemonFixture.h"

#include "tests/support/FtpTestClient.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace tarvik::test {

namespace {

using namespace std::chrono_literals;

// <, & and > are always escaped; quotes only inside attributes, so a"b as an attribute becomes
// a&quot;b but stays as is in element text.
std::string escapeXml(const std::string& text, bool attribute) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\'':
            out += attribute ? "&apos;" : "'";
            break;
        case '"':
            out += attribute ? "&quot;" : "\"";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Each setting is one Item element on its own "\r\n"-ended line, with name and type attributes.
std::string itemLine(const std::string& name, const SettingItem& item) {
    return "<Item name=\"" + escapeXml(name, true) + "\" type=\"" +
           (item.numeric ? "numeric" : "string") + "\">" + escapeXml(item.value, false) +
           "</Item>\r\n";
}

// Whether the kernel lists a listening TCP socket on the port (any local address, IPv4 or
// IPv6); nothing when the tables cannot be read.
std::optional<bool> kernelListsListener(std::uint16_t port) {
    // Each table row lists the local address as hex ip:port and a hex state; "0A" is the kernel's
    // listening state. Port 2121 appears as "0849". Nothing is returned only when neither table
    // could be opened.
    bool readAny = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        if (!in) {
            continue;
        }
        readAny = true;
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A") {
                continue;
            }
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) {
                return true;
            }
        }
    }
    return readAny ? std::optional<bool>(false) : std::nullopt;
}

// The daemon echoes every log line; a bigger pipe keeps it from blocking while a test does not
// read the echo. Best effort: the pipe is reached through the child's standard output.
void enlargeOutputPipe(pid_t pid) {
    // readlink yields a "pipe:" target only when the child's fd 1 is a pipe; any other target, or
    // a failed call, returns early. Opening that /proc entry reaches the same pipe.
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/1";
    char target[64] = {};
    if (::readlink(path.c_str(), target, sizeof target - 1) < 0 ||
        std::string(target).rfind("pipe:", 0) != 0) {
        return;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // 1 MiB is tried first and 256 KiB next, for when the larger size is refused.
    for (const int size : {1 << 20, 1 << 18}) {
        if (::fcntl(fd, F_SETPIPE_SZ, size) >= 0) {
            break;
        }
    }
    ::close(fd);
}

} // namespace

std::string settingsFileText(std::uint16_t port, const SettingItems& items) {
    std::string text = "<TarvikServer>\r\n<Settings>\r\n";
    // Serverport always comes first and always carries the fixture's port; a "Serverport" entry in
    // items is skipped so it cannot override it.
    text += itemLine("Serverport", SettingItem::number(port));
    for (const auto& [name, item] : items) {
        if (name != "Serverport") {
            text += itemLine(name, item);
        }
    }
    text += "</Settings>\r\n</TarvikServer>\r\n";
    return text;
}

DaemonFixture::DaemonFixture(std::string daemonPath, SettingItems settings)
    : daemonPath_(std::move(daemonPath)), settings_(std::move(settings)),
      port_(freeLoopbackPort()) {
    std::filesystem::create_directories(dataDir());
    // Port 0 means none was found. It is recorded as a test failure, but construction still
    // completes.
    if (port_ == 0) {
        ADD_FAILURE() << "no free loopback port for the daemon";
    }
}

DaemonFixture::~DaemonFixture() {
    if (running()) {
        const auto status = stop();
        // A non-zero status, including a negative signal status, fails the test and shows the
        // daemon's output.
        if (status && *status != 0) {
            ADD_FAILURE() << "the daemon ended with status " << *status << "; its output:\n"
                          << process_->output();
        }
    }
}

bool DaemonFixture::listening() const {
    if (const auto listed = kernelListsListener(port_)) {
        return *listed;
    }
    // The 100 ms connect probe is used only when neither /proc table can be read.
    FtpTestClient probe(100ms);
    return probe.connect(port_);
}

bool DaemonFixture::start(const std::vector<std::string>& extraArgs,
                          std::chrono::milliseconds timeout) {
    if (running()) {
        ADD_FAILURE() << "the daemon is already running";
        return false;
    }
    // The settings file is rewritten on every start, so a restart uses the current settings_. The
    // environment variable set next is inherited by the child.
    writeFile(home() + "TarvikServer.xml", settingsFileText(port_, settings_));
    ::setenv("TARVIK_NO_POWER_ACTIONS", "1", 1);
    std::vector<std::string> args = {"--home", home()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // Resetting destroys any earlier ChildProcess, which kills it if it is still running.
    process_.reset();
    exitStatus_.reset();
    process_ = std::make_unique<ChildProcess>(daemonPath_, args);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Each round checks listening first, then early exit, then the deadline, so a daemon that
        // is already listening succeeds even at the deadline.
        if (listening()) {
            enlargeOutputPipe(process_->pid());
            return true;
        }
        // Reading the output in between is the 20 ms pause of this loop.
        if (const auto status = process_->waitForExit(20ms)) {
            exitStatus_ = status;
            ADD_FAILURE() << "the daemon ended with status " << *status
                          << " before listening on port " << port_ << "; its output:\n"
                          << process_->output();
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "the daemon did not listen on port " << port_ << " within "
                          << timeout.count() << " ms; its output:\n"
                          << process_->output();
            process_->signal(SIGKILL);
            exitStatus_ = process_->waitForExit(5s);
            return false;
        }
    }
}

std::optional<int> DaemonFixture::stop(std::chrono::milliseconds timeout) {
    // Gives the stored status when the daemon already ended, or nothing when it was never started.
    if (!process_ || exitStatus_) {
        return exitStatus_;
    }
    process_->signal(SIGTERM);
    exitStatus_ = process_->waitForExit(timeout);
    if (!exitStatus_) {
        ADD_FAILURE() << "the daemon did not exit within " << timeout.count()
                      << " ms of SIGTERM; its output:\n"
                      << process_->output();
        process_->signal(SIGKILL);
        exitStatus_ = process_->waitForExit(5s);
    }
    return exitStatus_;
}

std::optional<std::string> DaemonFixture::waitForLine(const std::string& text,
                                                      std::chrono::milliseconds timeout) {
    if (!process_) {
        return std::nullopt;
    }
    return process_->waitForLine(text, timeout);
}

void DaemonFixture::drainOutput() {
    if (!running()) {
        return;
    }
    // waitForExit reads the pipe without touching waitForLine's position; a round that reads
    // nothing costs one 20 ms poll.
    std::size_t before;
    // Rounds repeat while each one adds output, so the pipe is read until it goes quiet; an exit
    // seen meanwhile is recorded.
    do {
        before = process_->output().size();
        exitStatus_ = process_->waitForExit(1ms);
    } while (!exitStatus_ && process_->output().size() > before);
}

std::string DaemonFixture::output() {
    drainOutput();
    return process_ ? process_->output() : std::string();
}

std::string DaemonFixture::logFileText() const {
    std::vector<std::string> files;
    std::error_code error;
    // With the error_code form, a missing "log" folder yields empty text instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(home() + "log", error)) {
        const std::string name = entry.path().filename().string();
        if (name == "TarvikServer.log" || entry.path().extension() == ".txt") {
            files.push_back(entry.path().string());
        }
    }
    // Sorting puts the yyyymmdd.txt files in date order before "TarvikServer.log", since digits
    // sort before 'T'.
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) {
        text += readFile(file);
    }
    return text;
}

} // namespace tarvik::test
