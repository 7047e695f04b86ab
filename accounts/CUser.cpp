/*
 * Stores and restores an account record in the users data file and resets its ratio credits.
 * serialize and deserialize walk the fields in one fixed stored order, which differs from the
 * declaration order in CUser.h, so the two must be changed together; the directory list comes
 * last, after its count. The preset credits tie the methods together: deserialize copies the
 * stored credits into them, serialize writes them instead of the running credits in the
 * per-session ratio modes, and restorePresetCredit copies them back.
 */
#include "accounts/CUser.h"

namespace tarvik {

namespace {

// Modes 0 (files per session) and 1 (KB per session); any other value, including one outside 0..3,
// is treated as an over-all-sessions mode.
bool sessionRatioMode(std::int32_t mode) {
    return mode == 0 || mode == 1;
}

} // namespace

void CUser::restorePresetCredit() {
    if (sessionRatioMode(ratioMode)) {
        fileCredit = presetFileCredit;
        byteCredit = presetByteCredit;
    }
}

void CUser::serialize(ArchiveWriter& out) const {
    out.writeString(name);
    out.writeString(password);
    out.writeInt32(minPasswordLength);
    for (const std::string* text : {&infoName, &infoAddress, &infoCity, &infoState, &infoCountry,
                                    &infoZip, &infoPhone, &infoFax, &infoEmail, &infoOther}) {
        out.writeString(*text);
    }
    out.writeInt32(disabled);
    out.writeInt32(uploadSpeedLimit);
    out.writeInt32(downloadSpeedLimit);
    out.writeInt32(maxConnections);
    out.writeInt32(maxConnectionsPerIp);
    out.writeUInt32(bytesReceived);
    out.writeUInt32(bytesSent);
    out.writeInt32(loginCount);
    out.writeInt32(filesDownloaded);
    out.writeInt32(filesUploaded);
    out.writeInt32(failedDownloads);
    out.writeInt32(failedUploads);
    out.writeString(lastLoginIp);
    out.writeString(lastLoginTime);
    // Example: in mode 0 with a preset of 5 files and 2 left, 5 is stored; in mode 2 the 2 is
    // stored, so spent credit carries over.
    const bool restore = sessionRatioMode(ratioMode);
    out.writeFloat(restore ? presetFileCredit : fileCredit);
    out.writeUInt32(restore ? presetByteCredit : byteCredit);
    out.writeInt32(ratioDownloads);
    out.writeInt32(ratioUploads);
    out.writeInt32(ratioMode);
    out.writeInt32(ratioEnabled);
    out.writeUInt32(quotaUsed);
    out.writeUInt32(quotaMax);
    out.writeInt32(quotaEnabled);
    out.writeInt32(hideHiddenFiles);
    out.writeInt32(canSendMessage);
    out.writeInt32(canChangePassword);
    MaskEntry::writeList(out, ipMasks);
    MaskEntry::writeList(out, fileMasks);
    // The count precedes the entries so deserialize knows how many entries to read.
    out.writeCompactCount(static_cast<std::uint32_t>(directories.size()));
    for (const CDirectory& directory : directories) {
        directory.serialize(out);
    }
}

bool CUser::deserialize(ArchiveReader& in) {
    if (!in.readString(name) || !in.readString(password) || !in.readInt32(minPasswordLength)) {
        return false;
    }
    for (std::string* text : {&infoName, &infoAddress, &infoCity, &infoState, &infoCountry,
                              &infoZip, &infoPhone, &infoFax, &infoEmail, &infoOther}) {
        if (!in.readString(*text)) {
            return false;
        }
    }
    // Must name the same fields in the same order as serialize; && stops at the first failed read,
    // leaving the later fields untouched.
    const bool fixedPart =
        in.readInt32(disabled) && in.readInt32(uploadSpeedLimit) &&
        in.readInt32(downloadSpeedLimit) && in.readInt32(maxConnections) &&
        in.readInt32(maxConnectionsPerIp) && in.readUInt32(bytesReceived) &&
        in.readUInt32(bytesSent) && in.readInt32(loginCount) && in.readInt32(filesDownloaded) &&
        in.readInt32(filesUploaded) && in.readInt32(failedDownloads) &&
        in.readInt32(failedUploads) && in.readString(lastLoginIp) && in.readString(lastLoginTime) &&
        in.readFloat(fileCredit) && in.readUInt32(byteCredit) && in.readInt32(ratioDownloads) &&
        in.readInt32(ratioUploads) && in.readInt32(ratioMode) && in.readInt32(ratioEnabled) &&
        in.readUInt32(quotaUsed) && in.readUInt32(quotaMax) && in.readInt32(quotaEnabled) &&
        in.readInt32(hideHiddenFiles) && in.readInt32(canSendMessage) &&
        in.readInt32(canChangePassword);
    if (!fixedPart || !MaskEntry::readList(in, ipMasks) || !MaskEntry::readList(in, fileMasks)) {
        return false;
    }
    std::uint32_t directoryCount = 0;
    if (!in.readCompactCount(directoryCount, CDirectory::kMinStoredBytes)) {
        return false;
    }
    for (std::uint32_t i = 0; i < directoryCount; ++i) {
        CDirectory directory;
        if (!directory.deserialize(in)) {
            return false;
        }
        // Entries are appended, so directories must start empty for the read to reproduce the
        // stored list.
        directories.push_back(std::move(directory));
    }
    // Set only after a complete read: the credits just read become the values restorePresetCredit
    // returns to.
    presetFileCredit = fileCredit;
    presetByteCredit = byteCredit;
    return true;
}

} // namespace tarvik
