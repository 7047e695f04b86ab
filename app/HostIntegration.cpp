#include "app/HostIntegration.h"

#include "app/AccountAdmin.h"
#include "common/AtomicFile.h"
#include "common/ProgramFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik {

namespace {

// Creates dir and its missing parents; true when it exists afterwards.
bool makeFolders(const std::string& dir) {
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') {
            ::mkdir(dir.substr(0, pos).c_str(), 0755);
        }
    }
    struct stat info {};
    return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One argument of an Exec line: quoted when it holds a reserved character, with '"', '`',
// '$' and '\' escaped inside the quotes; '%' doubled (field codes).
std::string execArgument(std::string_view arg) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
    std::string result = quote ? "\"" : "";
    for (const char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            result += '\\';
        }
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

std::string runningExecutable() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

} // namespace

SingleInstanceLock::SingleInstanceLock(const std::string& programFolder)
    : path_(programFolder + "Data/.instance.lock") {}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

SingleInstanceLock::Result SingleInstanceLock::tryAcquire() {
    if (fd_ < 0) {
        // Close-on-exec: a child process must not keep the lock after the server ends.
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            return Result::Unavailable;
        }
    }
    int status;
    do {
        status = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (status != 0 && errno == EINTR);
    if (status == 0) {
        return Result::Acquired;
    }
    return errno == EWOULDBLOCK ? Result::AlreadyHeld : Result::Unavailable;
}

std::string autostartEntryPath() {
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        config = std::string(home) + "/.config";
    } else {
        return {};
    }
    if (config.back() != '/') {
        config += '/';
    }
    return config + "autostart/tarvik-server.desktop";
}

std::string autostartEntryText(const std::string& executable, const std::string& programFolder) {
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
    if (path.empty()) {
        return false;
    }
    if (!enable) {
        return std::remove(path.c_str()) == 0 || errno == ENOENT;
    }
    if (executable.empty() || !makeFolders(path.substr(0, path.rfind('/')))) {
        return false;
    }
    return writeFileAtomically(path, autostartEntryText(executable, programFolder),
                               FilePermissions::KeepOrReadable) == AtomicWriteResult::Written;
}

void ApplyAutoRun(bool enable) {
    (void)writeAutostartEntry(enable, autostartEntryPath(), runningExecutable(), programFolder());
}

int runAutoRunCommand(const std::string& programFolder, const std::vector<std::string>& args,
                      std::ostream& out, std::ostream& err) {
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
        err << "tarvik-serverd: autorun takes on or off\n"
            << AccountAdmin::usageText("tarvik-serverd");
        return AccountAdmin::kUsageError;
    }
    const bool enable = args[0] == "on";
    const int status =
        AccountAdmin(programFolder).run({"setting", "Auto Run", enable ? "1" : "0"}, out, err);
    if (status == AccountAdmin::kSuccess) {
        ApplyAutoRun(enable);
    }
    return status;
}

} // namespace tarvik
