#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::test {

// One item of the settings file: a number or a text.
struct SettingItem {
    bool numeric = true;
    std::string value;

    static SettingItem number(long long value) { return {true, std::to_string(value)}; }
    static SettingItem text(std::string value) { return {false, std::move(value)}; }
};
using SettingItems = std::map<std::string, SettingItem>;

// The text of the settings file: Serverport = port first, then the items in name order (an
// item named Serverport is left out), every line ending in CR LF.
std::string settingsFileText(std::uint16_t port, const SettingItems& items);

// The daemon in a temporary program folder, on a free loopback port.
//
//     DaemonFixture daemon(TARVIK_DAEMON_PATH, {{"Timeout", SettingItem::number(1)}});
//     writeFile(daemon.dataDir() + "user.wfd", ...);   // before start, if needed
//     ASSERT_TRUE(daemon.start());
//     FtpTestClient client;
//     ASSERT_TRUE(client.connect(daemon.port()));
//
// The child gets TARVIK_NO_POWER_ACTIONS=1 in its environment.
class DaemonFixture {
public:
    explicit DaemonFixture(std::string daemonPath, SettingItems settings = {});
    // Stops a daemon that still runs and reports a failure unless it exits with status 0.
    ~DaemonFixture();
    DaemonFixture(const DaemonFixture&) = delete;
    DaemonFixture& operator=(const DaemonFixture&) = delete;

    // The program folder (ends with "/"); "Data/" in it exists from construction on.
    const std::string& home() const { return home_.path(); }
    std::string dataDir() const { return home_.path() + "Data/"; }
    std::uint16_t port() const { return port_; }
    // The items written at the next start().
    SettingItems& settings() { return settings_; }

    // Writes the settings file and runs the daemon with --home (and the extra arguments).
    // Waits up to timeout until the port listens; otherwise records a test failure with the
    // daemon's output and returns false. May be called again after stop().
    bool start(const std::vector<std::string>& extraArgs = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // SIGTERM, then the exit status (-signal when killed by one). A daemon that does not end
    // in time is recorded as a failure and killed. Nothing when it never ran.
    std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running() const { return process_ != nullptr && !exitStatus_; }
    std::optional<int> exitStatus() const { return exitStatus_; }

    // The daemon's echo of its log lines (null before the first start).
    ChildProcess* process() { return process_.get(); }
    std::optional<std::string>
    waitForLine(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything the daemon has printed so far (reads what is pending first).
    std::string output();
    // Reads pending output without moving waitForLine's position. Long tests can call it now
    // and then so that the daemon never blocks on a full output pipe.
    void drainOutput();

    // The log files under "log/": TarvikServer.log and the dated *.txt files, in name order.
    std::string logFileText() const;

private:
    bool listening() const;

    std::string daemonPath_;
    SettingItems settings_;
    TempDir home_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    std::optional<int> exitStatus_;
};

} // namespace tarvik::test
