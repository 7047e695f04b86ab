// Peer addresses in their IPv4 and IPv6 writings: one text per host, and the address masks
// over that text.

#include "accounts/IpAccessList.h"
#include "accounts/IpAddressText.h"
#include "accounts/MaskEvaluation.h"
#include "accounts/UserDatabase.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;

TEST(AddressText, OneHostHasOneText) {
    const struct {
        const char* text;
        const char* canonical;
        bool ipv6;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7", false},
        {"::ffff:192.0.2.7", "192.0.2.7", false}, // an IPv4 client of the dual-stack listener
        {"::FFFF:192.0.2.7", "192.0.2.7", false},
        {"0:0:0:0:0:ffff:c000:207", "192.0.2.7", false},
        {"::1", "::1", true},
        {"0:0:0:0:0:0:0:1", "::1", true},
        {"2001:DB8:0:0:0:0:0:A", "2001:db8::a", true},
        {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1", true},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", true}, // a single zero field stays
        {"fe80::1%eth0", "fe80::1%eth0", true},
        {"::", "::", true},
        // Not addresses: left as they are.
        {"", "", false},
        {"192.0.2.07", "192.0.2.07", false},
        {"192.0.2", "192.0.2", false},
        {"2001:db8::*", "2001:db8::*", false},
        {"localhost", "localhost", false},
        {"1.2.3.4%eth0", "1.2.3.4%eth0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(canonicalAddressText(c.text), c.canonical);
        EXPECT_EQ(isIpv6AddressText(c.text), c.ipv6);
        EXPECT_EQ(canonicalAddressText(c.canonical), c.canonical); // canonical stays canonical
    }
}

TEST(AddressMasks, ApplyToBothFamiliesInAnyWriting) {
    const struct {
        const char* mask;
        const char* address;
        bool matches;
    } cases[] = {
        // IPv4, also when it arrives mapped into IPv6.
        {"192.168.*", "192.168.1.20", true},
        {"192.168.*", "::ffff:192.168.1.20", true},
        {"192.168.1.2?", "::ffff:192.168.1.20", true},
        {"10.0.0.1", "::ffff:10.0.0.10", false},
        {"*", "::ffff:10.0.0.1", true},
        // IPv6: wildcards over the compressed lower-case text.
        {"::1", "::1", true},
        {"::1", "0:0:0:0:0:0:0:1", true},
        {"0:0:0:0:0:0:0:1", "::1", true}, // a mask that is one address, written out
        {"::1", "::2", false},
        {"::1", "127.0.0.1", false},
        {"2001:db8::*", "2001:db8::5", true},
        {"2001:db8::*", "2001:0DB8:0:0:0:0:0:5", true},
        {"2001:DB8::*", "2001:db8::5", true}, // hex digits in either case
        {"2001:db8::*", "2001:db9::5", false},
        {"2001:db8:*", "2001:db8:1:2:3:4:5:6", true},
        {"2001:db8::?", "2001:db8::a", true},
        {"2001:db8::?", "2001:db8::ab", false},
        {"fe80::*", "fe80::1%eth0", true},
        {"*", "2001:db8::1", true},
        {"*.*.*.*", "2001:db8::1", false}, // an IPv4 pattern never meets an IPv6 peer
        {"(", "::1", false},               // an invalid mask decides nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mask) + " / " + c.address);
        const std::vector<MaskEntry> refuse{{c.mask, RefuseFlag::Refuse}};
        EXPECT_EQ(evaluateAddressMasks(refuse, c.address),
                  c.matches ? MaskDecision::Refused : MaskDecision::NoDecision);
        // An allow entry beats the refusal of everything, as for IPv4.
        const std::vector<MaskEntry> allowOnly{{"*", RefuseFlag::Refuse},
                                               {c.mask, RefuseFlag::Allow}};
        EXPECT_EQ(evaluateAddressMasks(allowOnly, c.address),
                  c.matches ? MaskDecision::Allowed : MaskDecision::Refused);
    }
}

TEST(AddressMasks, GlobalAndAccountListsSeeMappedPeersAsIpv4) {
    TempDir dir;
    IpAccessList global(dir.path());
    global.replaceIpMasks({{"10.0.0.*", RefuseFlag::Refuse}, {"2001:db8::*", RefuseFlag::Refuse}});
    EXPECT_TRUE(global.isAddressRefused("::ffff:10.0.0.9"));
    EXPECT_TRUE(global.isAddressRefused("2001:DB8::9"));
    EXPECT_FALSE(global.isAddressRefused("::ffff:10.0.1.9"));
    EXPECT_FALSE(global.isAddressRefused("::1"));

    UserDatabase users(dir.path());
    CUser anna;
    anna.name = "anna";
    anna.ipMasks = {
        {"*", RefuseFlag::Refuse}, {"127.0.0.1", RefuseFlag::Allow}, {"::1", RefuseFlag::Allow}};
    users.addOrReplaceAccount(anna);
    EXPECT_TRUE(users.ipAllowedForUser("anna", "::ffff:127.0.0.1"));
    EXPECT_TRUE(users.ipAllowedForUser("anna", "0:0:0:0:0:0:0:1"));
    EXPECT_FALSE(users.ipAllowedForUser("anna", "::2"));
    EXPECT_FALSE(users.ipAllowedForUser("anna", "::ffff:127.0.0.2"));
}
