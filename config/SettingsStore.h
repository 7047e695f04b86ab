#pragma once

#include "common/MessageKind.h"
#include "config/SettingKey.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

class XmlDocument;

// The settings of the server, in memory and in "TarvikServer.xml" in the program folder.
//
// Getters fill a missing entry with its default (in memory only); setters correct the value
// where the key has limits, store it and write it through to the file at once. Setters are
// called on the controller thread only; getters may be called from any thread and always see
// a whole value, old or new.
class SettingsStore {
public:
    // Reads the settings file of the given folder (which ends with "/"). Without a file, the
    // skeleton of an empty settings file is written. A file that was read is written back
    // once, and only when loading corrected something in it.
    explicit SettingsStore(std::string folder);

    // Empty when the settings file was read or created. Otherwise why it cannot be used (it
    // cannot be read or parsed, or holds another kind of document): the store then holds the
    // defaults and never writes the file, so a server must not run on it.
    const std::string& fileError() const { return fileError_; }

    std::int32_t getNumber(SettingKey key);
    std::string getText(SettingKey key);
    void setNumber(SettingKey key, std::int32_t value);
    void setText(SettingKey key, std::string_view value);

    std::int32_t fileLogEnabled(MessageKind kind);
    std::int32_t screenLogEnabled(MessageKind kind);

    const std::string& filePath() const { return path_; }

    static const char* keyName(SettingKey key);
    static bool isNumericKey(SettingKey key);
    static std::int32_t defaultNumber(SettingKey key);
    // The value setNumber stores for value: out-of-range ports, user limits and time-outs are
    // corrected, negative automatic-ban values become 0, caps of connections waiting for their
    // login below 1 their default; other keys are taken as they are.
    static std::int32_t corrected(SettingKey key, std::int32_t value);
    std::string defaultText(SettingKey key) const;

private:
    struct Entry {
        bool loaded = false;
        bool numeric = false;
        std::string text;
        std::int32_t number = 0;
    };

    void load();
    void storeNumber(SettingKey key, std::int32_t value);
    void storeText(SettingKey key, std::string_view value);
    // Sets the key's item in a freshly parsed document as the write-through does; false when
    // the document has no root element of the settings file.
    static bool storeItem(XmlDocument& doc, SettingKey key, bool numeric,
                          const std::string& valueText);
    void writeThrough(SettingKey key, bool numeric, const std::string& valueText);
    Entry& entry(SettingKey key);

    std::string folder_;
    std::string path_;
    std::string fileError_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

} // namespace tarvik
