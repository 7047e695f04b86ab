/*
 * Routes the changes of an administration command to the right owner of the data. FolderEdits
 * tries the exclusive program-folder lock; with it, the change is made directly to the files. If a
 * server holds the lock, FolderEdits sends the command's words over the control channel, and the
 * server makes the change through ServerEdits on its controller thread. ServerEdits works on the
 * in-memory stores, pushes ports, limits and time-outs to the controller, and logs each change.
 * Settings are set and then read back from the file, because the store can skip writing without
 * reporting it.
 */
#include "app/EditTarget.h"

#include "accounts/IpAccessList.h"
#include "accounts/UserDatabase.h"
#include "app/AdminSupport.h"
#include "app/ControlClient.h"
#include "app/ControlProtocol.h"
#include "app/ProgramFolderLock.h"
#include "common/LogTimestamp.h"
#include "config/SettingsStore.h"
#include "config/XmlDocument.h"
#include "engine/ServerController.h"

#include <optional>

namespace tarvik::admin {

namespace {

const char* const kServerRunningSettings =
    "A server is running on this program folder; stop it before changing settings (it would "
    "not use the change before its next start).";

// The text of the first item of the key in the settings file, as the store's write-through
// leaves it; nothing when the file or the item cannot be read.
std::optional<std::string> storedSettingText(const std::string& path, SettingKey key) {
    XmlDocument doc;
    if (!doc.loadFile(path) || !doc.findElement("TarvikServer") ||
        !doc.findChildElement("Settings") || !doc.enterElement()) {
        return std::nullopt;
    }
    // Walks the children of Settings in order; the first child whose name matches wins, and later
    // ones with the same name are ignored.
    while (doc.findChildElement()) {
        if (doc.childAttribute("name") == SettingsStore::keyName(key)) {
            return doc.childText();
        }
    }
    return std::nullopt;
}

// Sets the key in settings and reads the file back: the store skips a file it cannot use
// without a word. The value the store holds now, or nothing when the file does not have it.
std::optional<std::string> setAndCheck(SettingsStore& settings, SettingKey key, std::int32_t number,
                                       const std::string& text) {
    // Holds the value read back from the store, not the value passed in, so any change the store
    // makes on set is what gets compared and printed.
    std::string now;
    if (SettingsStore::isNumericKey(key)) {
        settings.setNumber(key, number);
        now = std::to_string(settings.getNumber(key));
    } else {
        settings.setText(key, text);
        now = settings.getText(key);
    }
    // A missing item gives nullopt, which never equals a string, so the function returns nothing
    // in that case too.
    if (storedSettingText(settings.filePath(), key) != now) {
        return std::nullopt;
    }
    return now;
}

// For example, a key whose name is Timeout with value "15" gives "Timeout = 15".
std::string settingLine(SettingKey key, const std::string& value) {
    return std::string(SettingsStore::keyName(key)) + " = " + value;
}

} // namespace

FolderEdits::FolderEdits(std::string folder, std::vector<std::string> words)
    : folder_(std::move(folder)), words_(std::move(words)) {}

std::string FolderEdits::apply(const std::function<std::string()>& offline,
                               const std::string& busyText) {
    // A server that ends between the lock and the request frees the files: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The lock is created fresh on each attempt. On the Locked path it stays held until
        // offline() has returned.
        ProgramFolderLock lock(folder_);
        switch (lock.tryLockExclusive()) {
        case ProgramFolderLock::Result::Locked:
            return offline();
        case ProgramFolderLock::Result::Failed:
            refuse(lock.errorText());
        case ProgramFolderLock::Result::Busy:
            break;
        }
        // Busy means a server holds the folder, so it gets the command's words and makes the
        // change itself.
        const ControlResponse response = sendControlRequest(folder_, editRequestLine(words_));
        switch (response.status) {
        case ControlResponse::Status::Ok: {
            std::string text;
            // Joins the response lines with newlines and no trailing newline; {"a", "b"} gives
            // "a\nb".
            for (const std::string& line : response.lines) {
                text += text.empty() ? "" : "\n";
                text += line;
            }
            return text;
        }
        case ControlResponse::Status::Error:
            refuse(response.lines.front());
        case ControlResponse::Status::Failed:
            refuse(busyText + " Its control channel does not answer: " + response.lines.front());
        // The server ended between the lock attempt and the request, so the loop tries the lock
        // again.
        case ControlResponse::Status::NoServer:
            break;
        }
    }
    // Reached only after three attempts ended with Busy followed by NoServer.
    refuse("the server of this program folder neither answers nor ends");
}

std::string FolderEdits::editAccounts(const AccountsEdit& edit) {
    return apply(
        [&] {
            const std::string dataFolder = folder_ + "Data/";
            requireWritableFolder(dataFolder);
            UserDatabase users(dataFolder);
            // The file is loaded before the edit so that a damaged file is never overwritten with
            // a partial list.
            if (!users.loadUsers()) {
                refuse(users.filePath() + " is damaged; nothing was changed");
            }
            std::string line;
            if (!users.editAccounts([&](std::vector<CUser>& accounts) { line = edit(accounts); })) {
                refuse("cannot write " + users.filePath());
            }
            return line;
        },
        kServerRunning);
}

std::string FolderEdits::editFileMasks(const MasksEdit& edit) {
    return apply(
        [&] {
            const std::string dataFolder = folder_ + "Data/";
            requireWritableFolder(dataFolder);
            UserDatabase users(dataFolder);
            if (!users.loadUsers()) {
                refuse(users.filePath() + " is damaged; nothing was changed");
            }
            std::vector<MaskEntry> masks;
            // The masks are copied out, edited, and written back in full by setFileMasks.
            users.getFileMasks(masks);
            std::string line = edit(masks);
            if (!users.setFileMasks(masks)) {
                refuse("cannot write " + users.filePath());
            }
            return line;
        },
        kServerRunning);
}

std::string FolderEdits::editIpMasks(const MasksEdit& edit) {
    return apply(
        [&] {
            const std::string dataFolder = folder_ + "Data/";
            requireWritableFolder(dataFolder);
            IpAccessList list(dataFolder);
            if (!list.loadIpMasks()) {
                refuse(list.filePath() + " is damaged; nothing was changed");
            }
            std::string line;
            if (!list.editIpMasks([&](std::vector<MaskEntry>& entries) { line = edit(entries); })) {
                refuse("cannot write " + list.filePath());
            }
            return line;
        },
        kServerRunning);
}

std::string FolderEdits::changeSetting(SettingKey key, std::int32_t number,
                                       const std::string& text) {
    return apply(
        [&] {
            // The settings file lives in the program folder itself, not in Data/.
            requireWritableFolder(folder_);
            SettingsStore settings(folder_);
            requireUsableSettings(settings);
            const std::optional<std::string> now = setAndCheck(settings, key, number, text);
            if (!now) {
                refuse("cannot store the setting in " + settings.filePath());
            }
            return settingLine(key, *now);
        },
        kServerRunningSettings);
}

ServerEdits::ServerEdits(ServerController& controller) : controller_(controller) {}

// Each change made on a running server leaves an "Administration:" System line in its log.
std::string ServerEdits::done(const std::string& line) {
    controller_.logController(MessageKind::System, logTimestamp() + " Administration: " + line);
    return line;
}

std::string ServerEdits::editAccounts(const AccountsEdit& edit) {
    std::string line;
    if (!controller_.editAccounts([&](std::vector<CUser>& accounts) { line = edit(accounts); })) {
        refuse("the server uses the change, but cannot write " + controller_.users().filePath());
    }
    return done(line);
}

std::string ServerEdits::editFileMasks(const MasksEdit& edit) {
    std::string line;
    if (!controller_.editFileMasks([&](std::vector<MaskEntry>& masks) { line = edit(masks); })) {
        refuse("the server uses the change, but cannot write " + controller_.users().filePath());
    }
    return done(line);
}

std::string ServerEdits::editIpMasks(const MasksEdit& edit) {
    std::string line;
    if (!controller_.editIpMasks([&](std::vector<MaskEntry>& entries) { line = edit(entries); })) {
        refuse("the server uses the change, but cannot write " + controller_.ipAccess().filePath());
    }
    return done(line);
}

std::string ServerEdits::changeSetting(SettingKey key, std::int32_t number,
                                       const std::string& text) {
    SettingsStore& settings = controller_.settings();
    // Corrected once here so that the port, the limits and the stored setting all get the same
    // value.
    const std::int32_t value = SettingsStore::corrected(key, number);
    // The port first: a port that cannot be bound changes nothing.
    if (key == SettingKey::Serverport && !controller_.changePort(value)) {
        // Checked before anything is stored, so a failed bind leaves the setting and the listening
        // port as they were.
        refuse("cannot listen on port " + std::to_string(value) + ": " +
               controller_.listenErrorText() + "; the server stays on port " +
               std::to_string(controller_.port()));
    }
    const std::optional<std::string> now = setAndCheck(settings, key, value, text);
    // The controller gets the new limit even when storing failed; the refusal below then reports
    // that the value is in use but not saved.
    if (key == SettingKey::MaxUsers) {
        controller_.setMaxUsers(value);
    } else if (key == SettingKey::Timeout) {
        controller_.setTimeoutMinutes(value);
    }
    if (!now) {
        refuse("the server uses the new value, but cannot store it in " + settings.filePath());
    }
    return done(settingLine(key, *now));
}

} // namespace tarvik::admin
