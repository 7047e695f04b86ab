#pragma once

// Small helpers shared by the end-to-end tests of the engine: accounts written before the
// daemon starts, and clients brought to a known state with every step checked.

#include "accounts/CUser.h"
#include "accounts/UserDatabase.h"
#include "tests/support/DaemonFixture.h"
#include "tests/support/FtpTestClient.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <string>

namespace tarvik::test {

inline CUser makeAccount(const std::string& name, const std::string& password) {
    CUser user;
    user.name = name;
    user.password = password;
    return user;
}

// Writes the accounts into the daemon's users data file; call before start().
inline void saveAccounts(const DaemonFixture& daemon, std::initializer_list<CUser> accounts) {
    UserDatabase db(daemon.dataDir());
    for (const CUser& account : accounts) {
        db.addOrReplaceAccount(account);
    }
    ASSERT_TRUE(db.saveUsers());
}

// Connects and reads the greeting, which must carry the given code.
inline ::testing::AssertionResult connectExpecting(FtpTestClient& client, std::uint16_t port,
                                                   int code) {
    if (!client.connect(port)) {
        return ::testing::AssertionFailure() << "connect: " << client.lastError();
    }
    const FtpReply greeting = client.readReply();
    if (greeting.code != code || !greeting.complete) {
        return ::testing::AssertionFailure()
               << "expected a " << code << " greeting, got " << ::testing::PrintToString(greeting);
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult greeted(FtpTestClient& client, std::uint16_t port) {
    return connectExpecting(client, port, 220);
}

// Connects, logs in and sends NOOP. The NOOP reply comes only after the login has been
// counted by the server, so a following connection sees the new logged-in count.
inline ::testing::AssertionResult loggedIn(FtpTestClient& client, std::uint16_t port,
                                           const std::string& user, const std::string& password) {
    if (auto result = greeted(client, port); !result) {
        return result;
    }
    const FtpReply login = client.login(user, password);
    if (login.last() != "230 Logged on") {
        return ::testing::AssertionFailure()
               << "login as " << user << ": " << ::testing::PrintToString(login);
    }
    const FtpReply noop = client.command("NOOP");
    if (noop.last() != "200 OK") {
        return ::testing::AssertionFailure() << "NOOP: " << ::testing::PrintToString(noop);
    }
    return ::testing::AssertionSuccess();
}

// QUIT with the default bye text, then the server's close.
inline ::testing::AssertionResult quitAndClosed(FtpTestClient& client) {
    const FtpReply bye = client.command("QUIT");
    if (bye.last() != "220 Bye") {
        return ::testing::AssertionFailure() << "QUIT: " << ::testing::PrintToString(bye);
    }
    if (!client.waitForClose()) {
        return ::testing::AssertionFailure() << "the server did not close after QUIT";
    }
    return ::testing::AssertionSuccess();
}

} // namespace tarvik::test
