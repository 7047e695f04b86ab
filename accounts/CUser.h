#pragma once

#include "accounts/CDirectory.h"
#include "accounts/MaskEntry.h"
#include "common/ArchiveReader.h"
#include "common/ArchiveWriter.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarvik {

// An FTP account: password, information texts, limits, statistics, ratio credits, quota,
// access masks and directory entries. A default-constructed record is a new account.
//
// Fields marked run-time are never stored; a record read from the users data file has them at
// 0 and empty.
class CUser {
public:
    std::string name;
    std::string password; // clear text; "" accepts any password
    std::string infoName;
    std::string infoAddress;
    std::string infoCity;
    std::string infoState;
    std::string infoCountry;
    std::string infoZip;
    std::string infoPhone;
    std::string infoFax;
    std::string infoEmail;
    std::string infoOther;
    std::int32_t downloadSpeedLimit = 0;  // KB/s, 0 = no limit (downloads and listings)
    std::int32_t uploadSpeedLimit = 0;    // KB/s, 0 = no limit
    std::int32_t maxConnections = 0;      // logged-in sessions at once, 0 = no limit
    std::int32_t liveConnections = 0;     // run-time: logged-in sessions now
    std::int32_t maxConnectionsPerIp = 0; // 0 = no limit
    std::int32_t minPasswordLength = 0;   // for passwords the user changes; <= 0 = no limit
    std::uint32_t bytesReceived = 0;      // wraps at 2^32
    std::uint32_t bytesSent = 0;          // wraps at 2^32
    std::int32_t loginCount = 0;
    std::int32_t filesDownloaded = 0;
    std::int32_t filesUploaded = 0;
    std::int32_t failedDownloads = 0;
    std::int32_t failedUploads = 0;
    std::string lastLoginIp;
    std::string lastLoginTime;
    float presetFileCredit = 0;
    std::uint32_t presetByteCredit = 0;
    float fileCredit = 0;
    std::uint32_t byteCredit = 0;
    std::int32_t ratioDownloads = 1;
    std::int32_t ratioUploads = 1;
    std::int32_t ratioMode = 0; // 0 files/session, 1 KB/session, 2 files overall, 3 KB overall
    std::int32_t ratioEnabled = 0;
    std::uint32_t quotaUsed = 0;
    std::uint32_t quotaMax = 0;
    std::int32_t quotaEnabled = 0;
    std::int32_t hideHiddenFiles = 1;
    std::int32_t canChangePassword = 0;
    std::int32_t canSendMessage = 1;
    std::vector<MaskEntry> ipMasks;
    std::vector<MaskEntry> fileMasks;
    std::vector<CDirectory> directories;
    std::map<std::string, std::int32_t> liveIpConnections; // run-time: sessions per address
    std::int32_t disabled = 0;

    // Size of the smallest stored record: 14 empty strings, 25 int32/uint32/float fields, two
    // empty mask lists and an empty directory list.
    static constexpr std::size_t kMinStoredBytes = 14 * 1 + 25 * 4 + 2 * 4 + 2;

    bool operator==(const CUser&) const = default;

    // In the per-session ratio modes (0 and 1) the running credit starts from the preset
    // again; the over-all-sessions modes (2 and 3) keep it.
    void restorePresetCredit();

    // Writes the record in its stored order. The credits are written as restorePresetCredit()
    // would leave them; the caller applies that rule in memory once the file is written.
    void serialize(ArchiveWriter& out) const;

    // Reads a stored record into this (freshly constructed) record; the presets take the
    // stored credits. False when the data ends or is damaged; the record is then incomplete.
    bool deserialize(ArchiveReader& in);
};

} // namespace tarvik
