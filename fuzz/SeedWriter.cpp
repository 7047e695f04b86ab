// Writes small valid data files, saved by the stores themselves, into a folder; they seed the
// corpora of the data-file targets. Usage: fuzz_seed_writer FOLDER/
#include "accounts/IpAccessList.h"
#include "accounts/UserDatabase.h"
#include "config/ServerStatistics.h"
#include "config/TaskSchedule.h"

#include <cstdio>

using namespace tarvik;

// Exits with 2 on a wrong argument count, and otherwise with 1 only when the user database cannot
// be saved. The results of the other stores are not checked.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER/\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];

    UserDatabase users(folder);
    CUser alice;
    alice.name = "alice";
    alice.password = "secret";
    alice.infoEmail = "alice@example.org";
    alice.ratioMode = 2;
    // The account gets entries with both flag values, so the saved masks hold an allow and a
    // refuse.
    alice.ipMasks = {{"10.*", RefuseFlag::Allow}, {"*", RefuseFlag::Refuse}};
    alice.fileMasks = {{"*.exe", RefuseFlag::Refuse}};
    CDirectory home;
    home.diskPath = "/srv/ftp/alice";
    home.isHome = home.canRead = home.canList = 1;
    CDirectory pub;
    pub.diskPath = "/srv/ftp/pub";
    pub.virtualName = "Pub";
    pub.canRead = 1;
    alice.directories = {home, pub};
    users.addOrReplaceAccount(alice);
    CUser anonymous;
    // anonymous is added with default fields only, beside the filled-in record of alice.
    anonymous.name = "anonymous";
    users.addOrReplaceAccount(anonymous);
    // Edits the database's own file-mask list through a callback, apart from the masks of any
    // account.
    users.editFileMasks([](std::vector<MaskEntry>& masks) {
        masks = {{"*.tmp", RefuseFlag::Refuse}, {"readme.*", RefuseFlag::Allow}};
    });

    IpAccessList ip(folder);
    ip.replaceIpMasks({{"192.168.1.*", RefuseFlag::Allow}, {"10.0.?.1", RefuseFlag::Refuse}});

    ServerStatistics statistics(folder);
    statistics.apply(TrafficKind::BytesSent, 123456);
    statistics.loginCounted();
    // Statistics are written by an explicit save() here, and the user database only by the
    // saveUsers() call at the end.
    statistics.save();

    TaskSchedule tasks(folder);
    // The first field is "Everyday" in one task and a date in the other, so both forms are seeded.
    tasks.replaceTasks({{"Everyday", "3-0-0", "Online"}, {"2030-5-7", "13-5-0", "Close Server"}});
    return users.saveUsers() ? 0 : 1;
}
