// End-to-end tests of the address masks against the daemon: the global IP access list at the
// greeting and an account's own list at PASS. The client connects from 127.0.0.1.

#include "accounts/IpAccessList.h"
#include "tests/engine/EndToEndSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;

namespace {

const char* const kAccountRefusal = "530 Not logged in, this user can not connected from this ip.";

// Writes the daemon's IP mask data file; call before start().
void saveIpMasks(const DaemonFixture& daemon, const std::vector<MaskEntry>& entries) {
    IpAccessList list(daemon.dataDir());
    ASSERT_TRUE(list.replaceIpMasks(entries));
}

ino_t inodeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

} // namespace

TEST(LoginMasks, GlobalListRefusesTheAddressAtTheGreeting) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH,
                         {{"Ip Banned Message", SettingItem::text("Not from here, sorry.")}});
    saveAccounts(daemon, {makeAccount("bob", "pw")});
    saveIpMasks(daemon, {{"192.168.*", RefuseFlag::Allow}, {"127.0.0.?", RefuseFlag::Refuse}});
    ASSERT_TRUE(daemon.start());

    for (int attempt = 0; attempt < 2; ++attempt) {
        FtpTestClient client;
        ASSERT_TRUE(connectExpecting(client, daemon.port(), 421));
        EXPECT_EQ(client.lastReply().lines, std::vector<std::string>{"421 Not from here, sorry."});
        EXPECT_TRUE(client.waitForClose());
        EXPECT_EQ(client.bytesBeforeClose(), "");
    }
}

TEST(LoginMasks, AccountListRefusesTheAddressAtPass) {
    DaemonFixture daemon(TARVIK_DAEMON_PATH);
    CUser bob = makeAccount("bob", "pw");
    bob.ipMasks = {{"127.*", RefuseFlag::Refuse}};
    CUser carol = makeAccount("carol", "pw"); // her allow entry beats her refusal of all
    carol.ipMasks = {{"*", RefuseFlag::Refuse}, {"127.0.0.1", RefuseFlag::Allow}};
    CUser dave = makeAccount("dave", "pw"); // no entry decides: allowed
    dave.ipMasks = {{"10.*", RefuseFlag::Refuse}, {"127.0.0.10", RefuseFlag::Refuse}};
    saveAccounts(daemon, {bob, carol, dave});
    // The global list admits the address the same way.
    const std::vector<MaskEntry> global{{"*", RefuseFlag::Refuse},
                                        {"127.0.0.1", RefuseFlag::Allow}};
    saveIpMasks(daemon, global);
    const std::string ipMaskFile = daemon.dataDir() + "ipmask.wfd";
    const std::string storedBefore = readFile(ipMaskFile);
    const ino_t inodeBefore = inodeOf(ipMaskFile);
    ASSERT_TRUE(daemon.start());

    {
        // The password is checked first.
        FtpTestClient client;
        ASSERT_TRUE(greeted(client, daemon.port()));
        EXPECT_EQ(client.login("bob", "wrong").last(), "530 Login or password incorrect.");
        EXPECT_TRUE(client.waitForClose());
    }
    {
        FtpTestClient client;
        ASSERT_TRUE(greeted(client, daemon.port()));
        EXPECT_EQ(client.login("Bob", "pw").last(), kAccountRefusal);
        EXPECT_TRUE(client.waitForClose());
        EXPECT_EQ(client.bytesBeforeClose(), "");
        EXPECT_TRUE(daemon.waitForLine("- bob (127.0.0.1) > " + std::string(kAccountRefusal)));
    }
    for (const char* name : {"carol", "dave"}) {
        SCOPED_TRACE(name);
        FtpTestClient client;
        ASSERT_TRUE(loggedIn(client, daemon.port(), name, "pw"));
        EXPECT_TRUE(quitAndClosed(client));
    }

    // The orderly exit writes the list back: the same bytes in a new file.
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(readFile(ipMaskFile), storedBefore);
    EXPECT_NE(inodeOf(ipMaskFile), inodeBefore);
    IpAccessList reloaded(daemon.dataDir());
    ASSERT_TRUE(reloaded.loadIpMasks());
    std::vector<MaskEntry> entries;
    reloaded.copyIpMasks(entries);
    EXPECT_EQ(entries, global);
}
