/*
 * Formats the console's byte counts, rates, times and states as display strings and parses the
 * user list's column definition. Each function stands alone and depends only on its arguments; the
 * rate calculation uses a 128-bit integer extension.
 */
#include "console/ConsoleText.h"

#include <cstdio>

namespace tarvik {

std::string transferRateText(std::uint64_t bytes, std::uint64_t elapsedMs) {
    if (elapsedMs == 0) {
        return {};
    }
    // bytes * 1000 may pass 64 bits; the digits are taken in 128 bits.
    __extension__ using Wide = unsigned __int128;
    // Bytes per second, truncated: 123456 bytes in 1000 ms gives 123456.
    Wide rate = static_cast<Wide>(bytes) * 1000 / elapsedMs;
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rate % 10)));
        rate /= 10;
    } while (rate != 0);
    if (digits.empty()) {
        digits = "0";
    }
    int drops = 0;
    // Digits beyond four are cut off and counted: 123456 becomes 1234 with two drops.
    while (digits.size() >= 5) {
        digits.pop_back();
        ++drops;
    }
    // A point goes after drops % 3 + 1 digits unless the drop count is a multiple of three: two
    // drops give 123.4, three give 1234 with no point.
    if (drops % 3 != 0) {
        digits.insert(static_cast<std::size_t>(drops % 3 + 1), ".");
    }
    static constexpr const char* kUnits[] = {" B/s", " KB/s", " MB/s", " GB/s", " TB/s"};
    // Every three dropped digits move up one unit: two drops give (2+2)/3 = 1, KB/s. A rate of 17
    // or more digits lands past TB/s and returns "n/a".
    const int unit = (drops + 2) / 3;
    if (unit < 0 || unit > 4) {
        return "n/a";
    }
    return digits + kUnits[unit];
}

std::string byteCountText(std::uint64_t bytes) {
    char buffer[64];
    // The limits are one below 1024, 1024² and 1024³; 1536 bytes give "1.5 KB".
    if (bytes <= 1023) {
        std::snprintf(buffer, sizeof buffer, "%llu Bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes <= 1048575) {
        std::snprintf(buffer, sizeof buffer, "%3.1f KB", static_cast<double>(bytes) / 1024.0);
    } else if (bytes <= 1073741823) {
        std::snprintf(buffer, sizeof buffer, "%3.1f MB", static_cast<double>(bytes) / 1048576.0);
    } else {
        std::snprintf(buffer, sizeof buffer, "%3.1f GB", static_cast<double>(bytes) / 1073741824.0);
    }
    return buffer;
}

std::string kilobyteText(std::uint32_t bytes) {
    char buffer[64];
    // Divides by 1000, not 1024, and %f prints six decimals: 1500 gives "1.500000 KB".
    std::snprintf(buffer, sizeof buffer, "%f KB", static_cast<double>(bytes) / 1000.0);
    return buffer;
}

std::string clockText(const std::tm& localTime) {
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%H:%M:%S", &localTime);
    return buffer;
}

std::string statePaneText(bool online, std::string_view address, int port) {
    if (!online) {
        return "Server Offline";
    }
    return "Online-" + std::string(address) + "-" + std::to_string(port);
}

std::string trayToolTipText(int clients, std::uint64_t received, std::uint64_t sent) {
    return "Tarvik Server " + std::to_string(clients) + " Clients Recv " + byteCountText(received) +
           " Send " + byteCountText(sent);
}

std::vector<ListColumn> parseColumnList(std::string_view text) {
    std::vector<ListColumn> columns;
    while (!text.empty()) {
        const std::size_t end = text.find(';');
        const std::string_view entry = text.substr(0, end);
        const std::size_t comma = entry.find(',');
        ListColumn column;
        column.name = std::string(entry.substr(0, comma));
        if (comma != std::string_view::npos) {
            int width = 0;
            // Width digits stop at the first non-digit, so "80px" gives 80; with no comma the
            // width stays 0.
            for (char c : entry.substr(comma + 1)) {
                if (c < '0' || c > '9') {
                    break;
                }
                width = width * 10 + (c - '0');
            }
            column.width = width;
        }
        // Entries with an empty name, as from ";;", are skipped; a trailing ";" ends the loop
        // because what remains is empty.
        if (!column.name.empty()) {
            columns.push_back(std::move(column));
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return columns;
}

} // namespace tarvik
