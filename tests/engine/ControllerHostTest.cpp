// The controller on the thread of its host: work handed to it with call and post, the ordered
// end, a sink that asks for the connection list from inside its callbacks, the events a
// front-end hears (TLS key, lists replaced, statistics reset) and the reloads of the data files.

#include "engine/ControllerHost.h"

#include "accounts/IpAccessList.h"
#include "accounts/UserDatabase.h"
#include "config/ServerStatistics.h"
#include "tests/engine/EndToEndSupport.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace tarvik;
using namespace tarvik::test;
using namespace std::chrono_literals;

namespace {

using ThreadId = ControllerSink::ThreadId;

// Counts the events by name; with a controller set, every call but logMessage also takes a
// connection snapshot (which must not wait for a lock the controller holds) and keeps the
// largest size seen per event.
class EventSink : public ControllerSink {
public:
    explicit EventSink(ServerController* askSnapshot = nullptr) : controller_(askSnapshot) {}

    void onServerOnline(const std::string&, int) override { seen("online"); }
    void onPortChanged(const std::string&, int) override { seen("port"); }
    void onServerOffline() override { seen("offline"); }
    void onServerOpened() override { seen("opened"); }
    void onServerClosed() override { seen("closed"); }
    void showLastCommand(ThreadId, const std::string&, int) override { seen("lastCommand"); }
    void showDirectory(ThreadId, const std::string&) override { seen("directory"); }
    void onUserLoggedIn(ThreadId, const std::string&, const std::string&, int) override {
        seen("loggedIn");
    }
    void onConnectionClosed(ThreadId, const std::string&) override { seen("closedConnection"); }
    void logMessage(MessageKind kind, const std::string& text) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(kind, text);
    }
    void showServerReceiveRate(std::uint64_t, std::uint64_t, std::uint64_t) override {
        seen("serverReceiveRate");
    }
    void showServerSendRate(std::uint64_t, std::uint64_t, std::uint64_t) override {
        seen("serverSendRate");
    }
    void showConnectionReceiveRate(std::uint64_t, std::uint64_t, ThreadId, std::uint64_t) override {
        seen("receiveRate");
    }
    void showConnectionSendRate(std::uint64_t, std::uint64_t, ThreadId, std::uint64_t) override {
        seen("sendRate");
    }
    void onTlsKeyReady() override { seen("tlsReady"); }
    void onTlsKeyFailed(const std::string& errorText) override {
        seen("tlsFailed");
        std::lock_guard lock(mutex_);
        tlsError_ = errorText;
    }
    void onAccountsReplaced() override { seen("accounts"); }
    void onIpMasksReplaced() override { seen("ipMasks"); }
    void onStatisticsReset() override { seen("statistics"); }

    int count(const std::string& event) const {
        std::lock_guard lock(mutex_);
        const auto found = counts_.find(event);
        return found == counts_.end() ? 0 : found->second;
    }
    // The largest connection snapshot taken during the event (-1: none taken).
    int largestSnapshot(const std::string& event) const {
        std::lock_guard lock(mutex_);
        const auto found = largest_.find(event);
        return found == largest_.end() ? -1 : found->second;
    }
    // Waits (bounded) until the event was heard at least count times.
    bool waitFor(const std::string& event, int times = 1) const {
        for (int i = 0; i < 1000; ++i) {
            if (count(event) >= times) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool waitForSnapshot(const std::string& event, int size) const {
        for (int i = 0; i < 1000; ++i) {
            if (largestSnapshot(event) >= size) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string tlsError() const {
        std::lock_guard lock(mutex_);
        return tlsError_;
    }
    std::vector<std::string> linesContaining(const std::string& text) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& [kind, line] : lines_) {
            if (line.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    void seen(const std::string& event) {
        const int size =
            controller_ ? static_cast<int>(controller_->connectionSnapshot().size()) : -1;
        std::lock_guard lock(mutex_);
        ++counts_[event];
        largest_[event] = std::max(largest_.count(event) ? largest_[event] : -1, size);
    }

    ServerController* controller_;
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
    std::map<std::string, int> largest_;
    std::vector<std::pair<MessageKind, std::string>> lines_;
    std::string tlsError_;
};

// A program folder with accounts anna and bob (password "pw").
std::string folderWithAccounts(const TempDir& dir) {
    std::filesystem::create_directories(dir.path() + "Data");
    UserDatabase accounts(dir.path() + "Data/");
    accounts.addOrReplaceAccount(makeAccount("anna", "pw"));
    accounts.addOrReplaceAccount(makeAccount("bob", "pw"));
    EXPECT_TRUE(accounts.saveUsers());
    return dir.path();
}

// Attaches the sink and takes the server on-line on a free loopback port; the port.
std::uint16_t goOnline(ControllerHost& host, ControllerSink& sink) {
    const std::uint16_t port = freeLoopbackPort();
    const bool online = host.call([&](ServerController& controller) {
                                controller.settings().setNumber(SettingKey::Serverport, port);
                                controller.attachSink(&sink);
                                return controller.startServer();
                            })
                            .get();
    EXPECT_TRUE(online);
    return port;
}

} // namespace

TEST(ControllerHost, CallAndPostRunOnTheControllerThreadInOrder) {
    TempDir dir;
    ControllerHost host(folderWithAccounts(dir));
    EXPECT_FALSE(host.onControllerThread());
    EXPECT_FALSE(host.controller().onControllerThread());
    EXPECT_EQ(host.call([&](ServerController& controller) {
                      return host.onControllerThread() && controller.onControllerThread();
                  })
                  .get(),
              true);

    // Posted work runs in order, before a call made after it.
    std::vector<int> order; // controller thread only
    host.post([&](ServerController&) { order.push_back(1); });
    host.post([&](ServerController&) { throw std::runtime_error("dropped"); });
    host.post([&](ServerController&) { order.push_back(2); });
    EXPECT_EQ(host.call([&](ServerController&) { return order; }).get(), (std::vector<int>{1, 2}));

    // An exception reaches the caller; a call made on the controller thread runs at once.
    auto failed = host.call([](ServerController&) -> int { throw std::runtime_error("refused"); });
    EXPECT_THROW(failed.get(), std::runtime_error);
    EXPECT_EQ(host.call([&](ServerController&) {
                      return host.call([](ServerController&) { return 7; }).get();
                  })
                  .get(),
              7);
}

#ifndef NDEBUG
TEST(ControllerHostDeathTest, ControllerThreadOnlyEntryPointsAssertTheirThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    ControllerHost host(folderWithAccounts(dir));
    EXPECT_DEATH(host.controller().startServer(), "controller thread only");
    EXPECT_DEATH(host.controller().setMaxUsers(3), "controller thread only");
    EXPECT_DEATH(host.controller().connectionSnapshot(), "controller thread only");
}
#endif

TEST(ControllerHost, ShutdownEndsTheConnectionsThenSavesTheDataFiles) {
    TempDir dir;
    EventSink sink;
    ControllerHost host(folderWithAccounts(dir));
    const std::uint16_t port = goOnline(host, sink);
    FtpTestClient anna;
    ASSERT_TRUE(loggedIn(anna, port, "anna", "pw"));

    EXPECT_TRUE(host.shutdown(10s));
    EXPECT_TRUE(anna.waitForClose(10s));
    EXPECT_EQ(anna.bytesBeforeClose(), "");
    EXPECT_EQ(sink.count("offline"), 1);
    // Saved on the way out: the login counted for the account and for the server.
    UserDatabase users(dir.path() + "Data/");
    ASSERT_TRUE(users.loadUsers());
    EXPECT_EQ(users.userEventCount("anna", 6), 1);
    ServerStatistics statistics(dir.path() + "Data/");
    ASSERT_TRUE(statistics.load());
    EXPECT_EQ(statistics.allRuns().connections, 1u);

    // Ended: work is not run, and a second shutdown gives the first result.
    auto late = host.call([](ServerController&) { return 1; });
    EXPECT_THROW(late.get(), std::future_error);
    EXPECT_TRUE(host.shutdown(10s));
    // The settings stay readable until the host goes: a log sink still reads them for the
    // lines that follow the ordered end.
    EXPECT_EQ(host.controller().settings().getNumber(SettingKey::Serverport), port);
}

// The status push, the rate report and the login and close events call the sink with the
// connection list unlocked: a sink may take a snapshot from inside them.
TEST(ControllerSinkCalls, SinkMayTakeAConnectionSnapshotFromInsideItsCallbacks) {
    TempDir dir;
    ControllerHost host(folderWithAccounts(dir));
    EventSink sink(&host.controller());
    const std::uint16_t port = goOnline(host, sink);
    FtpTestClient anna;
    ASSERT_TRUE(loggedIn(anna, port, "anna", "pw"));

    for (const char* event : {"loggedIn", "directory", "lastCommand", "sendRate", "receiveRate"}) {
        EXPECT_TRUE(sink.waitForSnapshot(event, 1)) << event;
    }
    ASSERT_TRUE(quitAndClosed(anna));
    EXPECT_TRUE(sink.waitFor("closedConnection")) << "the close event";
    EXPECT_EQ(host.call([](ServerController& controller) {
                      return controller.connectionSnapshot().size();
                  })
                  .get(),
              0u);
    host.shutdown(); // the sink goes before the host
}

TEST(ControllerSinkEvents, TlsKeyReadyIsToldOncePerSink) {
    TempDir dir;
    ControllerHost host(folderWithAccounts(dir));
    EventSink first;
    host.call([&](ServerController& controller) { controller.attachSink(&first); }).get();
    ASSERT_TRUE(first.waitFor("tlsReady"));
    // A sink attached later hears of it as well; the first does not hear it again.
    EventSink second;
    host.call([&](ServerController& controller) { controller.attachSink(&second); }).get();
    ASSERT_TRUE(second.waitFor("tlsReady"));
    host.call([&](ServerController& controller) { controller.attachSink(&first); }).get();
    ASSERT_TRUE(first.waitFor("tlsReady", 2)); // a sink attached again is a new listener
    host.call([](ServerController&) {}).get();
    EXPECT_EQ(second.count("tlsReady"), 1);
    EXPECT_EQ(first.count("tlsFailed") + second.count("tlsFailed"), 0);
    host.call([](ServerController& controller) { controller.attachSink(nullptr); }).get();
}

TEST(ControllerSinkEvents, TlsKeyThatCannotBeMadeIsToldWithItsReason) {
    TempDir dir;
    const std::string folder = folderWithAccounts(dir);
    SettingsStore(folder).setText(SettingKey::Country, "");
    EventSink sink;
    ControllerHost host(folder);
    host.call([&](ServerController& controller) { controller.attachSink(&sink); }).get();
    ASSERT_TRUE(sink.waitFor("tlsFailed"));
    EXPECT_EQ(sink.tlsError(),
              "TLS is not available: the certificate subject was refused (countryName)");
    EXPECT_EQ(sink.count("tlsReady"), 0);
    host.call([](ServerController& controller) { controller.attachSink(nullptr); }).get();
}

TEST(ControllerSinkEvents, EditsBlocksAndResetsAreTold) {
    TempDir dir;
    EventSink sink;
    ControllerHost host(folderWithAccounts(dir));
    host.call([&](ServerController& controller) { controller.attachSink(&sink); }).get();
    const auto onController = [&](auto f) { return host.call(f).get(); };

    EXPECT_TRUE(onController([](ServerController& c) {
        return c.editAccounts(
            [](std::vector<CUser>& accounts) { accounts.push_back(makeAccount("dora", "x")); });
    }));
    EXPECT_TRUE(onController([](ServerController& c) {
        return c.editFileMasks([](std::vector<MaskEntry>& masks) {
            masks.push_back(MaskEntry{"*.exe", RefuseFlag::Refuse});
        });
    }));
    EXPECT_EQ(sink.count("accounts"), 2);
    CUser dora;
    EXPECT_TRUE(host.controller().users().getAccount("dora", dora));
    EXPECT_FALSE(host.controller().users().fileNameAllowed("dora", "a.exe"));

    // An edit that refuses changes nothing and tells nothing.
    EXPECT_THROW(onController([](ServerController& c) {
                     return c.editAccounts(
                         [](std::vector<CUser>&) { throw std::invalid_argument("no"); });
                 }),
                 std::invalid_argument);
    EXPECT_EQ(sink.count("accounts"), 2);

    EXPECT_TRUE(onController([](ServerController& c) {
        return c.editIpMasks([](std::vector<MaskEntry>& entries) {
            entries.push_back(MaskEntry{"10.*", RefuseFlag::Refuse});
        });
    }));
    EXPECT_EQ(onController([](ServerController& c) { return c.blockAddress("10.0.0.9"); }), "");
    EXPECT_NE(onController([](ServerController& c) { return c.blockAddress("10.0.0.9"); }), "");
    EXPECT_EQ(sink.count("ipMasks"), 2); // the second block changed nothing
    EXPECT_TRUE(host.controller().ipAccess().isAddressRefused("10.1.2.3"));

    onController([](ServerController& c) {
        c.trafficEvent(TrafficKind::BytesSent, 100);
        return 0;
    });
    onController([](ServerController& c) {
        c.resetStatistics();
        return 0;
    });
    EXPECT_EQ(sink.count("statistics"), 1);
    EXPECT_EQ(host.controller().statistics().thisRun(), StatisticsValues{});
    host.call([](ServerController& controller) { controller.attachSink(nullptr); }).get();
}

// The account dialog's list replaces the accounts; cached listings go when an account's
// hidden-files option changed (they were made under the old one), and stay otherwise.
// Connection threads count traffic without waking the controller thread; whatever reads the
// statistics there sees every byte and outcome counted before, and they are saved.
TEST(ControllerStatistics, TrafficFromOtherThreadsIsInTheStatisticsWhenRead) {
    TempDir dir;
    const std::string folder = folderWithAccounts(dir);
    {
        ControllerHost host(folder);
        std::vector<std::thread> connections;
        for (int t = 0; t < 4; ++t) {
            connections.emplace_back([&host] {
                for (int i = 0; i < 1000; ++i) {
                    host.controller().trafficEvent(TrafficKind::BytesSent, 3);
                    host.controller().trafficEvent(TrafficKind::BytesReceived, 1);
                }
                host.controller().trafficEvent(
                    TrafficKind::Outcome, static_cast<std::uint64_t>(TransferOutcome::Downloaded));
                host.controller().trafficEvent(
                    TrafficKind::Outcome,
                    static_cast<std::uint64_t>(TransferOutcome::UploadFailed));
                host.controller().trafficEvent(TrafficKind::Outcome,
                                               static_cast<std::uint64_t>(TransferOutcome::Login));
            });
        }
        for (std::thread& connection : connections) {
            connection.join();
        }
        const StatisticsValues run =
            host.call([](ServerController& c) { return c.statistics().thisRun(); }).get();
        EXPECT_EQ(run.sent, 12000u);
        EXPECT_EQ(run.received, 4000u);
        EXPECT_EQ(run.downloads, 4u);
        EXPECT_EQ(run.failedUploads, 4u);
        EXPECT_EQ(run.uploads, 0u);                                // a login is no transfer
        host.controller().trafficEvent(TrafficKind::BytesSent, 5); // counted after the read
    }
    ServerStatistics saved(folder + "Data/");
    saved.load();
    EXPECT_EQ(saved.allRuns().sent, 12005u);
}

TEST(ControllerSinkEvents, EditedAccountListIsToldAndAHiddenFilesChangeEmptiesTheCache) {
    TempDir dir;
    EventSink sink;
    ControllerHost host(folderWithAccounts(dir));
    host.call([&](ServerController& controller) { controller.attachSink(&sink); }).get();
    const auto cachedEntries = [&] {
        return host.call([](ServerController& c) { return c.directoryCache().snapshot().size(); })
            .get();
    };
    const auto cacheOne = [&] {
        host.call([](ServerController& c) {
                CacheEntry entry;
                entry.directory = "/srv/x";
                entry.listing = "listing";
                entry.user = "anna";
                entry.secondsLeft = 100;
                return c.directoryCache().insert(entry, 10);
            })
            .get();
    };
    std::vector<CUser> copy;
    host.controller().users().copyAccounts(copy);
    ASSERT_FALSE(copy.empty());
    const auto replace = [&](const std::function<void(CUser&)>& change) {
        std::vector<UserDatabase::AccountEdit> edits;
        for (const CUser& account : copy) {
            CUser edited = account;
            change(edited);
            edits.push_back({edited, account});
        }
        return host.call([edits](ServerController& c) { return c.replaceEditedAccounts(edits); })
            .get();
    };

    cacheOne();
    ASSERT_EQ(cachedEntries(), 1u);
    EXPECT_TRUE(replace([](CUser& account) { account.maxConnections = 3; }));
    EXPECT_EQ(cachedEntries(), 1u);
    EXPECT_EQ(sink.count("accounts"), 1);
    EXPECT_TRUE(
        replace([](CUser& account) { account.hideHiddenFiles = !account.hideHiddenFiles; }));
    EXPECT_EQ(cachedEntries(), 0u);
    EXPECT_EQ(sink.count("accounts"), 2);
    host.call([](ServerController& controller) { controller.attachSink(nullptr); }).get();
}

// A reload takes the file's accounts and masks over the running server's memory, keeping the
// accounts' run-time counters; a damaged file changes nothing.
TEST(ControllerReload, FilesAreReadAgainOrMemoryStaysWhenDamaged) {
    TempDir dir;
    EventSink sink;
    ControllerHost host(folderWithAccounts(dir));
    host.call([&](ServerController& controller) { controller.attachSink(&sink); }).get();
    host.controller().users().countUserEvent("anna", 6);
    const std::string data = dir.path() + "Data/";
    {
        UserDatabase edited(data);
        edited.addOrReplaceAccount(makeAccount("anna", "new"));
        edited.addOrReplaceAccount(makeAccount("carl", "pw"));
        ASSERT_TRUE(edited.saveUsers());
        IpAccessList list(data);
        ASSERT_TRUE(list.replaceIpMasks({MaskEntry{"192.168.*", RefuseFlag::Refuse}}));
    }
    const auto reloadUsers = [&] {
        return host.call([](ServerController& c) { return c.reloadUsers(); }).get();
    };
    const auto reloadIpMasks = [&] {
        return host.call([](ServerController& c) { return c.reloadIpMasks(); }).get();
    };

    const ServerController::ReloadResult users = reloadUsers();
    EXPECT_TRUE(users.ok()) << users.text;
    CUser account;
    EXPECT_FALSE(host.controller().users().getAccount("bob", account));
    ASSERT_TRUE(host.controller().users().getAccount("anna", account));
    EXPECT_EQ(account.password, "new");
    EXPECT_EQ(account.loginCount, 1);
    EXPECT_EQ(sink.linesContaining(" Accounts read again from " + data + "user.wfd.").size(), 1u);
    const ServerController::ReloadResult masks = reloadIpMasks();
    EXPECT_TRUE(masks.ok()) << masks.text;
    EXPECT_TRUE(host.controller().ipAccess().isAddressRefused("192.168.1.1"));
    EXPECT_EQ(
        sink.linesContaining(" IP access list read again from " + data + "ipmask.wfd.").size(), 1u);
    EXPECT_EQ(sink.count("accounts"), 1);
    EXPECT_EQ(sink.count("ipMasks"), 1);

    writeFile(data + "user.wfd", "damaged");
    writeFile(data + "ipmask.wfd", "damaged");
    const ServerController::ReloadResult damagedUsers = reloadUsers();
    EXPECT_EQ(damagedUsers.outcome, ServerController::ReloadResult::Outcome::FileDamaged);
    EXPECT_EQ(damagedUsers.text, data + "user.wfd is damaged; the server keeps its accounts");
    EXPECT_TRUE(host.controller().users().getAccount("carl", account));
    const ServerController::ReloadResult damagedMasks = reloadIpMasks();
    EXPECT_EQ(damagedMasks.outcome, ServerController::ReloadResult::Outcome::FileDamaged);
    EXPECT_EQ(damagedMasks.text,
              data + "ipmask.wfd is damaged; the server keeps its IP access list");
    EXPECT_TRUE(host.controller().ipAccess().isAddressRefused("192.168.1.1"));
    EXPECT_EQ(sink.count("accounts"), 1);
    EXPECT_EQ(sink.count("ipMasks"), 1);
    host.call([](ServerController& controller) { controller.attachSink(nullptr); }).get();
}
