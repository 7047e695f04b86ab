/*
 * Keeps the account records and the global file masks in memory, answers per-account questions
 * from sessions, and mirrors everything to the users data file. Every lookup goes through
 * findAccount, a linear scan by name ignoring case, under one recursive mutex. Changes that
 * persist take saveMutex_ first, then mutex_ to change the records and serialize them, and write
 * the bytes after releasing mutex_. A successful write then resets per-session credits in memory.
 * Replacing the account list pairs new records with running ones by name, so live counters survive
 * an edit.
 */
#include "accounts/UserDatabase.h"

#include "accounts/MaskEvaluation.h"
#include "common/ArchiveReader.h"
#include "common/ArchiveWriter.h"
#include "common/AtomicFile.h"
#include "common/DataFileLoad.h"
#include "common/StringUtil.h"

#include <optional>
#include <utility>

namespace tarvik {

namespace {

constexpr std::string_view kHeader = "Tarvik Server Users Data";

using Lock = std::lock_guard<std::recursive_mutex>;

// The statistics counter an event code counts, or nullptr for other codes. Works on const
// and non-const records alike.
template <typename User> auto* eventCounter(User& account, std::int32_t eventCode) {
    // Codes 2 to 6 map to the five event counters. Any other code gives nullptr, so countUserEvent
    // ignores it and userEventCount reports 0.
    switch (eventCode) {
    case 2:
        return &account.filesDownloaded;
    case 3:
        return &account.filesUploaded;
    case 4:
        return &account.failedDownloads;
    case 5:
        return &account.failedUploads;
    case 6:
        return &account.loginCount;
    default:
        // All returns of a function with a deduced auto* type must agree, so nullptr is cast to
        // the counter's pointer type, which is const for a const record.
        return static_cast<decltype(&account.loginCount)>(nullptr);
    }
}

// Takes over what belongs to the running server rather than to the edited record.
void carryRunTimeCounters(const CUser& from, CUser& to) {
    // Copies statistics, the last login and the live connection counts. Credits, used quota and
    // the password are not carried; replaceEditedAccounts decides those itself.
    to.filesDownloaded = from.filesDownloaded;
    to.filesUploaded = from.filesUploaded;
    to.failedDownloads = from.failedDownloads;
    to.failedUploads = from.failedUploads;
    to.loginCount = from.loginCount;
    to.bytesReceived = from.bytesReceived;
    to.bytesSent = from.bytesSent;
    to.lastLoginIp = from.lastLoginIp;
    to.lastLoginTime = from.lastLoginTime;
    to.liveConnections = from.liveConnections;
    to.liveIpConnections = from.liveIpConnections;
}

} // namespace

// The folder is joined to the file name as it is, with no separator added.
UserDatabase::UserDatabase(std::string dataFolder) : path_(std::move(dataFolder) + "user.wfd") {}

// Returns the first account whose name is equal ignoring case, so the earlier of two names that
// differ only in case answers for both. The pointer stays valid only until accounts_ changes.
CUser* UserDatabase::findAccount(std::string_view name) {
    for (CUser& account : accounts_) {
        if (equalsIgnoreCase(account.name, name)) {
            return &account;
        }
    }
    return nullptr;
}

const CUser* UserDatabase::findAccount(std::string_view name) const {
    // Casting away const is sound here because the non-const overload only reads.
    return const_cast<UserDatabase*>(this)->findAccount(name);
}

bool UserDatabase::loadUsers() {
    Lock lock(mutex_);
    // Both lists are emptied before reading, so a failed load never mixes old records with the
    // file's records.
    accounts_.clear();
    fileMasks_.clear();

    lastLoad_ = loadDataFile(path_, kHeader, [this](ArchiveReader& in) {
        // The account count is not checked against the remaining bytes up front: a truncated file
        // keeps every account read whole before the damage. Nothing is reserved from the count,
        // and each record needs bytes of its own, so a forged count ends at the end of the data.
        std::int32_t accountCount = 0;
        // A negative count is refused at once rather than treated as zero.
        if (!in.readInt32(accountCount) || accountCount < 0) {
            return DataFileLoad::brokenOff("no accounts", in);
        }
        for (std::int32_t i = 0; i < accountCount; ++i) {
            CUser account;
            if (!account.deserialize(in)) {
                // The report names how many accounts came through whole, for example 2 of a
                // declared 5.
                return DataFileLoad::brokenOff(
                    std::to_string(accounts_.size()) + " of " +
                        countText(static_cast<std::size_t>(accountCount), "account", "accounts"),
                    in);
            }
            accounts_.push_back(std::move(account));
        }
        // Built at each call, so the counts reflect what had been read when reading stopped.
        const auto readText = [&] {
            return countText(accounts_.size(), "account", "accounts") + " and " +
                   countText(fileMasks_.size(), "file mask", "file masks");
        };
        // The accounts already read are kept when only the mask list is broken.
        if (!MaskEntry::readList(in, fileMasks_)) {
            return DataFileLoad::brokenOff(readText(), in);
        }
        return DataFileLoad::endOfData(readText(), in);
    });
    return lastLoad_.succeeded();
}

DataFileLoad UserDatabase::lastLoad() const {
    Lock lock(mutex_);
    return lastLoad_;
}

// Takes saveMutex_ first and then mutex_, the order every saving method uses. The bytes are
// written after mutex_ is released.
bool UserDatabase::saveUsers() {
    std::lock_guard save(saveMutex_);
    std::string bytes;
    {
        Lock lock(mutex_);
        bytes = fileBytesLocked();
    }
    return writeFile(bytes);
}

// The layout mirrors loadUsers: the header, an int32 account count, each account, then the file
// mask list.
std::string UserDatabase::fileBytesLocked() const {
    ArchiveWriter out;
    out.writeString(kHeader);
    out.writeListCount(static_cast<std::int32_t>(accounts_.size()));
    for (const CUser& account : accounts_) {
        account.serialize(out);
    }
    MaskEntry::writeList(out, fileMasks_);
    return out.bytes();
}

bool UserDatabase::writeFile(const std::string& bytes) {
    // Outside the lock: connection threads go on using the accounts while the disk works.
    switch (writeFileAtomically(path_, bytes)) {
    case AtomicWriteResult::Written: {
        // The file now holds the preset credits of the per-session ratio modes; so does memory.
        Lock lock(mutex_);
        for (CUser& account : accounts_) {
            // restorePresetCredit runs only after a successful write. A failed or skipped write
            // leaves the in-memory credits as they were.
            account.restorePresetCredit();
        }
        return true;
    }
    case AtomicWriteResult::CannotOpen:
        // CannotOpen counts as success but skips the credit reset above.
        return true; // an unwritable folder is skipped silently
    case AtomicWriteResult::WriteFailed:
        break;
    }
    return false;
}

// Checks in this order: the account must exist, the password must match exactly unless the stored
// one is empty, and the account must not be disabled. Only then is the record copied out.
bool UserDatabase::checkPassword(std::string_view name, std::string_view password,
                                 CUser& account) const {
    Lock lock(mutex_);
    const CUser* found = findAccount(name);
    if (found == nullptr) {
        return false;
    }
    if (!found->password.empty() && found->password != password) {
        return false;
    }
    if (found->disabled != 0) {
        return false;
    }
    // The caller gets a copy, so later changes here do not reach it.
    account = *found;
    return true;
}

bool UserDatabase::getAccount(std::string_view name, CUser& account) const {
    Lock lock(mutex_);
    const CUser* found = findAccount(name);
    if (found == nullptr) {
        return false;
    }
    account = *found;
    return true;
}

// An unknown name or a maxConnections of 0 means no limit. With a limit of 2 and 2 live sessions,
// the answer is false.
bool UserDatabase::mayOpenSession(std::string_view name) const {
    Lock lock(mutex_);
    const CUser* found = findAccount(name);
    return found == nullptr || found->maxConnections == 0 ||
           found->liveConnections < found->maxConnections;
}

// Pairs with releaseSession. Checking with mayOpenSession and counting here are separate calls
// under separate holds of the lock.
void UserDatabase::countSessionOpened(std::string_view name) {
    Lock lock(mutex_);
    if (CUser* found = findAccount(name)) {
        ++found->liveConnections;
    }
}

void UserDatabase::releaseSession(std::string_view name) {
    Lock lock(mutex_);
    CUser* found = findAccount(name);
    // The count never goes below 0, so an extra release leaves it at 0.
    if (found != nullptr && found->liveConnections > 0) {
        --found->liveConnections;
    }
}

bool UserDatabase::mayConnectFromIp(std::string_view name, std::string_view address) const {
    Lock lock(mutex_);
    const CUser* found = findAccount(name);
    if (found == nullptr || found->maxConnectionsPerIp == 0) {
        return true;
    }
    // Keyed by the address text exactly as passed, so counting, checking and releasing must all
    // use the same form of the address.
    const auto entry = found->liveIpConnections.find(std::string(address));
    return entry == found->liveIpConnections.end() || entry->second < found->maxConnectionsPerIp;
}

void UserDatabase::countIpSession(std::string_view name, std::string_view address) {
    Lock lock(mutex_);
    if (CUser* found = findAccount(name)) {
        ++found->liveIpConnections[std::string(address)];
    }
}

void UserDatabase::releaseIpSession(std::string_view name, std::string_view address) {
    Lock lock(mutex_);
    CUser* found = findAccount(name);
    if (found == nullptr) {
        return;
    }
    const auto entry = found->liveIpConnections.find(std::string(address));
    if (entry == found->liveIpConnections.end()) {
        return;
    }
    // An entry is erased once its count reaches 0, so the map holds only addresses with live
    // sessions.
    if (entry->second > 0) {
        --entry->second;
    }
    if (entry->second == 0) {
        found->liveIpConnections.erase(entry);
    }
}

// An unknown account is allowed. Otherwise only a Refused decision from the account's own masks
// blocks, so no decision allows.
bool UserDatabase::ipAllowedForUser(std::string_view name, std::string_view address) const {
    Lock lock(mutex_);
    const CUser* found = findAccount(name);
    return found == nullptr ||
           evaluateAddressMasks(found->ipMasks, address) != MaskDecision::Refused;
}

bool UserDatabase::fileNameAllowed(std::string_view name, std::string_view fileName) const {
    Lock lock(mutex_);
    // The global masks decide first, and their decision is final; even an unknown account is
    // allowed when a global mask allows. Only when the global masks decide nothing do the
    // account's masks apply.
    switch (evaluateMasks(fileMasks_, fileName)) {
    case MaskDecision::Allowed:
        return true;
    case MaskDecision::Refused:
        return false;
    case MaskDecision::NoDecision:
        break;
    }
    const CUser* found = findAccount(name);
    // Reached only when there is no global decision; an unknown account is then refused.
    return found != nullptr && evaluateMasks(found->fileMasks, fileName) != MaskDecision::Refused;
}

void UserDatabase::addBytesReceived(std::string_view name, std::uint32_t count) {
    Lock lock(mutex_);
    if (CUser* found = findAccount(name)) {
        found->bytesReceived += count; // unsigned: wraps modulo 2^32
    }
}

void UserDatabase::addBytesSent(std::string_view name, std::uint32_t count) {
    Lock lock(mutex_);
    if (CUser* found = findAccount(name)) {
        found->bytesSent += count;
    }
}

std::uint32_t UserDatabase::bytesReceived(std::string_view name) const {
    Lock lock(mutex_);
    const CUser* found = findAccount(name);
    return found != nullptr ? found->bytesReceived : 0;
}

std::uint32_t UserDatabase::bytesSent(std::string_view name) const {
    Lock lock(mutex_);
    const CUser* found = findAccount(name);
    return found != nullptr ? found->bytesSent : 0;
}

void UserDatabase::countUserEvent(std::string_view name, std::int32_t eventCode) {
    Lock lock(mutex_);
    if (CUser* found = findAccount(name)) {
        if (std::int32_t* counter = eventCounter(*found, eventCode)) {
            ++*counter;
        }
    }
}

std::int32_t UserDatabase::userEventCount(std::string_view name, std::int32_t eventCode) const {
    Lock lock(mutex_);
    const CUser* found = findAccount(name);
    if (found == nullptr) {
        return 0;
    }
    const std::int32_t* counter = eventCounter(*found, eventCode);
    return counter != nullptr ? *counter : 0;
}

void UserDatabase::setLastLoginIp(std::string_view name, std::string_view address) {
    Lock lock(mutex_);
    if (CUser* found = findAccount(name)) {
        found->lastLoginIp = address;
    }
}

std::string UserDatabase::lastLoginIp(std::string_view name) const {
    Lock lock(mutex_);
    const CUser* found = findAccount(name);
    return found != nullptr ? found->lastLoginIp : std::string();
}

void UserDatabase::setLastLoginTime(std::string_view name, std::string_view time) {
    Lock lock(mutex_);
    if (CUser* found = findAccount(name)) {
        found->lastLoginTime = time;
    }
}

std::string UserDatabase::lastLoginTime(std::string_view name) const {
    Lock lock(mutex_);
    const CUser* found = findAccount(name);
    return found != nullptr ? found->lastLoginTime : std::string();
}

// Clears the statistics but not the live connection counts, which track sessions still open.
void UserDatabase::resetUserStatistics(std::string_view name) {
    Lock lock(mutex_);
    CUser* found = findAccount(name);
    if (found == nullptr) {
        return;
    }
    found->failedDownloads = 0;
    found->failedUploads = 0;
    found->filesDownloaded = 0;
    found->filesUploaded = 0;
    found->loginCount = 0;
    found->bytesReceived = 0;
    found->bytesSent = 0;
    found->lastLoginIp.clear();
    found->lastLoginTime.clear();
}

PasswordChange UserDatabase::changePassword(std::string_view name, std::string_view oldPassword,
                                            std::string_view newPassword) {
    Lock lock(mutex_);
    CUser* found = findAccount(name);
    if (found == nullptr) {
        return PasswordChange::TooShort;
    }
    if (found->canChangePassword == 0) {
        return PasswordChange::NotAllowed;
    }
    if (!equalsIgnoreCase(found->password, oldPassword)) {
        return PasswordChange::OldPasswordWrong;
    }
    // A minimum of 0 or less means no minimum. With a minimum of 6, "abc" gives TooShort and the
    // password stays as it was.
    if (found->minPasswordLength > 0 &&
        newPassword.size() < static_cast<std::size_t>(found->minPasswordLength)) {
        return PasswordChange::TooShort;
    }
    // Only memory changes here; the file takes the new password at the next save.
    found->password = newPassword;
    return PasswordChange::Changed;
}

std::int32_t UserDatabase::downloadSpeedLimit(std::string_view name) const {
    Lock lock(mutex_);
    const CUser* found = findAccount(name);
    return found != nullptr ? found->downloadSpeedLimit : 0;
}

std::int32_t UserDatabase::uploadSpeedLimit(std::string_view name) const {
    Lock lock(mutex_);
    const CUser* found = findAccount(name);
    return found != nullptr ? found->uploadSpeedLimit : 0;
}

void UserDatabase::copyAccounts(std::vector<CUser>& accounts) const {
    Lock lock(mutex_);
    accounts = accounts_;
}

void UserDatabase::replaceAccountsLocked(const std::vector<CUser>& accounts) {
    // Pairing by name survives removed and reordered entries; a renamed account starts its
    // run-time statistics afresh. Each existing account is paired at most once.
    std::vector<CUser> replacement = accounts;
    // paired marks running records already used. Two incoming records with the same name therefore
    // take counters from two different running records, in list order.
    std::vector<bool> paired(accounts_.size(), false);
    for (CUser& account : replacement) {
        for (std::size_t i = 0; i < accounts_.size(); ++i) {
            if (!paired[i] && equalsIgnoreCase(accounts_[i].name, account.name)) {
                carryRunTimeCounters(accounts_[i], account);
                paired[i] = true;
                break;
            }
        }
    }
    // Running records that no incoming record paired with are dropped together with their
    // counters.
    accounts_ = std::move(replacement);
}

// Runtime counters follow by name, then the whole file is written; returns the result of
// writeFile.
bool UserDatabase::replaceAccounts(const std::vector<CUser>& accounts) {
    std::lock_guard save(saveMutex_);
    std::string bytes;
    {
        Lock lock(mutex_);
        replaceAccountsLocked(accounts);
        bytes = fileBytesLocked();
    }
    return writeFile(bytes);
}

bool UserDatabase::editAccounts(const std::function<void(std::vector<CUser>&)>& edit) {
    std::lock_guard save(saveMutex_);
    std::string bytes;
    {
        Lock lock(mutex_);
        std::vector<CUser> accounts = accounts_;
        // edit works on a copy under the lock, so if it throws, accounts_ is untouched. Counters
        // already in the copy are carried again by replaceAccountsLocked, which changes nothing
        // except for accounts the edit renamed.
        edit(accounts);
        replaceAccountsLocked(accounts);
        bytes = fileBytesLocked();
    }
    return writeFile(bytes);
}

bool UserDatabase::replaceEditedAccounts(const std::vector<AccountEdit>& accounts) {
    std::lock_guard save(saveMutex_);
    std::string bytes;
    {
        Lock lock(mutex_);
        std::vector<CUser> replacement;
        replacement.reserve(accounts.size());
        std::vector<bool> paired(accounts_.size(), false);
        for (const AccountEdit& entry : accounts) {
            CUser account = entry.edited;
            // An entry without an original is a new account and is stored exactly as edited. An
            // entry with an original is paired with the first unpaired running record of the
            // original's name.
            if (entry.original) {
                const CUser& original = *entry.original;
                for (std::size_t i = 0; i < accounts_.size(); ++i) {
                    if (paired[i] || !equalsIgnoreCase(accounts_[i].name, original.name)) {
                        continue;
                    }
                    const CUser& running = accounts_[i];
                    carryRunTimeCounters(running, account);
                    // What the administrator left alone keeps what sessions did meanwhile.
                    if (account.fileCredit == original.fileCredit) {
                        account.fileCredit = running.fileCredit;
                    }
                    if (account.byteCredit == original.byteCredit) {
                        account.byteCredit = running.byteCredit;
                    }
                    // Example: the editor loaded quotaUsed 100 and sessions raised it to 150. Left
                    // at 100, it becomes 150; set to 0, it stays 0.
                    if (account.quotaUsed == original.quotaUsed) {
                        account.quotaUsed = running.quotaUsed;
                    }
                    // A password that a session changed meanwhile survives unless the
                    // administrator set another.
                    if (account.password == original.password) {
                        account.password = running.password;
                    }
                    paired[i] = true;
                    break;
                }
            }
            replacement.push_back(std::move(account));
        }
        // Running records matched by no original are dropped.
        accounts_ = std::move(replacement);
        bytes = fileBytesLocked();
    }
    return writeFile(bytes);
}

// Replaces the whole record, live counters included, or appends it; nothing is written to the
// file.
void UserDatabase::addOrReplaceAccount(const CUser& account) {
    Lock lock(mutex_);
    if (CUser* found = findAccount(account.name)) {
        *found = account;
    } else {
        accounts_.push_back(account);
    }
}

std::size_t UserDatabase::accountCount() const {
    Lock lock(mutex_);
    return accounts_.size();
}

void UserDatabase::getFileMasks(std::vector<MaskEntry>& masks) const {
    Lock lock(mutex_);
    masks = fileMasks_;
}

bool UserDatabase::setFileMasks(const std::vector<MaskEntry>& masks) {
    return editFileMasks([&](std::vector<MaskEntry>& current) { current = masks; });
}

// Same save pattern as editAccounts: the accounts stay as they are, the whole file is rewritten,
// and a successful write resets the credits too.
bool UserDatabase::editFileMasks(const std::function<void(std::vector<MaskEntry>&)>& edit) {
    std::lock_guard save(saveMutex_);
    std::string bytes;
    {
        Lock lock(mutex_);
        std::vector<MaskEntry> masks = fileMasks_;
        edit(masks);
        fileMasks_ = std::move(masks);
        bytes = fileBytesLocked();
    }
    return writeFile(bytes);
}

} // namespace tarvik
