#pragma once

#include "accounts/CUser.h"
#include "accounts/MaskEntry.h"
#include "common/DataFileLoad.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// The outcome of a password change, with the codes its callers answer by.
enum class PasswordChange : int { Changed = 0, TooShort = 1, OldPasswordWrong = 2, NotAllowed = 3 };

// The process-wide account store and the global file-mask list, backed by "user.wfd" in the
// data folder.
//
// Accounts are found by name ignoring case; the first matching entry is the account. Every
// operation holds the (recursive) lock from the lookup to its last access of the entry and
// hands out copies only, so connection threads and the controller thread may call any of them
// at any time. A save copies the file's content under the lock and writes it without, so no
// one waits for the disk. An unknown account gets the neutral answer documented per operation.
// An edit callback must not call back into the saves of the same store.
class UserDatabase {
public:
    // dataFolder ends with "/"; the file is dataFolder + "user.wfd".
    explicit UserDatabase(std::string dataFolder);

    // Replaces the accounts and global file masks with the file's content. A missing file
    // loads nothing and gives true. A foreign header or an unreadable file loads nothing and
    // gives false; a damaged file (ending early, or with bytes after its data) keeps the
    // accounts and masks read before the damage and gives false. lastLoad() says which.
    bool loadUsers();
    // How the last loadUsers went.
    DataFileLoad lastLoad() const;
    // Writes the whole file atomically. True when written, and also when the file cannot be
    // created at all (nothing is written then); false when writing failed.
    bool saveUsers();

    // True, with a copy of the account, when the password matches exactly (or the account has
    // none) and the account is not disabled.
    bool checkPassword(std::string_view name, std::string_view password, CUser& account) const;
    // True with a copy of the account; false leaves `account` untouched.
    bool getAccount(std::string_view name, CUser& account) const;

    // Logged-in sessions per account. Unknown account: allowed, counting does nothing.
    bool mayOpenSession(std::string_view name) const;
    void countSessionOpened(std::string_view name);
    void releaseSession(std::string_view name);

    // Logged-in sessions per account and peer address.
    bool mayConnectFromIp(std::string_view name, std::string_view address) const;
    void countIpSession(std::string_view name, std::string_view address);
    void releaseIpSession(std::string_view name, std::string_view address);
    // The account's own IP masks for the peer address; no decision or unknown account: true.
    bool ipAllowedForUser(std::string_view name, std::string_view address) const;
    // Whether a file name (the last component of a virtual path) may be used: the global file
    // masks decide first, and an allowed name is not checked against the account's list;
    // then the account's file masks; no decision: true. Unknown account: false.
    bool fileNameAllowed(std::string_view name, std::string_view fileName) const;

    // Byte statistics, modulo 2^32. Unknown account: nothing, 0.
    void addBytesReceived(std::string_view name, std::uint32_t count);
    void addBytesSent(std::string_view name, std::uint32_t count);
    std::uint32_t bytesReceived(std::string_view name) const;
    std::uint32_t bytesSent(std::string_view name) const;

    // Event codes: 2 file downloaded, 3 file uploaded, 4 failed download, 5 failed upload,
    // 6 login. Other codes count nothing and read 0.
    void countUserEvent(std::string_view name, std::int32_t eventCode);
    std::int32_t userEventCount(std::string_view name, std::int32_t eventCode) const;

    void setLastLoginIp(std::string_view name, std::string_view address);
    std::string lastLoginIp(std::string_view name) const;
    void setLastLoginTime(std::string_view name, std::string_view time);
    std::string lastLoginTime(std::string_view name) const;
    // Clears the counters, byte statistics and last-login texts of the account.
    void resetUserStatistics(std::string_view name);

    // Checks the right to change, then the old password (compared ignoring case), then the
    // new one's length; an unknown account counts as TooShort.
    PasswordChange changePassword(std::string_view name, std::string_view oldPassword,
                                  std::string_view newPassword);

    std::int32_t downloadSpeedLimit(std::string_view name) const;
    std::int32_t uploadSpeedLimit(std::string_view name) const;

    // Administration: the whole list as copies, and its replacement from an edited copy.
    void copyAccounts(std::vector<CUser>& accounts) const;
    // Takes the given list, carrying the run-time statistics and live session counts of each
    // existing account (paired by name ignoring case) over to it, then writes the file.
    // Returns the saveUsers result.
    bool replaceAccounts(const std::vector<CUser>& accounts);
    // Copy, edit and replacement under one hold of the lock, so that nothing a connection
    // counts meanwhile (credits, quota use, a changed password) is lost; the file is written
    // after the lock is let go. An exception from edit leaves the accounts unchanged. Returns
    // the saveUsers result.
    bool editAccounts(const std::function<void(std::vector<CUser>&)>& edit);
    // One entry of the administrator's edited list (the account dialog): the record as edited
    // and, for an account that was in the list copied when editing began, that copy.
    struct AccountEdit {
        CUser edited;
        std::optional<CUser> original;
    };
    // Takes the administrator's edited list as a whole. An entry with an original pairs with
    // the running account of the original's name (ignoring case), whether renamed or not: it
    // takes that account's run-time statistics and live session counts, and its running
    // credits, quota use and password unless the edit changed them (edited differs from
    // original there). Entries without an original (added or copied accounts) are taken as
    // they are; running accounts no entry pairs with are gone. Then writes the file, which puts
    // the credits of modes 0 and 1 back to their preset as every write does. Returns the
    // saveUsers result.
    bool replaceEditedAccounts(const std::vector<AccountEdit>& accounts);
    // Overwrites the account of the same name, or appends the record; the file is not written.
    void addOrReplaceAccount(const CUser& account);
    std::size_t accountCount() const;

    // The global file masks; setFileMasks writes the file and returns the saveUsers result.
    void getFileMasks(std::vector<MaskEntry>& masks) const;
    bool setFileMasks(const std::vector<MaskEntry>& masks);
    // Copy, edit and replacement of the masks under one hold of the lock, then the write. An
    // exception from edit leaves the masks unchanged. Returns the saveUsers result.
    bool editFileMasks(const std::function<void(std::vector<MaskEntry>&)>& edit);

    const std::string& filePath() const { return path_; }

    // Ratios and disk quota (defined in RatioQuota.cpp). Unknown account: ratioEnabled and
    // quotaEnabled give 0, the info outputs stay untouched, mayDownload and reserveQuota give
    // false, the others do nothing. Byte counts are 64-bit; the 32-bit credit and quota
    // fields saturate instead of wrapping. A ratio whose uploads part is 0 is unlimited
    // credit: downloads are always allowed and no credit is earned or spent; a ratio with a
    // negative part earns nothing. The credit is the byte credit in the byte-counting modes
    // (1, 3) and the file credit truncated toward zero in the file-counting modes (0, 2).
    std::int32_t ratioEnabled(std::string_view name) const;
    void ratioInfo(std::string_view name, std::int32_t& downloads, std::int32_t& uploads,
                   std::int64_t& credit, std::int32_t& mode) const;
    // Whether the file at diskPath may be downloaded; in the byte modes its 64-bit length
    // (read from the file system) is compared with the credit, and an unreadable file is
    // refused.
    bool mayDownload(std::string_view name, const std::string& diskPath) const;
    void creditUpload(std::string_view name, std::uint64_t bytes);
    void debitDownload(std::string_view name, std::uint64_t bytes);
    std::int32_t quotaEnabled(std::string_view name) const;
    void quotaInfo(std::string_view name, std::uint32_t& used, std::uint32_t& max) const;
    // Counts the bytes unless used + bytes would exceed the maximum; true when counted or the
    // quota is off.
    bool reserveQuota(std::string_view name, std::uint64_t bytes);
    // reserveQuota for consecutive blocks of blockSize bytes (the last one may be shorter)
    // that together make `bytes`, under one hold of the lock: stops at the first block that
    // does not fit and returns the bytes of the blocks counted before it.
    std::uint64_t reserveQuotaBlocks(std::string_view name, std::uint64_t bytes,
                                     std::uint64_t blockSize);
    // Gives bytes back, flooring the used quota at 0.
    void releaseQuota(std::string_view name, std::uint64_t bytes);

private:
    CUser* findAccount(std::string_view name);
    const CUser* findAccount(std::string_view name) const;
    void replaceAccountsLocked(const std::vector<CUser>& accounts);
    // The file's content for the accounts and masks as they are; mutex_ held.
    std::string fileBytesLocked() const;
    // Writes the content without holding mutex_; saveMutex_ held.
    bool writeFile(const std::string& bytes);

    std::string path_;
    // One save at a time, taken before mutex_: the content is copied under mutex_ and written
    // without it, and a later copy never lands before an earlier one.
    std::mutex saveMutex_;
    mutable std::recursive_mutex mutex_;
    std::vector<CUser> accounts_;
    std::vector<MaskEntry> fileMasks_;
    DataFileLoad lastLoad_;
};

} // namespace tarvik
