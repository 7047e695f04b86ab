#pragma once

#include "accounts/MaskEntry.h"
#include "common/DataFileLoad.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// The global allow/refuse list of address masks, consulted when a control connection starts,
// backed by "ipmask.wfd" in the data folder.
//
// The file holds the header string "Tarvik Server Security Data", an int32 count and the
// entries (string mask, int32 refuse). Every operation holds one lock for its whole duration,
// so connection threads may ask isAddressRefused while the controller thread edits the list;
// a save copies the file's content under the lock and writes it without.
class IpAccessList {
public:
    // dataFolder ends with "/"; the file is dataFolder + "ipmask.wfd".
    explicit IpAccessList(std::string dataFolder);

    // Replaces the entries with the file's content. A missing file loads nothing and gives
    // true. A foreign header or an unreadable file loads nothing and gives false; a damaged file
    // (ending early, or with bytes after its data) keeps the entries read before the damage
    // and gives false. lastLoad() says which.
    bool loadIpMasks();
    // How the last loadIpMasks went.
    DataFileLoad lastLoad() const;
    // Writes the file atomically. True when written, and also when the file cannot be created
    // at all (nothing is written then); false when writing failed.
    bool saveIpMasks();

    // True when the entries refuse the address (IPv4 or IPv6 text, see evaluateAddressMasks);
    // allowed and no decision give false.
    bool isAddressRefused(std::string_view address) const;

    void copyIpMasks(std::vector<MaskEntry>& entries) const;
    // Takes the list and writes the file; returns the saveIpMasks result.
    bool replaceIpMasks(const std::vector<MaskEntry>& entries);
    // Copy, edit and replacement under one hold of the lock, then the write. An exception
    // from edit leaves the list unchanged. Returns the saveIpMasks result.
    bool editIpMasks(const std::function<void(std::vector<MaskEntry>&)>& edit);

    enum class AddResult {
        Added,         // appended and written
        AlreadyListed, // an entry with the same mask ignoring case exists; nothing changed
        NotSaved       // appended, but writing the file failed
    };
    // Appends the entry unless its mask is already listed (compared ignoring case). The caller
    // tells the administrator alreadyListedText(mask) in that case.
    AddResult addIpMask(std::string_view mask, RefuseFlag refuse);
    // "<mask> is already in blocked list", and the caption of the warning that shows it.
    static std::string alreadyListedText(std::string_view mask);
    static constexpr std::string_view kWarningCaption = "TarvikServer";

    const std::string& filePath() const { return path_; }

private:
    // The file's content for the entries as they are; mutex_ held.
    std::string fileBytesLocked() const;
    // Writes the content without holding mutex_; saveMutex_ held.
    bool writeFile(const std::string& bytes) const;

    std::string path_;
    // One save at a time, taken before mutex_: the content is copied under mutex_ and written
    // without it, and a later copy never lands before an earlier one.
    std::mutex saveMutex_;
    mutable std::mutex mutex_;
    std::vector<MaskEntry> entries_;
    DataFileLoad lastLoad_;
};

} // namespace tarvik
