#pragma once

#include "accounts/CUser.h"
#include "accounts/MaskEntry.h"
#include "config/SettingKey.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvik {
class ServerController;
}

namespace tarvik::admin {

// Where the changes of one administration command go. An edit changes a copy of a list in
// place and returns the line the command prints; it may refuse (throw a Failure), and then
// nothing changes. Every operation returns the line to print.
class EditTarget {
public:
    using AccountsEdit = std::function<std::string(std::vector<CUser>&)>;
    using MasksEdit = std::function<std::string(std::vector<MaskEntry>&)>;

    virtual ~EditTarget() = default;

    virtual std::string editAccounts(const AccountsEdit& edit) = 0;
    // The global file masks, kept with the accounts.
    virtual std::string editFileMasks(const MasksEdit& edit) = 0;
    // The global IP access list.
    virtual std::string editIpMasks(const MasksEdit& edit) = 0;
    // number for a numeric key, text for a string key (both already checked).
    virtual std::string changeSetting(SettingKey key, std::int32_t number,
                                      const std::string& text) = 0;

    // The command's words as a running server is to get them, when they differ from the
    // words typed (a relative folder path made absolute).
    virtual void setRequestWords(std::vector<std::string> /*words*/) {}
};

// The data files of a program folder. Without a server on the folder, each change is made to
// the files under the administration lock. While a server runs, the command's words go to it
// over its control channel and it makes the change itself (ServerEdits), so that nothing it
// holds in memory is lost; without an answer the change is refused.
class FolderEdits : public EditTarget {
public:
    // folder ends with "/"; words are the command's words (first the command word).
    FolderEdits(std::string folder, std::vector<std::string> words);

    std::string editAccounts(const AccountsEdit& edit) override;
    std::string editFileMasks(const MasksEdit& edit) override;
    std::string editIpMasks(const MasksEdit& edit) override;
    std::string changeSetting(SettingKey key, std::int32_t number,
                              const std::string& text) override;
    void setRequestWords(std::vector<std::string> words) override { words_ = std::move(words); }

private:
    // Runs offline under the administration lock, or hands the words to the running server;
    // busyText refuses when the server does not answer.
    std::string apply(const std::function<std::string()>& offline, const std::string& busyText);

    std::string folder_;
    std::vector<std::string> words_;
};

// The stores of the running server, on its controller thread: each edit is made to a copy of
// the in-memory list, which then replaces the list (accounts keep their run-time counters,
// credits, quota use and passwords changed by their users) and is saved by the server's own
// store. A setting is set and saved by the server's settings store; a port, user limit or
// time-out also reaches the controller at once.
class ServerEdits : public EditTarget {
public:
    explicit ServerEdits(ServerController& controller);

    std::string editAccounts(const AccountsEdit& edit) override;
    std::string editFileMasks(const MasksEdit& edit) override;
    std::string editIpMasks(const MasksEdit& edit) override;
    std::string changeSetting(SettingKey key, std::int32_t number,
                              const std::string& text) override;

private:
    // Logs the change as a System line and gives the line back.
    std::string done(const std::string& line);

    ServerController& controller_;
};

} // namespace tarvik::admin
