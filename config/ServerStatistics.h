#pragma once

#include "common/DataFileLoad.h"
#include "common/TransferOutcome.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace tarvik {

// One set of the seven server counters, as read at one moment.
struct StatisticsValues {
    std::uint32_t received = 0;
    std::uint32_t sent = 0;
    std::uint32_t connections = 0;
    std::uint32_t downloads = 0;
    std::uint32_t uploads = 0;
    std::uint32_t failedDownloads = 0;
    std::uint32_t failedUploads = 0;

    bool operator==(const StatisticsValues&) const = default;
};

// Traffic, login and transfer counters of the server, kept for this run and for all runs.
// The all-runs set persists in "statis.wfd" in the data folder. All counters are unsigned
// 32-bit and wrap.
//
// The controller thread makes every change except one: the connection thread of a closing
// logged-in connection takes its login off this run's connection count. Counters are atomic,
// so readers on other threads (the console) always see whole values.
class ServerStatistics {
public:
    // dataFolder ends with "/"; the file is dataFolder + "statis.wfd".
    explicit ServerStatistics(std::string dataFolder);

    // Reads the all-runs counters. A missing file changes nothing and gives true; a foreign
    // header or an unreadable file changes nothing and gives false; a short file keeps the
    // counters read before its end and gives false, as does one with bytes after the
    // counters. lastLoad() says which.
    bool load();
    // How the last load went.
    const DataFileLoad& lastLoad() const { return lastLoad_; }
    // Writes the all-runs counters atomically (58 bytes). False when the file could not be
    // written; callers ignore it.
    bool save() const;

    // One traffic event: bytes sent or received, or a transfer outcome (a TransferOutcome
    // value from Downloaded to UploadFailed). Anything else changes nothing.
    void apply(TrafficKind kind, std::uint64_t amount);
    // A user logged in: both connection counters go up.
    void loginCounted();
    // A logged-in connection closed: this run's connection count goes down, never below 0.
    void loggedInConnectionClosed();
    // All fourteen counters to 0.
    void reset();

    StatisticsValues thisRun() const { return values(thisRun_); }
    StatisticsValues allRuns() const { return values(allRuns_); }

    const std::string& filePath() const { return path_; }

private:
    struct Counters {
        std::atomic<std::uint32_t> received{0};
        std::atomic<std::uint32_t> sent{0};
        std::atomic<std::uint32_t> connections{0};
        std::atomic<std::uint32_t> downloads{0};
        std::atomic<std::uint32_t> uploads{0};
        std::atomic<std::uint32_t> failedDownloads{0};
        std::atomic<std::uint32_t> failedUploads{0};
    };

    static StatisticsValues values(const Counters& counters);
    void addToBoth(std::atomic<std::uint32_t> Counters::*counter, std::uint32_t amount);

    std::string path_;
    DataFileLoad lastLoad_;
    Counters thisRun_;
    Counters allRuns_;
};

} // namespace tarvik
