#pragma once

// Helpers shared by the tests that drive the daemon's command line and its accounts.

#include "accounts/UserDatabase.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonFixture.h"
#include "tests/support/FtpTestClient.h"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::test {

struct AdminRun {
    std::optional<int> status;
    std::string output; // standard output and error together
};

// Runs `tarvik-serverd --home HOME ARGS...` to its end.
inline AdminRun runAdmin(const std::string& home, std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", home});
    ChildProcess admin(TARVIK_DAEMON_PATH, args);
    const std::optional<int> status = admin.waitForExit(std::chrono::seconds(10));
    return {status, admin.output()};
}

// Writes accounts with the given names and the password "pw" into the daemon's users file.
inline void saveAccounts(const DaemonFixture& daemon, const std::vector<std::string>& names) {
    UserDatabase db(daemon.dataDir());
    for (const std::string& name : names) {
        CUser user;
        user.name = name;
        user.password = "pw";
        db.addOrReplaceAccount(user);
    }
    ASSERT_TRUE(db.saveUsers());
}

// Connects to port and logs in as name with the password "pw".
inline ::testing::AssertionResult loggedIn(FtpTestClient& client, std::uint16_t port,
                                           const std::string& name) {
    if (!client.connect(port) || client.readReply().code != 220) {
        return ::testing::AssertionFailure() << "no greeting";
    }
    if (client.login(name, "pw").last() != "230 Logged on") {
        return ::testing::AssertionFailure() << "login: " << client.lastReply().text();
    }
    return ::testing::AssertionSuccess();
}

} // namespace tarvik::test
