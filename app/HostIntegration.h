#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// Single instance of the daemon: an exclusive lock on "Data/.instance.lock" of the program
// folder, taken without waiting at start-up when "MultiInstance" is 0 and held until the
// process ends (however it ends).
class SingleInstanceLock {
public:
    enum class Result {
        Acquired,    // this process is the only server of the folder now
        AlreadyHeld, // another server of the same program folder holds it
        Unavailable  // the lock file cannot be used; start anyway
    };

    // programFolder ends with "/"; its "Data" folder must exist.
    explicit SingleInstanceLock(const std::string& programFolder);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    Result tryAcquire();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// The daemon's exit status and message when another server runs on its program folder.
constexpr int kAnotherInstanceStatus = 3;
constexpr std::string_view kAnotherInstanceText =
    "Another Tarvik Server is running on this program folder.";

// The daemon's exit status when its settings file cannot be used (cannot be read or parsed, or
// holds another document); standard error names the file and the reason, then this text.
constexpr int kUnusableSettingsStatus = 5;
constexpr std::string_view kUnusableSettingsText =
    "The server does not start on default settings in place of the file's own; correct the "
    "file, or move it away to start with a new one.";

// The XDG autostart entry: $XDG_CONFIG_HOME/autostart/tarvik-server.desktop, with
// "~/.config" when XDG_CONFIG_HOME is unset, empty or not absolute. Empty when no home is known.
std::string autostartEntryPath();
// The entry's text; its Exec line starts executable with "--home <programFolder> startup",
// quoted as desktop entries require.
std::string autostartEntryText(const std::string& executable, const std::string& programFolder);
// Writes (enable) or removes (disable) the entry at path. False on failure.
bool writeAutostartEntry(bool enable, const std::string& path, const std::string& executable,
                         const std::string& programFolder);

// Installs or removes automatic start of the console (the XDG autostart entry) for the running
// executable and the program folder. Failures are ignored silently: the "Auto Run" setting
// keeps the administrator's choice.
void ApplyAutoRun(bool enable);

// The daemon's automatic start: a systemd system unit per program folder that runs the daemon
// with the start word. The unit folder is /etc/systemd/system/, and systemd runs the machine
// when /run/systemd/system/ exists. Tests replace both folders through the environment
// variables TARVIK_SYSTEMD_UNIT_DIR and TARVIK_SYSTEMD_RUN_DIR, so that they never reach the
// real system.
struct SystemdPlaces {
    std::string unitFolder;  // ends with "/"
    std::string probeFolder; // exists while systemd runs the machine
    bool systemdRunning() const;
};
SystemdPlaces systemdPlaces();
// "tarvik-serverd-<folder>.service", the folder escaped as systemd escapes paths
// ("/srv/ftp/" gives "tarvik-serverd-srv-ftp.service").
std::string systemdUnitName(const std::string& programFolder);
// The unit's text: ExecStart runs executable with "--home <programFolder> startup"; with a
// user, the service runs as that user and keeps only the right to bind ports below 1024. The
// system's folders are read-only to it, temporary files private (unless the program folder is
// in /tmp/ or /var/tmp/), and it gains no privileges.
std::string systemdUnitText(const std::string& executable, const std::string& programFolder,
                            const std::string& user);
// Installs (the unit file and its link in multi-user.target.wants/, as "systemctl enable"
// makes it) or removes both. The service runs as the owner of the program folder unless that is
// root. False with the reason in error; removing what is not there succeeds.
bool writeSystemdUnit(bool enable, const std::string& unitFolder, const std::string& executable,
                      const std::string& programFolder, std::string& error);

// The daemon's "autorun on|off" command: installs or removes the systemd unit of the program
// folder and stores "Auto Run" (1 or 0) in its settings. Without systemd, "on" is refused and
// changes nothing; "off" stores 0 and removes a unit that is there. A unit folder that cannot
// be changed (not root) is refused before anything changes. Returns the exit status (0, 1
// refused, 2 usage).
int runAutoRunCommand(const std::string& programFolder, const std::vector<std::string>& args,
                      std::ostream& out, std::ostream& err);

} // namespace tarvik
