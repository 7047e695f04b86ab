/*
 * Ties the server to the host in three ways. A non-blocking exclusive flock lets only one server
 * run per program folder. An XDG autostart desktop entry starts the console with the user's
 * session. A systemd system unit, one per program folder, starts the daemon with the machine. The
 * text builders quote the executable and folder paths for each target format (desktop Exec values,
 * unit ExecStart arguments, free unit text), and the writers put the files in place with
 * writeFileAtomically. runAutoRunCommand checks its arguments, systemd and write access first,
 * then stores the "Auto Run" setting through AccountAdmin, and only after that writes or removes
 * the unit and its link.
 */
#include "app/HostIntegration.h"

#include "app/AccountAdmin.h"
#include "common/AtomicFile.h"
#include "common/ProgramFolder.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik {

namespace {

// One argument of an Exec line: quoted when it holds a reserved character, with '"', '`',
// '$' and '\' escaped inside the quotes; '%' doubled (field codes).
std::string execArgument(std::string_view arg) {
    // An empty argument is quoted too, so it stays one argument: "" becomes a pair of quotes.
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
    std::string result = quote ? "\"" : "";
    for (const char c : arg) {
        // All four escaped characters are in reserved, so an unquoted argument never holds them;
        // for example a b$c becomes "a b\$c".
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            result += '\\';
        }
        // Doubled whether quoted or not, because '%' is not reserved: 50% becomes 50%%.
        if (c == '%') {
            result += '%';
        }
        result += c;
    }
    if (quote) {
        result += '"';
    }
    return result;
}

// A string value of a desktop entry: backslashes doubled, control characters escaped.
std::string entryValue(std::string_view text) {
    // Applied to the whole Exec value after execArgument, so the two escape layers stack: an
    // escaped \$ is written as \\$ and read back as \$.
    std::string result;
    for (const char c : text) {
        switch (c) {
        case '\\':
            result += "\\\\";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\t':
            result += "\\t";
            break;
        case '\r':
            result += "\\r";
            break;
        default:
            result += c;
        }
    }
    return result;
}

// readlink adds no terminating NUL, so only the first n bytes are used. A failure gives an empty
// string, which writeAutostartEntry and writeSystemdUnit refuse when enabling.
std::string runningExecutable() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// One argument of a unit's ExecStart line: double-quoted, with '\\' and '"' escaped, '%'
// doubled (specifiers) and '$' doubled (variable expansion).
std::string unitArgument(std::string_view arg) {
    // Always quoted, even without spaces: /srv/50%$x becomes "/srv/50%%$$x" inside the quotes.
    std::string result = "\"";
    for (const char c : arg) {
        if (c == '\\' || c == '"') {
            result += '\\';
        } else if (c == '%' || c == '$') {
            result += c;
        }
        result += c;
    }
    return result + "\"";
}

// A unit setting's free text: '%' doubled (specifiers).
std::string unitText(std::string_view text) {
    // Used for Description, where only specifiers are expanded.
    std::string result;
    for (const char c : text) {
        if (c == '%') {
            result += '%';
        }
        result += c;
    }
    return result;
}

// A newline or other control byte would end or break a unit line, so writeSystemdUnit refuses such
// paths. Bytes from 0x80 up pass.
bool hasControlCharacter(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// The account the service runs as: the owner of the program folder, or nobody in particular
// (root) when root owns it. Empty for root.
std::string folderOwner(const std::string& programFolder) {
    // A failed stat also gives an empty name, so the unit gets no User= line and runs as root.
    struct stat info {};
    if (::stat(programFolder.c_str(), &info) != 0 || info.st_uid == 0) {
        return {};
    }
    // A uid without an account name is written as its number.
    if (const passwd* account = ::getpwuid(info.st_uid)) {
        return account->pw_name;
    }
    return std::to_string(info.st_uid);
}

// Used for the environment overrides, so unit and probe folders can be joined directly with a file
// name.
std::string withSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

} // namespace

// Joined without a separator: "/srv/ftp/" gives "/srv/ftp/Data/.instance.lock".
SingleInstanceLock::SingleInstanceLock(const std::string& programFolder)
    : path_(programFolder + "Data/.instance.lock") {}

SingleInstanceLock::~SingleInstanceLock() {
    // Closing the descriptor gives up the flock held through it.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The descriptor is opened on the first call and kept, so a second call locks the same open file
// again and returns Acquired. A file that cannot be opened gives Unavailable without locking.
SingleInstanceLock::Result SingleInstanceLock::tryAcquire() {
    if (fd_ < 0) {
        // Close-on-exec: a child process must not keep the lock after the server ends.
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            return Result::Unavailable;
        }
    }
    int status;
    // Retried only when a signal interrupts the call.
    do {
        status = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (status != 0 && errno == EINTR);
    if (status == 0) {
        return Result::Acquired;
    }
    // EWOULDBLOCK means another open of the file holds the lock; any other error counts as
    // Unavailable.
    return errno == EWOULDBLOCK ? Result::AlreadyHeld : Result::Unavailable;
}

std::string autostartEntryPath() {
    std::string config;
    // Only absolute values count. XDG_CONFIG_HOME=/home/u/.cfg gives
    // "/home/u/.cfg/autostart/tarvik-server.desktop"; a relative value falls back to HOME.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        config = std::string(home) + "/.config";
    } else {
        return {};
    }
    // config is not empty here, since both branches require a leading '/'.
    if (config.back() != '/') {
        config += '/';
    }
    return config + "autostart/tarvik-server.desktop";
}

std::string autostartEntryText(const std::string& executable, const std::string& programFolder) {
    // Executable "/opt/t s/srv" and folder "/srv/ftp/" give: "/opt/t s/srv" --home /srv/ftp/
    // startup, with the first path quoted.
    const std::string exec =
        execArgument(executable) + " --home " + execArgument(programFolder) + " startup";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tarvik Server\n"
           "Comment=FTP server, started with the session\n"
           "Exec=" +
           entryValue(exec) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool writeAutostartEntry(bool enable, const std::string& path, const std::string& executable,
                         const std::string& programFolder) {
    // An empty path comes from autostartEntryPath when no home is known.
    if (path.empty()) {
        return false;
    }
    if (!enable) {
        // Removing an entry that is not there counts as success.
        return std::remove(path.c_str()) == 0 || errno == ENOENT;
    }
    // The parent folder is the text before the last '/', which a path from autostartEntryPath
    // always has. An empty executable is refused only when enabling.
    if (executable.empty() || !makeFolders(path.substr(0, path.rfind('/')))) {
        return false;
    }
    // Only Written is success; CannotOpen and WriteFailed give false.
    return writeFileAtomically(path, autostartEntryText(executable, programFolder),
                               FilePermissions::KeepOrReadable) == AtomicWriteResult::Written;
}

void ApplyAutoRun(bool enable) {
    (void)writeAutostartEntry(enable, autostartEntryPath(), runningExecutable(), programFolder());
}

bool SystemdPlaces::systemdRunning() const {
    struct stat info {};
    // Only a folder counts; a plain file at the probe path means systemd is not running.
    return ::stat(probeFolder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

SystemdPlaces systemdPlaces() {
    // The environment replaces either folder only when its variable is set and not empty.
    SystemdPlaces places{"/etc/systemd/system/", "/run/systemd/system/"};
    if (const char* units = std::getenv("TARVIK_SYSTEMD_UNIT_DIR"); units && units[0] != '\0') {
        places.unitFolder = withSlash(units);
    }
    if (const char* run = std::getenv("TARVIK_SYSTEMD_RUN_DIR"); run && run[0] != '\0') {
        places.probeFolder = withSlash(run);
    }
    return places;
}

std::string systemdUnitName(const std::string& programFolder) {
    // As "systemd-escape --path" does: no slashes at either end, '/' as '-', and every byte
    // other than letters, digits, ':', '_' and a '.' that does not lead written as \xNN.
    std::string_view path = programFolder;
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    std::string escaped;
    bool afterSlash = false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        // A run of slashes gives a single '-': "a//b" becomes "a-b".
        if (c == '/') {
            if (!afterSlash) {
                escaped += '-';
            }
            afterSlash = true;
            continue;
        }
        // A dot that starts a path component is escaped: "/srv/.hidden" gives "srv-\x2ehidden".
        const bool leadingDot = c == '.' && (i == 0 || afterSlash);
        afterSlash = false;
        if (std::isalnum(c) || c == ':' || c == '_' || (c == '.' && !leadingDot)) {
            escaped += static_cast<char>(c);
        } else {
            char hex[8];
            // Lowercase hex, four characters plus NUL in an eight-byte buffer; a '-' in the path
            // becomes \x2d, so it cannot be mistaken for a separator.
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            escaped += hex;
        }
    }
    return "tarvik-serverd-" + (escaped.empty() ? std::string("-") : escaped) + ".service";
}

std::string systemdUnitText(const std::string& executable, const std::string& programFolder,
                            const std::string& user) {
    // The paths are not checked for control characters here; writeSystemdUnit does that before
    // calling.
    std::string text = "# Written by \"tarvik-serverd autorun on\"; \"tarvik-serverd autorun off\" "
                       "removes it.\n"
                       "[Unit]\n"
                       "Description=Tarvik Server (program folder " +
                       unitText(programFolder) +
                       ")\n"
                       "After=network-online.target\n"
                       "Wants=network-online.target\n"
                       "\n"
                       "[Service]\n"
                       "Type=simple\n"
                       "ExecStart=" +
                       unitArgument(executable) + " --home " + unitArgument(programFolder) +
                       " startup\n";
    // With no user, there is no User= line and no capability limit, so the service runs as root.
    if (!user.empty()) {
        text += "User=" + user +
                "\n"
                "# Binding the FTP port below 1024 is the one privilege it keeps.\n"
                "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
                "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
    }
    // The served folders may lie anywhere and change at any time, so the file system stays
    // writable outside the system's own folders; everything else is locked as in the packaged
    // unit. A program folder in a temporary folder would vanish behind a private one.
    text += "# The system's own folders are read-only; the served folders may lie anywhere else.\n"
            "NoNewPrivileges=yes\n"
            "ProtectSystem=full\n";
    // Prefix tests: a folder such as "/tmp/ftp/" matches, and so does "/tmp/" itself, since
    // program folders end with '/'.
    const bool inTemporaryFolder =
        programFolder.rfind("/tmp/", 0) == 0 || programFolder.rfind("/var/tmp/", 0) == 0;
    if (!inTemporaryFolder) {
        text += "PrivateTmp=yes\n";
    }
    // Exit statuses 3 and 5 are kAnotherInstanceStatus and kUnusableSettingsStatus of the header;
    // RestartPreventExitStatus must be changed together with them.
    text += "RestrictSUIDSGID=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "LockPersonality=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictNamespaces=yes\n"
            "# SIGTERM takes the server off-line and saves its data files before it exits.\n"
            "KillSignal=SIGTERM\n"
            "TimeoutStopSec=30\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "# 2: unusable command line, 3: another server runs on the same program folder,\n"
            "# 5: the settings file cannot be used.\n"
            "RestartPreventExitStatus=2 3 5\n"
            "# Each connection costs a few descriptors; the daemon raises its soft limit to this.\n"
            "LimitNOFILE=65536\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n";
    return text;
}

bool writeSystemdUnit(bool enable, const std::string& unitFolder, const std::string& executable,
                      const std::string& programFolder, std::string& error) {
    // Every path is derived from the unit name; unitFolder must end with '/'.
    const std::string name = systemdUnitName(programFolder);
    const std::string unitPath = unitFolder + name;
    const std::string wantsFolder = unitFolder + "multi-user.target.wants";
    const std::string linkPath = wantsFolder + "/" + name;
    // Reads errno when called, so it has to follow the failing call directly, before anything else
    // can change errno.
    const auto failed = [&](const std::string& what) {
        error = what + ": " + std::strerror(errno);
        return false;
    };
    // The link goes first, so a failure leaves the unit file and its link in place rather than a
    // link pointing at nothing. Parts that are already missing count as removed.
    if (!enable) {
        if (::unlink(linkPath.c_str()) != 0 && errno != ENOENT) {
            return failed("cannot remove " + linkPath);
        }
        if (::unlink(unitPath.c_str()) != 0 && errno != ENOENT) {
            return failed("cannot remove " + unitPath);
        }
        return true;
    }
    // Checked before anything is written, so a refused path leaves the unit folder untouched.
    if (executable.empty() || hasControlCharacter(executable) ||
        hasControlCharacter(programFolder)) {
        error = "the path of the program or of its folder cannot be written into a unit file";
        return false;
    }
    // The unit is written before the wants folder and link; a later failure leaves the unit file
    // installed but not enabled.
    switch (writeFileAtomically(
        unitPath, systemdUnitText(executable, programFolder, folderOwner(programFolder)),
        FilePermissions::KeepOrReadable)) {
    case AtomicWriteResult::Written:
        break;
    case AtomicWriteResult::CannotOpen:
        return failed("cannot write " + unitPath);
    case AtomicWriteResult::WriteFailed:
        return failed("writing " + unitPath + " failed");
    }
    if (!makeFolders(wantsFolder)) {
        return failed("cannot create " + wantsFolder);
    }
    ::unlink(linkPath.c_str()); // a link from an earlier install is made again
    // The link points at unitPath exactly as given, so a relative unit folder gives a relative
    // target.
    if (::symlink(unitPath.c_str(), linkPath.c_str()) != 0) {
        return failed("cannot link " + linkPath);
    }
    return true;
}

int runAutoRunCommand(const std::string& programFolder, const std::vector<std::string>& args,
                      std::ostream& out, std::ostream& err) {
    // Exactly one argument, "on" or "off"; anything else is a usage error and changes nothing.
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
        err << "tarvik-serverd: autorun takes on or off\n"
            << AccountAdmin::usageText("tarvik-serverd");
        return AccountAdmin::kUsageError;
    }
    const bool enable = args[0] == "on";
    const SystemdPlaces places = systemdPlaces();
    const bool systemd = places.systemdRunning();
    const std::string notRunning =
        "systemd is not running on this machine (there is no " + places.probeFolder + ")";
    if (enable && !systemd) {
        err << "tarvik-serverd: " << notRunning
            << ", so no unit was installed and nothing was changed. Start the server with the "
               "system by other means, running: "
            << runningExecutable() << " --home " << programFolder << " startup\n";
        return AccountAdmin::kRefused;
    }
    const std::string unitPath = places.unitFolder + systemdUnitName(programFolder);
    // Checked before any change. It picks the final message, and it lets "off" skip the write
    // check when no unit is there.
    const bool wasInstalled = ::access(unitPath.c_str(), F_OK) == 0;
    // Refused before anything changes when the unit folder cannot be changed (not root).
    if ((enable || wasInstalled) && ::access(places.unitFolder.c_str(), W_OK) != 0) {
        err << "tarvik-serverd: cannot change the systemd units in " << places.unitFolder << ": "
            << std::strerror(errno) << " (installing a unit needs root); nothing was changed\n";
        return AccountAdmin::kRefused;
    }
    const int status =
        AccountAdmin(programFolder).run({"setting", "Auto Run", enable ? "1" : "0"}, out, err);
    if (status != AccountAdmin::kSuccess) {
        return status;
    }
    std::string error;
    if (!writeSystemdUnit(enable, places.unitFolder, runningExecutable(), programFolder, error)) {
        err << "tarvik-serverd: " << error << " (\"Auto Run\" was set to " << (enable ? 1 : 0)
            << ")\n";
        return AccountAdmin::kRefused;
    }
    if (enable) {
        out << "Installed and enabled " << unitPath
            << ": the server starts with the system. \"systemctl daemon-reload\" lets the "
               "running systemd read it now, \"systemctl start "
            << systemdUnitName(programFolder) << "\" starts the server now.\n";
    } else if (wasInstalled) {
        out << "Removed " << unitPath << ": the server no longer starts with the system.\n";
    } else {
        out << "No systemd unit was installed for this folder (" << unitPath << ").\n";
    }
    // Only "off" can reach this line without systemd, because "on" returned earlier.
    if (!systemd) {
        out << notRunning << ".\n";
    }
    return AccountAdmin::kSuccess;
}

} // namespace tarvik
