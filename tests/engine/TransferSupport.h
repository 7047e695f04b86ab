#pragma once

// Helpers of the end-to-end tests of data connections: a daemon whose account has a fresh home
// folder, one whole transfer as a single call, and byte comparisons that print little.

#include "accounts/CUser.h"
#include "accounts/UserDatabase.h"
#include "tests/engine/EndToEndSupport.h"
#include "tests/support/DaemonFixture.h"
#include "tests/support/FtpTestClient.h"
#include "tests/support/TempDir.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tarvik::test {

enum class DataMode { Passive, Active };

inline const char* modeName(DataMode mode) {
    return mode == DataMode::Passive ? "passive" : "active";
}

// A directory entry with every permission.
inline CDirectory fullAccess(std::string diskPath, bool home) {
    CDirectory entry;
    entry.diskPath = std::move(diskPath);
    entry.canRead = entry.canWrite = entry.canAppend = entry.canDelete = 1;
    entry.canRenameDir = entry.canList = entry.canMakeDir = entry.canRemoveDir = 1;
    entry.isHome = home ? 1 : 0;
    return entry;
}

// The folder's path without the trailing "/" of TempDir paths.
inline std::string folderPath(const TempDir& folder) {
    std::string path = folder.path();
    path.pop_back();
    return path;
}

// `count` bytes of a fixed pseudo-random sequence: every byte value occurs, CR, LF and NUL
// among them, so that any translation or shift shows.
inline std::string patternBytes(std::size_t count, std::uint32_t seed = 1) {
    std::string bytes(count, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

// Compares byte strings and, when they differ, names the sizes and the first differing offset
// instead of printing them.
inline ::testing::AssertionResult sameBytes(const std::string& actual,
                                            const std::string& expected) {
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
        ++at;
    }
    return ::testing::AssertionFailure() << actual.size() << " bytes, expected " << expected.size()
                                         << "; first difference at " << at;
}

// A sparse file of the given size (a hole, no disk blocks).
inline ::testing::AssertionResult makeSparseFile(const std::string& path, std::uint64_t size) {
    writeFile(path, "");
    std::error_code error;
    std::filesystem::resize_file(path, size, error);
    if (error) {
        return ::testing::AssertionFailure() << "resize " << path << ": " << error.message();
    }
    return ::testing::AssertionSuccess();
}

// A plain TCP connection to 127.0.0.1:port, closed when the object goes away; for data
// connections the test client does not make itself (a passive port connected late, or one
// made from another loopback address such as 127.0.0.2, given as `from`).
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && from != nullptr) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
                close();
            }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 &&
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close();
        }
    }
    ~RawConnection() { close(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    bool sendAll(std::string_view bytes) {
        while (fd_ >= 0 && !bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return fd_ >= 0;
    }

    // Everything until the peer closes (a reset ends it too); nothing when no byte and no end
    // arrived within `wait`, or beyond maxBytes.
    std::optional<std::string> readToEnd(std::chrono::milliseconds wait,
                                         std::size_t maxBytes = 64u << 20) {
        std::string bytes;
        char buffer[65536];
        while (fd_ >= 0 && bytes.size() <= maxBytes) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) {
                return std::nullopt;
            }
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return bytes;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
};

// The daemon and its account "anna" (password "pw"), whose home is a fresh folder with every
// permission. Settings and accounts may be changed before start().
class TransferServer {
public:
    explicit TransferServer(SettingItems settings = {})
        : daemon_(TARVIK_DAEMON_PATH, std::move(settings)) {
        account_ = makeAccount("anna", "pw");
        account_.directories.push_back(fullAccess(folderPath(files_), true));
    }

    SettingItems& settings() { return daemon_.settings(); }
    CUser& account() { return account_; }
    // Accounts besides "anna", written by start().
    std::vector<CUser>& otherAccounts() { return others_; }

    ::testing::AssertionResult start() {
        UserDatabase db(daemon_.dataDir());
        db.addOrReplaceAccount(account_);
        for (const CUser& other : others_) {
            db.addOrReplaceAccount(other);
        }
        if (!db.saveUsers()) {
            return ::testing::AssertionFailure() << "cannot write the accounts";
        }
        if (!daemon_.start()) {
            return ::testing::AssertionFailure() << "the daemon did not start";
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult logIn(FtpTestClient& client, const std::string& user = "anna",
                                     const std::string& password = "pw") {
        return loggedIn(client, daemon_.port(), user, password);
    }

    std::uint16_t port() const { return daemon_.port(); }
    DaemonFixture& daemon() { return daemon_; }
    // The home folder (ends with "/") and a path in it.
    const std::string& home() const { return files_.path(); }
    std::string homeFolder() const { return folderPath(files_); }
    std::string file(const std::string& name) const { return files_.path() + name; }

private:
    TempDir files_;
    DaemonFixture daemon_;
    CUser account_;
    std::vector<CUser> others_;
};

struct TransferResult {
    FtpReply setup;    // the reply to PASV or PORT
    FtpReply opening;  // the reply to the command: "150 ..." or a refusal
    std::string data;  // what a listing or download delivered
    FtpReply closing;  // the reply after the data: "226 ..." or a failure (none after a refusal)
    std::string error; // why the data connection failed, "" when it did not
};

// The command over a data connection that is ready: with `bytes` an upload that sends them and
// closes the connection, otherwise a listing or download read to its end; the replies and any
// failure go into result.
template <typename DataConnection>
void runOnDataConnection(FtpTestClient& client, DataConnection& data, const std::string& command,
                         const std::optional<std::string>& bytes, TransferResult& result) {
    result.opening = client.command(command);
    if (result.opening.code != 150) {
        return;
    }
    if (bytes) {
        if (!client.sendAllData(data, *bytes)) {
            result.error = client.lastError();
        }
    } else if (auto received = client.readAllData(data)) {
        result.data = std::move(*received);
    } else {
        result.error = client.lastError();
    }
    result.closing = client.readReply();
}

// One transfer: PASV or PORT, REST when `rest` is not empty, then the command; with `bytes`
// an upload that sends them and closes its data connection, otherwise a listing or download
// read to its end.
inline TransferResult transfer(FtpTestClient& client, DataMode mode, const std::string& command,
                               const std::string& rest, const std::optional<std::string>& bytes) {
    TransferResult result;
    auto data = mode == DataMode::Passive ? client.openPassive() : client.openActive();
    result.setup = client.lastReply();
    if (!data) {
        result.error = client.lastError();
        return result;
    }
    if (!rest.empty()) {
        const FtpReply restReply = client.command("REST " + rest);
        if (restReply.code != 350) {
            result.error = "REST: " + restReply.text();
            return result;
        }
    }
    runOnDataConnection(client, *data, command, bytes, result);
    return result;
}

// A listing or download.
inline TransferResult download(FtpTestClient& client, const std::string& command,
                               DataMode mode = DataMode::Passive, const std::string& rest = "") {
    return transfer(client, mode, command, rest, std::nullopt);
}

inline TransferResult upload(FtpTestClient& client, const std::string& command, std::string bytes,
                             DataMode mode = DataMode::Passive, const std::string& rest = "") {
    return transfer(client, mode, command, rest, std::move(bytes));
}

// The 150 reply of a download in the given mode.
inline std::string downloadOpening(DataMode mode, const std::string& name, std::uint64_t size) {
    const std::string what = name + " (" + std::to_string(size) + " bytes).";
    return mode == DataMode::Passive
               ? "150 Data connection accepted; transfer starting for  " + what
               : "150 Opening data channel for  " + what;
}

inline std::string listingOpening(DataMode mode) {
    return mode == DataMode::Passive ? "150 Data connection accepted; transfer starting."
                                     : "150 Opening data channel for directory list.";
}

inline const std::string kUploadOpening = "150 Data connection accepted; transfer starting.";
inline const std::string kTransferOk = "226 Transfer ok";
inline const std::string kAborted = "426 Connection closed; transfer aborted.";

} // namespace tarvik::test
