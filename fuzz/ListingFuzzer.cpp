// The listing line and its date field for any size, time and name, and a folder listing that
// holds one file of a name from the input. Input: 8 bytes size, 8 bytes time, 8 bytes now,
// 1 flag byte, then the name.
#include "accounts/DirectoryListing.h"
#include "fuzz/FuzzSupport.h"

#include <cstring>
#include <filesystem>

using namespace tarvik;
namespace fs = std::filesystem;

namespace {

template <typename T> T take(std::string_view& rest) {
    T value{};
    const std::size_t n = std::min(sizeof value, rest.size());
    std::memcpy(&value, rest.data(), n);
    rest.remove_prefix(n);
    return value;
}

struct Fixture {
    std::string folder;
    UserDatabase users;
    SettingsStore settings;

    Fixture()
        : folder(fuzz::dataFolder() + "listed"), users(fuzz::dataFolder()),
          settings(fuzz::dataFolder()) {
        fs::create_directories(folder);
        CUser account;
        account.name = "bob";
        account.hideHiddenFiles = 0;
        CDirectory home;
        home.diskPath = folder;
        home.isHome = home.canList = home.canRead = 1;
        account.directories = {home};
        users.addOrReplaceAccount(account);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    std::string_view rest = fuzz::asText(data, size);
    const auto fileSize = take<std::uint64_t>(rest);
    const auto mtime = take<std::time_t>(rest);
    const auto now = take<std::time_t>(rest);
    const bool isDirectory = take<std::uint8_t>(rest) & 1;
    const std::string_view name = rest;

    const std::string date = formatListingDate(mtime, now);
    FUZZ_CHECK(date.size() >= 10 && date.front() == ' ' && date.back() == ' ');
    const std::string line = formatListingLine(isDirectory, fileSize, mtime, name, now);
    FUZZ_CHECK(line.rfind(isDirectory ? "drwx------" : "-rwx------", 0) == 0);
    FUZZ_CHECK(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0);
    FUZZ_CHECK(line.find(std::to_string(fileSize)) != std::string::npos);
    FUZZ_CHECK(line.find(date) != std::string::npos);

    // A real folder entry of that name: listed on a line of its own unless the name would
    // break the line. Names the file system cannot hold are skipped.
    if (name.empty() || name.size() > 200 ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos || name == "." ||
        name == "..") {
        return 0;
    }
    const std::string file = fixture.folder + "/" + std::string(name);
    fuzz::writeWholeFile(file, "x");
    std::string text;
    const PathResult listed =
        buildListing(fixture.users, nullptr, fixture.settings, "bob", "/", text);
    fs::remove(file);
    FUZZ_CHECK(listed == PathResult::Ok);
    std::size_t lines = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos;
         at = text.find("\r\n", at + 2)) {
        ++lines;
    }
    const bool breaks = name.find_first_of("\r\n") != std::string_view::npos;
    FUZZ_CHECK(lines == (breaks ? 0U : 1U));
    FUZZ_CHECK(text.find('\r') == text.rfind("\r\n") || breaks);
    return 0;
}
