#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvik {

class ArchiveReader;

// How loading a data file went. A store keeps the outcome of its last load, so that the
// controller can report a damaged file and keep it out of the way of the next save.
struct DataFileLoad {
    enum class State {
        Missing,   // no file: nothing loaded (a first run)
        Whole,     // read from its header to its last byte
        Foreign,   // another header: nothing loaded
        Damaged,   // ends early or has bytes after its data: what came before was loaded
        Unreadable // the file exists but cannot be read: nothing loaded
    };

    State state = State::Missing;
    // What was found: for example "2 accounts and no file masks read, the data breaks off at
    // byte 310 of 402", "its header is \"...\"" or the system's reason for an unreadable file.
    std::string detail;

    // Whole, or Missing (a first run): nothing of the file was left behind.
    bool succeeded() const { return state == State::Whole || state == State::Missing; }
    // A file the next save would overwrite although it was not taken whole.
    bool mustBeKept() const {
        return state == State::Foreign || state == State::Damaged || state == State::Unreadable;
    }
    // The start of the Error line: "Data file PATH is damaged (DETAIL)", "... is not a file of
    // this kind (...)" or "... cannot be read (...)".
    std::string describe(const std::string& path) const;
    // The word of the dated copy: "damaged", "foreign" or "unreadable".
    std::string_view asideWord() const;

    static DataFileLoad whole() { return {State::Whole, {}}; }
    static DataFileLoad damaged(std::string detail) { return {State::Damaged, std::move(detail)}; }
    // A header other than the expected one; the detail quotes it, cut and made printable.
    static DataFileLoad foreign(std::string_view header);
    // A reader that stopped at position of a file of size bytes (what was read is in what).
    static DataFileLoad brokenOff(const std::string& what, std::size_t position, std::size_t size);
    // A reader that finished its data at position, before the end of the file.
    static DataFileLoad extraBytes(const std::string& what, std::size_t position, std::size_t size);
    // The same, at the reader's position in the file it reads.
    static DataFileLoad brokenOff(const std::string& what, const ArchiveReader& in);
    // A reader that finished its data: Whole at the end of the file, else extra bytes.
    static DataFileLoad endOfData(const std::string& what, const ArchiveReader& in);
};

// Reads a data file whole for loading. Missing when there is no file, Unreadable (with the
// reason) when it exists but cannot be read; otherwise Whole, with its bytes in content.
DataFileLoad readDataFile(const std::string& path, std::string& content);

// The start every data file's load shares: the file is read whole and must begin with the
// header string; readBody then reads the rest from the reader (placed after the header) and
// says how that went. A missing or unreadable file, one that breaks off in its header
// ("nothing" read) and one with another header (Foreign) never reach readBody.
DataFileLoad loadDataFile(const std::string& path, std::string_view header,
                          const std::function<DataFileLoad(ArchiveReader& in)>& readBody);

// "1 account", "2 accounts", "no accounts".
std::string countText(std::size_t count, std::string_view singular, std::string_view plural);

// Moves the file at path aside, next to it, as path + "." + word + "-YYYYMMDD-HHMMSS" (the
// local time of now); when that name is taken, "-2", "-3", ... are appended, so an earlier copy
// is never replaced. The copy is made readable by its owner only (data files hold passwords).
// The new path, or nothing with the reason in error.
std::optional<std::string> keepFileAside(const std::string& path, std::string_view word,
                                         std::time_t now, std::string* error = nullptr);

} // namespace tarvik
