/*
 * Tests the resolver that turns a configured host name into a dotted IPv4 address. resolveNow()
 * resolves synchronously and keeps either the address or an empty string. start() instead reads
 * the passive type and the DynamicIp host from the settings store, resolves in the background and
 * delivers the result through the io_context. The fixture pumps that io_context until resolving()
 * turns false and records every host name passed to the failure callback.
 */
#include "config/PassiveAddressResolver.h"

#include "config/SettingsStore.h"
#include "tests/support/TempDir.h"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

// The .invalid top-level domain is reserved, so this name never resolves.
const std::string kUnresolvable = "no-such-host.invalid";

TEST(PassiveAddressResolverTest, ResolveNowGivesTheDottedAddressOrEmptyAndFalse) {
    TempDir temp;
    SettingsStore settings(temp.path());
    boost::asio::io_context io;
    PassiveAddressResolver resolver(io, settings);
    EXPECT_EQ(resolver.resolvedAddress(), "");
    EXPECT_TRUE(resolver.resolveNow("localhost"));
    EXPECT_EQ(resolver.resolvedAddress(), "127.0.0.1");
    EXPECT_TRUE(resolver.resolveNow("127.0.0.2"));
    EXPECT_EQ(resolver.resolvedAddress(), "127.0.0.2");
    // A failure forgets the previous address.
    EXPECT_FALSE(resolver.resolveNow(kUnresolvable));
    EXPECT_EQ(resolver.resolvedAddress(), "");
    // An empty host name fails as well.
    EXPECT_FALSE(resolver.resolveNow(""));
}

// start() resolves in the background and hands the result over on the io_context's thread.
class PassiveAddressResolverStartTest : public ::testing::Test {
protected:
    void startWith(int passiveType, const std::string& hostName) {
        settings.setNumber(SettingKey::PassiveType, passiveType);
        settings.setText(SettingKey::DynamicIp, hostName);
        resolver.start();
        // Runs handlers in 100 ms slices, at most 300 times, and stops as soon as the background
        // result has been handed over.
        for (int i = 0; i < 300 && resolver.resolving(); ++i) { // at most 30 s
            io.run_for(100ms);
        }
        EXPECT_FALSE(resolver.resolving());
    }

    TempDir temp;
    SettingsStore settings{temp.path()};
    boost::asio::io_context io;
    std::vector<std::string> failures;
    // The callback appends each reported host name, so a test can check how many failure reports
    // arrived.
    PassiveAddressResolver resolver{
        io, settings, [this](const std::string& hostName) { failures.push_back(hostName); }};
};

TEST_F(PassiveAddressResolverStartTest, ResolvesTheDynamicIpHostAtStartWhenPassiveTypeIs2) {
    startWith(2, "localhost");
    EXPECT_TRUE(resolver.started());
    EXPECT_EQ(resolver.resolvedAddress(), "127.0.0.1");
    EXPECT_TRUE(failures.empty());
}

TEST_F(PassiveAddressResolverStartTest, ReportsAHostThatDoesNotResolveOnce) {
    resolver.resolveNow("localhost");
    startWith(2, kUnresolvable);
    EXPECT_EQ(resolver.resolvedAddress(), "");
    EXPECT_EQ(failures, std::vector<std::string>{kUnresolvable});
}

TEST_F(PassiveAddressResolverStartTest, OtherPassiveTypesResolveNothing) {
    // The same resolver is started twice, once per type; neither type resolves anything, so the
    // address stays empty.
    for (int passiveType : {0, 1}) {
        startWith(passiveType, "localhost");
        EXPECT_TRUE(resolver.started());
        EXPECT_EQ(resolver.resolvedAddress(), "");
    }
}

} // namespace
