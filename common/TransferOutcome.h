#pragma once

#include <cstdint>

namespace tarvik {

// What a data transfer ended with, counted for the account and for the server. The values
// are the event codes the users data file and the statistics keep.
enum class TransferOutcome : std::int32_t {
    Downloaded = 2,
    Uploaded = 3,
    DownloadFailed = 4,
    UploadFailed = 5,
    Login = 6, // not a transfer: a login, counted for the account with the same counters
};

// The kinds of traffic event a connection reports to the controller's statistics.
enum class TrafficKind : std::int32_t {
    BytesSent = 0,
    BytesReceived = 1,
    Outcome = 2, // the amount is a TransferOutcome value
};

} // namespace tarvik
