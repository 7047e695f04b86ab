// The EPRT argument, and the per-address limits with peers in their IPv4 and IPv6 writings.

#include "engine/ExtendedPassiveCommands.h"
#include "engine/LoginFailures.h"
#include "engine/PreLoginLimit.h"

#include <chrono>
#include <gtest/gtest.h>

using namespace tarvik;

// Each valid argument has four delimiters around a protocol, an address and a port. The table
// shows that the port must be 1 to 65535 in plain digits and that the address family must match
// protocol 1 or 2. Protocol 3 is still accepted by the parser.
TEST(ExtendedAddress, ParsesWellFormedArgumentsOnly) {
    const struct {
        const char* argument;
        bool valid;
        int protocol;
        const char* address;
        int port;
    } cases[] = {
        {"|1|192.0.2.7|6446|", true, 1, "192.0.2.7", 6446},
        {"|2|2001:db8::1|21|", true, 2, "2001:db8::1", 21},
        {"|2|::1|65535|", true, 2, "::1", 65535},
        {"!1!127.0.0.1!1!", true, 1, "127.0.0.1", 1}, // any printable delimiter
        {"#2#::ffff:10.0.0.1#2000#", true, 2, "::ffff:10.0.0.1", 2000},
        {"|3|192.0.2.7|6446|", true, 3, "192.0.2.7", 6446}, // well-formed, not served
        {"|1|192.0.2.7|6446", false, 0, "", 0},             // no closing delimiter
        {"|1|192.0.2.7|6446||", false, 0, "", 0},           // one too many
        {"|1|192.0.2.7|", false, 0, "", 0},
        {"1|192.0.2.7|6446|", false, 0, "", 0},
        {"|1|192.0.2.7|0|", false, 0, "", 0},
        {"|1|192.0.2.7|65536|", false, 0, "", 0},
        {"|1|192.0.2.7|-5|", false, 0, "", 0},
        {"|1|192.0.2.7|64a6|", false, 0, "", 0},
        {"|1|192.0.2.7|999999999999|", false, 0, "", 0},
        {"||192.0.2.7|6446|", false, 0, "", 0},
        {"|x|192.0.2.7|6446|", false, 0, "", 0},
        {"|1|::1|6446|", false, 0, "", 0},       // an IPv6 address named as IPv4
        {"|2|192.0.2.7|6446|", false, 0, "", 0}, // and the other way round
        {"|1|192.0.2.256|6446|", false, 0, "", 0},
        {"|1|192.0.2|6446|", false, 0, "", 0},
        {"|2|2001:db8::g|6446|", false, 0, "", 0},
        {"|1||6446|", false, 0, "", 0},
        {" 1 192.0.2.7 6446 ", false, 0, "", 0}, // a blank is no delimiter
        {"", false, 0, "", 0},
    };
    // SCOPED_TRACE tags every failure with its argument. ASSERT_EQ on has_value stops the test
    // before a missing result is dereferenced.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        const auto parsed = parseExtendedAddress(c.argument);
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(parsed->protocol, c.protocol);
            EXPECT_EQ(parsed->address, c.address);
            EXPECT_EQ(parsed->port, c.port);
        }
    }
}

TEST(AddressLimits, OneHostIsOneAddressInEveryWriting) {
    // No host may have more than two entries open, because the third entry from one host returns
    // AddressFull.
    PreLoginLimit limit(2, 10);
    EXPECT_EQ(limit.enter("127.0.0.1"), PreLoginLimit::Admission::Admitted);
    EXPECT_EQ(limit.enter("::ffff:127.0.0.1"), PreLoginLimit::Admission::Admitted);
    EXPECT_EQ(limit.enter("::ffff:127.0.0.1"), PreLoginLimit::Admission::AddressFull);
    EXPECT_EQ(limit.count("127.0.0.1"), 2u);
    // The compressed and the full writing of the IPv6 loopback also share one count.
    EXPECT_EQ(limit.enter("::1"), PreLoginLimit::Admission::Admitted);
    EXPECT_EQ(limit.enter("0:0:0:0:0:0:0:1"), PreLoginLimit::Admission::Admitted);
    EXPECT_EQ(limit.enter("::1"), PreLoginLimit::Admission::AddressFull);
    // Leaving under a third writing, "0:0::1", still lowers the count for "::1" from 2 to 1.
    limit.leave("0:0::1");
    EXPECT_EQ(limit.count("::1"), 1u);
    limit.leave("::ffff:127.0.0.1");
    EXPECT_EQ(limit.count("127.0.0.1"), 1u);
    EXPECT_EQ(limit.count(), 2u);

    using namespace std::chrono_literals;
    LoginFailures failures;
    // With this policy the second failure from an address already bans it.
    const LoginFailures::BanPolicy policy{2, 60s, 300s};
    const auto now = LoginFailures::Clock::now();
    // An upper-case writing and a zero-expanded writing of one address add up to the two failures
    // that ban it.
    EXPECT_FALSE(failures.recordFailure("2001:DB8::7", policy, now).banned);
    EXPECT_TRUE(failures.recordFailure("2001:db8:0:0:0:0:0:7", policy, now).banned);
    EXPECT_TRUE(failures.isBanned("2001:db8::7", now));
    ASSERT_EQ(failures.bans(now).size(), 1u);
    // The ban list reports the address in lower-case compressed form, whichever writing caused the
    // ban.
    EXPECT_EQ(failures.bans(now)[0].address, "2001:db8::7");
    // Lifting accepts yet another writing, one with leading zeros in the groups.
    EXPECT_TRUE(failures.lift("2001:0db8::0007", now));
    EXPECT_FALSE(failures.isBanned("2001:db8::7", now));

    // One failure under the mapped form and one under the plain IPv4 form add up to a ban. That
    // ban is seen under both writings.
    failures.recordFailure("::ffff:192.0.2.1", policy, now);
    failures.recordFailure("192.0.2.1", policy, now);
    EXPECT_TRUE(failures.isBanned("192.0.2.1", now));
    EXPECT_TRUE(failures.isBanned("::ffff:192.0.2.1", now));
}
