/*
 * Gathers a fixed list of "Label: value" lines about the machine. The CPU model and speed come
 * from /proc/cpuinfo, memory from /proc/meminfo, the OS from uname, and the host, domain and user
 * names from the C library. A value that cannot be found shows as "unknown".
 */
#include "console/SystemInfo.h"

#include "common/HostAddress.h"

#include <fstream>
#include <pwd.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace tarvik {

namespace {

// Strips spaces and tabs in front, and also CR and LF at the end; text that is all blanks gives an
// empty string.
std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The value after "key:" of the first matching line of a /proc file.
std::string procValue(const char* file, const std::string& key) {
    // A file that cannot be opened yields no lines and so an empty string. Only the first matching
    // line counts, so on several CPUs the first CPU's values are used.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && trimmed(line.substr(0, colon)) == key) {
            return trimmed(line.substr(colon + 1));
        }
    }
    return {};
}

std::string memoryText(const std::string& kilobytes) {
    try {
        // /proc/meminfo gives kB and the division truncates: "16318404 kB" reads as 16318404
        // (stoull stops at the space) and gives 15935 MB. Empty or non-numeric text throws and
        // gives "unknown".
        return std::to_string(std::stoull(kilobytes) / 1024) + " MB";
    } catch (...) {
        return "unknown";
    }
}

std::string orUnknown(std::string value) {
    return value.empty() ? "unknown" : value;
}

} // namespace

std::vector<std::string> systemInfoLines() {
    utsname name{};
    ::uname(&name);
    // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even when
    // it is cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    char domain[256] = {};
    // A domain of "(none)" is treated like a failed call and shown as unknown.
    if (::getdomainname(domain, sizeof domain - 1) != 0 || std::string(domain) == "(none)") {
        domain[0] = '\0';
    }
    std::string user;
    // getpwuid returns null when the uid has no entry; user then stays empty and shows as unknown.
    if (const passwd* entry = ::getpwuid(::getuid())) {
        user = entry->pw_name;
    }
    std::string speed = procValue("/proc/cpuinfo", "cpu MHz");
    if (!speed.empty()) {
        // Drops the fraction: "2399.998" becomes "2399 MHz".
        speed = speed.substr(0, speed.find('.')) + " MHz";
    }
    return {
        "CPU String: " + orUnknown(procValue("/proc/cpuinfo", "model name")),
        "CPU Speed: " + orUnknown(speed),
        "Number of CPUs: " + std::to_string(std::thread::hardware_concurrency()),
        "OS: " + std::string(name.sysname) + " " + name.release + " " + name.machine,
        "Total Memory: " + memoryText(procValue("/proc/meminfo", "MemTotal")),
        "Available Memrory: " + memoryText(procValue("/proc/meminfo", "MemAvailable")),
        "IP Address: " + primaryIpv4Address(),
        "Domain Name: " + orUnknown(domain),
        "Computer Name: " + orUnknown(host),
        "User Name: " + orUnknown(user),
    };
}

} // namespace tarvik
