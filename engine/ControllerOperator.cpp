// The administrator's operations on the connections of the controller: messages, kick, block,
// monitors and the list shown in the front-end.

#include "common/LogTimestamp.h"
#include "common/StringUtil.h"
#include "engine/CConnectThread.h"
#include "engine/ServerController.h"
#include "engine/SessionState.h"
#include "logging/Placeholders.h"

#include <algorithm>
#include <cassert>

namespace tarvik {

// The check exists only in builds without NDEBUG; in other builds this does nothing, so callers
// still have to keep to the controller thread.
void ServerController::assertControllerThread() const {
    assert(onControllerThread() && "controller thread only");
}

// Scans under connectionsLock_ for the first connection with this id that has not finished, so a
// finished thread with the same id is skipped; nullptr when there is none. The returned shared
// pointer keeps the connection alive after the lock is released.
std::shared_ptr<CConnectThread>
ServerController::findConnection(ControllerSink::ThreadId threadId) const {
    std::lock_guard lock(connectionsLock_);
    for (const auto& thread : connections_) {
        if (thread->threadId() == threadId && !thread->finished()) {
            return thread;
        }
    }
    return nullptr;
}

// One record per entry of connectionList(), in its order, each taken from that connection's own
// snapshot(); nothing is filtered here.
std::vector<ConnectionRecord> ServerController::connectionSnapshot() const {
    assertControllerThread();
    std::vector<ConnectionRecord> records;
    for (const auto& thread : connectionList()) {
        records.push_back(thread->snapshot());
    }
    return records;
}

// True means the line was posted to the connection's thread, not that the user read it; unlike the
// broadcast, a connection still before its login is reached too.
bool ServerController::sendMessageToConnection(ControllerSink::ThreadId threadId,
                                               const std::string& text, bool withTimestamp,
                                               bool withReplyNotice) {
    assertControllerThread();
    const auto thread = findConnection(threadId);
    if (!thread) {
        return false;
    }
    thread->postSendToUser(
        userMessageLine(text, withTimestamp ? logTimestamp() : std::string(), withReplyNotice));
    return true;
}

std::size_t
ServerController::sendMessageToConnections(const std::vector<ControllerSink::ThreadId>& threadIds,
                                           const std::string& text, bool withTimestamp,
                                           bool withReplyNotice) {
    assertControllerThread();
    // The line is built once, so every recipient gets the same timestamp.
    const std::string line =
        userMessageLine(text, withTimestamp ? logTimestamp() : std::string(), withReplyNotice);
    // Counts only the ids that led to a posted line: for ids 1, 2 and 3, where 2 is unknown and 3
    // not yet logged in, the result is 1. An id listed twice is sent to and counted twice.
    std::size_t reached = 0;
    for (const ControllerSink::ThreadId threadId : threadIds) {
        // A broadcast goes to the users of the list: connections still before their login are
        // not among them.
        if (const auto thread = findConnection(threadId); thread && thread->loggedIn()) {
            thread->postSendToUser(line); // each thread gets its own copy
            ++reached;
        }
    }
    return reached;
}

// True once the quit is posted; the connection ends later on its own thread. An unknown or
// finished id gives false.
bool ServerController::kickConnection(ControllerSink::ThreadId threadId) {
    assertControllerThread();
    const auto thread = findConnection(threadId);
    if (!thread) {
        return false;
    }
    thread->postQuit();
    return true;
}

// Gives an empty string, after telling the sink the list changed, whenever addIpMask returns
// anything but AlreadyListed; an address already listed is logged as an error, and the same
// warning is returned for the caller to show.
std::string ServerController::blockAddress(const std::string& address) {
    assertControllerThread();
    if (ipAccess_.addIpMask(address, RefuseFlag::Refuse) !=
        IpAccessList::AddResult::AlreadyListed) {
        notifySink(&ControllerSink::onIpMasksReplaced);
        return {};
    }
    std::string warning = IpAccessList::alreadyListedText(address);
    logController(MessageKind::Error, logTimestamp() + " " + warning);
    return warning;
}

// A null monitor, as detachMonitor passes, clears the connection's monitor; false when the id has
// no live connection.
bool ServerController::attachMonitor(ControllerSink::ThreadId threadId,
                                     std::shared_ptr<SessionMonitor> monitor) {
    assertControllerThread();
    const auto thread = findConnection(threadId);
    if (!thread) {
        return false;
    }
    thread->postSetMonitor(std::move(monitor));
    return true;
}

bool ServerController::detachMonitor(ControllerSink::ThreadId threadId) {
    return attachMonitor(threadId, nullptr);
}

// The sink is told only after both steps, so a view reading the counters then finds them at 0.
void ServerController::resetStatistics() {
    assertControllerThread();
    foldTraffic(); // what was counted before the reset goes with it
    statistics_.reset();
    notifySink(&ControllerSink::onStatisticsReset);
}

// The sink is told whether or not the save succeeded; the return value reports only the save.
bool ServerController::editAccounts(const std::function<void(std::vector<CUser>&)>& edit) {
    assertControllerThread();
    const bool saved = users_.editAccounts(edit);
    notifySink(&ControllerSink::onAccountsReplaced);
    return saved;
}

bool ServerController::replaceEditedAccounts(
    const std::vector<UserDatabase::AccountEdit>& accounts) {
    assertControllerThread();
    // Copied before the replacement, so the old options can still be compared afterwards.
    std::vector<CUser> before;
    users_.copyAccounts(before);
    const bool saved = users_.replaceEditedAccounts(accounts);
    // Cached listings were made with the old option; any change of it drops them all.
    const bool hiddenChanged = std::any_of(accounts.begin(), accounts.end(), [&](const auto& e) {
        return std::any_of(before.begin(), before.end(), [&](const CUser& old) {
            return e.original && equalsIgnoreCase(old.name, e.original->name) &&
                   old.hideHiddenFiles != e.edited.hideHiddenFiles;
        });
    });
    if (hiddenChanged) {
        directoryCache_.clear();
    }
    notifySink(&ControllerSink::onAccountsReplaced);
    return saved;
}

void ServerController::restartPassiveTimer() {
    assertControllerThread();
    passiveAddress_.restartTimer();
}

// The global file masks belong to the account list as the sink sees it, so the accounts
// notification is the one sent.
bool ServerController::editFileMasks(const std::function<void(std::vector<MaskEntry>&)>& edit) {
    assertControllerThread();
    const bool saved = users_.editFileMasks(edit);
    notifySink(&ControllerSink::onAccountsReplaced);
    return saved;
}

bool ServerController::editIpMasks(const std::function<void(std::vector<MaskEntry>&)>& edit) {
    assertControllerThread();
    const bool saved = ipAccess_.editIpMasks(edit);
    notifySink(&ControllerSink::onIpMasksReplaced);
    return saved;
}

// Reads into a separate database first, so a damaged file changes nothing and the sink is not
// told; only a good read is copied into users_.
ServerController::ReloadResult ServerController::reloadUsers() {
    assertControllerThread();
    UserDatabase fresh(programFolder_ + "Data/");
    if (!fresh.loadUsers()) {
        return {ReloadResult::Outcome::FileDamaged,
                fresh.filePath() + " is damaged; the server keeps its accounts"};
    }
    std::vector<CUser> accounts;
    fresh.copyAccounts(accounts);
    std::vector<MaskEntry> masks;
    fresh.getFileMasks(masks);
    // Because of &&, setFileMasks is skipped when replaceAccounts already failed; the sink is told
    // whatever the save gave.
    const bool saved = users_.replaceAccounts(accounts) && users_.setFileMasks(masks);
    notifySink(&ControllerSink::onAccountsReplaced);
    if (!saved) {
        return {ReloadResult::Outcome::NotWritten,
                "the accounts were taken but " + fresh.filePath() + " could not be written"};
    }
    // The log line and the empty ReloadResult come only when both the read and the save succeeded.
    logController(MessageKind::System,
                  logTimestamp() + " Accounts read again from " + fresh.filePath() + ".");
    return {};
}

// Same order as reloadUsers: a separate list is loaded first, so a damaged file leaves ipAccess_
// and the sink untouched.
ServerController::ReloadResult ServerController::reloadIpMasks() {
    assertControllerThread();
    IpAccessList fresh(programFolder_ + "Data/");
    if (!fresh.loadIpMasks()) {
        return {ReloadResult::Outcome::FileDamaged,
                fresh.filePath() + " is damaged; the server keeps its IP access list"};
    }
    std::vector<MaskEntry> entries;
    fresh.copyIpMasks(entries);
    const bool saved = ipAccess_.replaceIpMasks(entries);
    notifySink(&ControllerSink::onIpMasksReplaced);
    if (!saved) {
        return {ReloadResult::Outcome::NotWritten,
                "the IP access list was taken but " + fresh.filePath() + " could not be written"};
    }
    logController(MessageKind::System,
                  logTimestamp() + " IP access list read again from " + fresh.filePath() + ".");
    return {};
}

} // namespace tarvik
