/*
 * Counts traffic, logins and transfer outcomes in two parallel sets of atomic counters, one for
 * this run and one for all runs, and persists only the all-runs set. load and save use the same
 * fixed order of seven 32-bit values after a header string. apply, loginCounted and reset change
 * both sets together, while loggedInConnectionClosed lowers only this run's count.
 */
#include "config/ServerStatistics.h"

#include "common/ArchiveReader.h"
#include "common/ArchiveWriter.h"
#include "common/AtomicFile.h"

#include <optional>
#include <string_view>
#include <utility>

namespace tarvik {

namespace {

constexpr std::string_view kHeader = "Tarvik Server Statistics Data";

} // namespace

ServerStatistics::ServerStatistics(std::string dataFolder)
    : path_(std::move(dataFolder) + "statis.wfd") {}

bool ServerStatistics::load() {
    lastLoad_ = loadDataFile(path_, kHeader, [this](ArchiveReader& in) {
        // In file order; a short file leaves the rest as they were.
        std::size_t counted = 0;
        for (std::atomic<std::uint32_t>* counter :
             {&allRuns_.received, &allRuns_.sent, &allRuns_.connections, &allRuns_.downloads,
              &allRuns_.uploads, &allRuns_.failedDownloads, &allRuns_.failedUploads}) {
            std::uint32_t value = 0;
            if (!in.readUInt32(value)) {
                // The message names how many counters arrived: a file that ends inside the fourth
                // value gives "3 of 7 counters".
                return DataFileLoad::brokenOff(std::to_string(counted) + " of 7 counters", in);
            }
            counter->store(value);
            ++counted;
        }
        return DataFileLoad::endOfData("7 counters", in);
    });
    return lastLoad_.succeeded();
}

bool ServerStatistics::save() const {
    // Writes in the order load reads: received, sent, connections, downloads, uploads, failed
    // downloads, failed uploads.
    const StatisticsValues all = allRuns();
    ArchiveWriter out;
    out.writeString(kHeader);
    for (std::uint32_t value : {all.received, all.sent, all.connections, all.downloads, all.uploads,
                                all.failedDownloads, all.failedUploads}) {
        out.writeUInt32(value);
    }
    return writeFileAtomically(path_, out.bytes()) == AtomicWriteResult::Written;
}

// A pointer to member lets one helper add to the same field of both sets. Each fetch_add is atomic
// on its own, so a reader may see this run's set updated before the all-runs set.
void ServerStatistics::addToBoth(std::atomic<std::uint32_t> Counters::*counter,
                                 std::uint32_t amount) {
    (thisRun_.*counter).fetch_add(amount);
    (allRuns_.*counter).fetch_add(amount);
}

void ServerStatistics::apply(TrafficKind kind, std::uint64_t amount) {
    // Byte counters wrap modulo 2^32, so only the low 32 bits of the amount matter.
    const auto bytes = static_cast<std::uint32_t>(amount);
    switch (kind) {
    case TrafficKind::BytesSent:
        addToBoth(&Counters::sent, bytes);
        break;
    case TrafficKind::BytesReceived:
        addToBoth(&Counters::received, bytes);
        break;
    case TrafficKind::Outcome:
        // Outcome codes above UploadFailed are dropped before the cast, so Login (6) never reaches
        // the switch; codes 0 and 1 fall to default.
        if (amount > static_cast<std::uint64_t>(TransferOutcome::UploadFailed)) {
            break;
        }
        switch (static_cast<TransferOutcome>(amount)) {
        case TransferOutcome::Downloaded:
            addToBoth(&Counters::downloads, 1);
            break;
        case TransferOutcome::Uploaded:
            addToBoth(&Counters::uploads, 1);
            break;
        case TransferOutcome::DownloadFailed:
            addToBoth(&Counters::failedDownloads, 1);
            break;
        case TransferOutcome::UploadFailed:
            addToBoth(&Counters::failedUploads, 1);
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
}

void ServerStatistics::loginCounted() {
    // Logins count in both sets, but only this run's count is lowered on close. The all-runs count
    // only grows with logins, while this run's rises and falls with logged-in connections.
    addToBoth(&Counters::connections, 1);
}

void ServerStatistics::loggedInConnectionClosed() {
    // A reset while users are logged in may have put the count at 0 already.
    std::uint32_t current = thisRun_.connections.load();
    // compare_exchange_weak reloads current on failure, so the loop retries against the latest
    // value and stops at 0 instead of wrapping to the maximum.
    while (current > 0 && !thisRun_.connections.compare_exchange_weak(current, current - 1)) {
    }
}

void ServerStatistics::reset() {
    for (Counters* counters : {&thisRun_, &allRuns_}) {
        counters->received = 0;
        counters->sent = 0;
        counters->connections = 0;
        counters->downloads = 0;
        counters->uploads = 0;
        counters->failedDownloads = 0;
        counters->failedUploads = 0;
    }
}

StatisticsValues ServerStatistics::values(const Counters& counters) {
    return {counters.received.load(),     counters.sent.load(),    counters.connections.load(),
            counters.downloads.load(),    counters.uploads.load(), counters.failedDownloads.load(),
            counters.failedUploads.load()};
}

} // namespace tarvik
