#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// The texts of the console's status bar, user list, tray and statistics window, as plain
// functions.

// A transfer rate from a byte count and the elapsed milliseconds: at most four significant
// digits with a unit, "999 B/s", "123.4 KB/s", "1234 KB/s". Empty when no time elapsed.
std::string transferRateText(std::uint64_t bytes, std::uint64_t elapsedMs);

// A byte count: "%ld Bytes" up to 1023, then "%3.1f KB", "%3.1f MB", "%3.1f GB". 64-bit, so
// totals past 4 GiB are shown as they are instead of wrapping.
std::string byteCountText(std::uint64_t bytes);

// A byte counter of the statistics window: the count divided by 1000 as "%f KB".
std::string kilobyteText(std::uint32_t bytes);

// The login time of a user list row: "%H:%M:%S".
std::string clockText(const std::tm& localTime);

// The status bar's state pane: "Online-%s-%d" or "Server Offline".
std::string statePaneText(bool online, std::string_view address, int port);

// The tray icon's tooltip.
std::string trayToolTipText(int clients, std::uint64_t received, std::uint64_t sent);

// One column of the user list.
struct ListColumn {
    std::string name;
    int width = 0;
};
// The user list's column string: entries separated by ";", name and width by ",".
std::vector<ListColumn> parseColumnList(std::string_view text);
constexpr std::string_view kUserListColumns =
    "name,60;Ip Adress,80;Login Time,80;Last Command,90;Directory,80;Received,60;"
    "Receive Speed,90;Sent,60;Send Speed,80";

constexpr std::string_view kVersionLine = "Tarvik Server Version 1.6.8";

} // namespace tarvik
