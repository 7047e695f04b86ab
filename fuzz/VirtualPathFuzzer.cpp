// Client paths joined to a current directory and resolved for an account with a home folder,
// a virtual folder and a folder outside both. Input: current directory LF argument LF
// operation byte. Whatever the text, a joined path is absolute and clean, and a resolved target
// never lies outside the account's folders.
#include "accounts/UserDatabase.h"
#include "accounts/VirtualPath.h"
#include "fuzz/FuzzSupport.h"

#include <filesystem>

using namespace tarvik;
namespace fs = std::filesystem;

namespace {

// Built once per process, as a static in the entry point. It has a home folder with nested files,
// a shared folder under the virtual name Shared, and an outside folder with a file that the
// account is never given, all under dataFolder().
struct Fixture {
    std::string home;
    std::string shared;
    UserDatabase users;

    Fixture()
        : home(fuzz::dataFolder() + "home"), shared(fuzz::dataFolder() + "shared"),
          users(fuzz::dataFolder()) {
        fs::create_directories(home + "/sub/deeper");
        fs::create_directories(shared + "/docs");
        fs::create_directories(fuzz::dataFolder() + "outside");
        fuzz::writeWholeFile(home + "/a.txt", "a");
        fuzz::writeWholeFile(home + "/sub/b.txt", "b");
        fuzz::writeWholeFile(shared + "/docs/c.txt", "c");
        fuzz::writeWholeFile(fuzz::dataFolder() + "outside/secret.txt", "s");

        CUser account;
        account.name = "alice";
        CDirectory homeEntry;
        homeEntry.diskPath = home;
        homeEntry.isHome = 1;
        // The home grants each right that is set here, so operations of any kind can succeed in
        // it; Shared grants only read and list.
        homeEntry.canRead = homeEntry.canWrite = homeEntry.canDelete = homeEntry.canList = 1;
        homeEntry.canMakeDir = homeEntry.canRemoveDir = homeEntry.canRenameDir = 1;
        CDirectory sharedEntry;
        sharedEntry.diskPath = shared;
        sharedEntry.virtualName = "Shared";
        sharedEntry.canRead = sharedEntry.canList = 1;
        account.directories = {homeEntry, sharedEntry};
        users.addOrReplaceAccount(account);
    }

    // Normalises lexically and strips trailing slashes, keeping a lone root. It then accepts the
    // folder itself or a path that starts with the folder plus "/". For example, home +
    // "/sub/../a.txt" becomes home + "/a.txt" and passes, while home + "2" fails because the slash
    // is missing.
    bool inside(const std::string& path) const {
        std::string normal = fs::path(path).lexically_normal().string();
        while (normal.size() > 1 && normal.back() == '/') {
            normal.pop_back();
        }
        for (const std::string& folder : {home, shared}) {
            if (normal == folder || normal.rfind(folder + "/", 0) == 0) {
                return true;
            }
        }
        return false;
    }
};

// A joined path starts with '/' and holds no backslash. It has no empty segment and no '..'
// segment, and it ends in a slash only when it is the root itself.
void checkJoined(const std::string& path) {
    FUZZ_CHECK(!path.empty() && path.front() == '/');
    FUZZ_CHECK(path.find('\\') == std::string::npos);
    FUZZ_CHECK(path == "/" || path.back() != '/');
    FUZZ_CHECK(path.find("//") == std::string::npos);
    FUZZ_CHECK(path.find("/../") == std::string::npos);
    FUZZ_CHECK(path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    std::string_view rest = fuzz::asText(data, size);
    const std::string_view current = fuzz::takeUntil(rest, '\n');
    const std::string_view argument = fuzz::takeUntil(rest, '\n');
    // The operation is 1 to 9, taken from the first byte after the second LF, or 1 when there is
    // none. For example, byte 0x0A gives 1 + 10 % 9 = 2.
    const int operation = rest.empty() ? 1 : 1 + static_cast<unsigned char>(rest.front()) % 9;

    // The current directory is always one the server made itself.
    const std::string currentDir = combinePath("/", current);
    checkJoined(currentDir);
    const std::string joined = combinePath(currentDir, argument);
    checkJoined(joined);

    CDirectory entry;
    bool exact = false;
    if (resolvePath(fixture.users, joined, "alice", entry, exact) == PathResult::Ok) {
        FUZZ_CHECK(fixture.inside(entry.diskPath));
    }
    std::string path;
    const PathResult checked = checkPath(fixture.users, "alice", argument, currentDir,
                                         static_cast<PathOperation>(operation), path);
    // For List, the returned path is not held to the inside rule.
    if (checked == PathResult::Ok && operation != static_cast<int>(PathOperation::List)) {
        FUZZ_CHECK(fixture.inside(path));
    }
    // changeDirectory rewrites its string in place, so it gets a copy of the current directory.
    std::string changed = currentDir;
    if (changeDirectory(fixture.users, "alice", changed, argument) == PathResult::Ok) {
        checkJoined(changed);
    }
    return 0;
}
