// The four data-file loaders on arbitrary file content. Each target is this file built with
// one of the TARVIK_FUZZ_* definitions. Whatever the bytes, a load ends with a verdict; what it
// kept must be usable and must read back the same after being written out.
#include "accounts/IpAccessList.h"
#include "accounts/UserDatabase.h"
#include "common/ArchiveReader.h"
#include "common/ArchiveWriter.h"
#include "config/ServerStatistics.h"
#include "config/TaskSchedule.h"
#include "fuzz/FuzzSupport.h"

#include <vector>

using namespace tarvik;

namespace {

// Called after the load: the arguments are evaluated in no fixed order.
void checkVerdict(const DataFileLoad& load, bool returned) {
    FUZZ_CHECK(load.state != DataFileLoad::State::Missing);
    FUZZ_CHECK(returned == load.succeeded());
    (void)load.describe("file");
}

// Written with its own serializer, a record reads back whole and writes the same bytes again
// (bytes, not ==, so that a stored NaN compares as itself).
template <typename Item> void checkRoundTrip(const Item& item) {
    ArchiveWriter out;
    item.serialize(out);
    ArchiveReader in(out.bytes());
    Item again;
    FUZZ_CHECK(again.deserialize(in));
    FUZZ_CHECK(in.atEnd());
    ArchiveWriter second;
    again.serialize(second);
    FUZZ_CHECK(second.bytes() == out.bytes());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::asText(data, size);
    const std::string& folder = fuzz::dataFolder();

#if defined(TARVIK_FUZZ_USERS)
    fuzz::writeWholeFile(folder + "user.wfd", bytes);
    UserDatabase users(folder);
    const bool loaded = users.loadUsers();
    checkVerdict(users.lastLoad(), loaded);
    std::vector<CUser> accounts;
    users.copyAccounts(accounts);
    for (const CUser& account : accounts) {
        CUser copy;
        FUZZ_CHECK(users.getAccount(account.name, copy));
        (void)users.checkPassword(account.name, "guess", copy);
        (void)users.mayConnectFromIp(account.name, "10.1.2.3");
    }
    for (const CUser& account : accounts) {
        checkRoundTrip(account);
    }
#elif defined(TARVIK_FUZZ_IP_MASKS)
    fuzz::writeWholeFile(folder + "ipmask.wfd", bytes);
    IpAccessList list(folder);
    const bool loaded = list.loadIpMasks();
    checkVerdict(list.lastLoad(), loaded);
    std::vector<MaskEntry> entries;
    list.copyIpMasks(entries);
    for (const MaskEntry& entry : entries) {
        checkRoundTrip(entry);
    }
    for (const char* address : {"127.0.0.1", "10.0.0.255", "192.168.1.10"}) {
        (void)list.isAddressRefused(address);
    }
#elif defined(TARVIK_FUZZ_STATISTICS)
    fuzz::writeWholeFile(folder + "statis.wfd", bytes);
    ServerStatistics statistics(folder);
    const bool loaded = statistics.load();
    checkVerdict(statistics.lastLoad(), loaded);
    // This run's counters start at 0 whatever the file holds.
    const StatisticsValues run = statistics.thisRun();
    FUZZ_CHECK(run.downloads == 0 && run.uploads == 0 && run.connections == 0);
#elif defined(TARVIK_FUZZ_TASKS)
    fuzz::writeWholeFile(folder + "task.wfd", bytes);
    TaskSchedule schedule(folder);
    const bool loaded = schedule.load();
    checkVerdict(schedule.lastLoad(), loaded);
    for (const CDateTimeAction& task : schedule.copyTasks()) {
        checkRoundTrip(task);
    }
#else
#error "one of TARVIK_FUZZ_USERS, TARVIK_FUZZ_IP_MASKS, TARVIK_FUZZ_STATISTICS, TARVIK_FUZZ_TASKS"
#endif
    return 0;
}
