/*
 * Gives the fuzz targets one scratch folder per process, created on the first call and removed
 * when static objects are destroyed at exit. It also gives a file writer that aborts when the
 * write fails.
 */
#include "fuzz/FuzzSupport.h"

#include <filesystem>
#include <fstream>

namespace tarvik::fuzz {

namespace {
struct OwnFolder {
    std::string path;
    OwnFolder() {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer
        // that ends in those six characters.
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvik-fuzz-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path = pattern + "/";
    }
    ~OwnFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};
} // namespace

const std::string& dataFolder() {
    static const OwnFolder folder;
    return folder.path;
}

void writeWholeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::perror(path.c_str());
        std::abort();
    }
}

} // namespace tarvik::fuzz
