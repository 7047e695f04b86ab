// What the headless server tells its administrator in the log: users' messages and the first
// login of each user name while on-line.

#include "accounts/UserDatabase.h"
#include "tests/app/AdminTestSupport.h"
#include "tests/support/DaemonFixture.h"
#include "tests/support/FtpTestClient.h"

#include <gtest/gtest.h>
#include <regex>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

// Each search restarts one character past the last match, so overlapping matches count: "aaa"
// occurs twice in "aaaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(part); pos != std::string::npos;
         pos = text.find(part, pos + 1)) {
        ++count;
    }
    return count;
}

// A date whose month and day may have one or two digits, then two spaces, then the time;
// regex_match requires this at the very start of the line.
const std::string kTimestamp = R"(\d{4}-\d{1,2}-\d{1,2}  \d\d:\d\d:\d\d)";

} // namespace

TEST(OperatorDaemonLog, UserMessagesAndFirstLoginsBecomeSystemLines) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH,
                         {{"Connected Tip", SettingItem::text("%t\r\n%u came from %i:%p")}});
    saveAccounts(daemon, {"anna", "bob"});
    ASSERT_TRUE(daemon.start());

    FtpTestClient anna;
    ASSERT_TRUE(loggedIn(anna, daemon.port(), "anna"));
    // The announced line, matched whole below, is a timestamp followed by the user name, the
    // address and the client's own port taken from the Connected Tip pattern.
    const auto announced = daemon.waitForLine(" anna came from 127.0.0.1:");
    ASSERT_TRUE(announced) << daemon.output();
    EXPECT_TRUE(
        std::regex_match(*announced, std::regex(kTimestamp + " anna came from 127\\.0\\.0\\.1:" +
                                                std::to_string(anna.localPort()))))
        << *announced;

    EXPECT_EQ(anna.command("SITE MSG please restart at noon").last(),
              "200 Message sent to Administrator.");
    const auto message = daemon.waitForLine(" Message from anna (127.0.0.1): please restart");
    ASSERT_TRUE(message) << daemon.output();
    EXPECT_TRUE(std::regex_match(
        *message,
        std::regex(kTimestamp + R"( Message from anna \(127\.0\.0\.1\): please restart at noon)")))
        << *message;

    // A second login under the same name is not announced again; another name is.
    FtpTestClient again, bob;
    // "ANNA" logs in as anna and is not announced again, so the log holds exactly two "came from"
    // lines: one for anna and one for bob.
    ASSERT_TRUE(loggedIn(again, daemon.port(), "ANNA"));
    ASSERT_TRUE(loggedIn(bob, daemon.port(), "bob"));
    ASSERT_TRUE(daemon.waitForLine(" bob came from 127.0.0.1:")) << daemon.output();
    EXPECT_EQ(occurrences(daemon.output(), "came from"), 2u) << daemon.output();
}
