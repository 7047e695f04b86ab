/*
 * Holds one in-memory entry per setting key, backed by an XML file of Item elements inside a
 * Settings element under the root. A static table gives each key its name, kind and default.
 * Getters fill an unloaded entry from that default under the mutex. Setters correct numeric
 * values, store them, then write that one item through by reloading, editing and saving the file.
 * load runs from the constructor: it resets every entry and records fileError_ when the file
 * cannot be read or parsed or has another root, which blocks every later write-through; it writes
 * a skeleton when the file is missing, and otherwise applies each known item and saves once, only
 * if normalising the items changed the text.
 */
#include "config/SettingsStore.h"

#include "common/DataFileLoad.h"
#include "common/StringUtil.h"
#include "config/XmlDocument.h"

#include <array>
#include <unistd.h>

namespace tarvik {

namespace {

// One table row per key; key number n lives at index n - 1, so the table order must follow the
// numbering of SettingKey.
struct KeyRow {
    const char* name;
    bool numeric;
    std::int32_t defaultNumber; // numeric keys only
    const char* defaultText;    // string keys only; nullptr where the default is computed
};

// The key table, in key order. Colours are 0x00BBGGRR.
constexpr std::array<KeyRow, kSettingKeyCount> kKeys{{
    {"Serverport", true, 21, nullptr},
    {"Max Users", true, 100, nullptr},
    {"Timeout", true, 120, nullptr},
    {"Auto Run", true, -1, nullptr},
    {"Minimized", true, -1, nullptr},
    {"Auto Active", true, 0, nullptr},
    {"MultiInstance", true, 1, nullptr},
    {"Show System Info", true, 1, nullptr},
    {"Confirm Exit", true, 1, nullptr},
    {"Welcome Message", false, -1,
     "Welcome to Tarvik Server. News, help and updates: https://tarvikserver.example.org/"},
    {"Bye Message", false, -1, "Bye"},
    {"Online Sound", false, -1, nullptr},
    {"Connected Sound", false, -1, nullptr},
    {"Error Sound", false, -1, nullptr},
    {"Online Tip", false, -1, "%t\r\nFtp Server started at %i %p"},
    {"Connected Tip", false, -1, "%t\r\n%u Connected from %i %p"},
    {"Log Type", true, 1, nullptr},
    {"FrameStatus", true, -1, nullptr},
    {"FrameTop", true, -1, nullptr},
    {"FrameLeft", true, -1, nullptr},
    {"FrameRight", true, -1, nullptr},
    {"FrameBottom", true, -1, nullptr},
    {"LeftBarWidth", true, -1, nullptr},
    {"StatusHeight", true, -1, nullptr},
    {"ShowLeftBar", true, -1, nullptr},
    {"ShowUserList", true, -1, nullptr},
    {"EnableDirCache", true, 1, nullptr},
    {"MaxCachedDir", true, 25, nullptr},
    {"CachedTimeOut", true, 600, nullptr},
    {"Show Tip Window", true, 1, nullptr},
    {"Play Sound", true, 1, nullptr},
    {"Server Closed Message", false, -1, "Server is closed - please try again later."},
    {"User limit Message", false, -1, "Too many users - please try again later."},
    {"Ip Banned Message", false, -1, "Access denied, IP address was rejected by the server."},
    {"Screen Log Max Line", true, 100, nullptr},
    {"FileLog Client Message", true, 1, nullptr},
    {"ScreenLog Client Message", true, 1, nullptr},
    {"FileLog Server Message", true, 1, nullptr},
    {"ScreenLog Server Message", true, 1, nullptr},
    {"FileLog System Message", true, 1, nullptr},
    {"ScreenLog System Message", true, 1, nullptr},
    {"FileLog Error Message", true, 1, nullptr},
    {"ScreenLog Error Message", true, 1, nullptr},
    {"Color Client Message", true, 0x009300, nullptr},
    {"Color Server Message", true, 0x8B0000, nullptr},
    {"Color System Message", true, 0, nullptr},
    {"Color Error  Message", true, 0x00008B, nullptr},
    {"Back Color Client Message", true, 0x98FB98, nullptr},
    {"Back Color Server Message", true, 0xEEEEAF, nullptr},
    {"Back Color System Message", true, 0xFAE6E6, nullptr},
    {"Back Color Error  Message", true, 0xCBC0FF, nullptr},
    {"Min Passive Port", true, 1024, nullptr},
    {"Max Passive Port", true, 65535, nullptr},
    {"Passive Type", true, 0, nullptr},
    {"Fixed Ip", false, -1, ""},
    {"Dynamic Ip", false, -1, ""},
    {"Pasv Ip Interval", true, 1, nullptr},
    {"Security", true, 0, nullptr},
    {"Common Name", false, -1, nullptr},
    {"Email", false, -1, "support@tarvikserver.example.org"},
    {"Organization", false, -1, "Tarvik Server Co.Ltd"},
    {"Unit", false, -1, "Software Department"},
    {"City", false, -1, "San Antonio"},
    {"State", false, -1, "Texas"},
    {"Country", false, -1, "United States"},
    {"Auto Ban Failures", true, 0, nullptr}, // failed logins that ban an address
    {"Auto Ban Window", true, 0, nullptr},   // seconds in which they count
    {"Auto Ban Seconds", true, 0, nullptr},  // how long the ban lasts
    // No client that means to log in keeps this many connections waiting before their login;
    // the total leaves room for many addresses at once.
    {"Max Pending Logins Per Ip", true, 64, nullptr},
    {"Max Pending Logins", true, 512, nullptr},
    {"Login Timeout", true, 60, nullptr}, // seconds from connect to login; 0 = no such limit
    {"Protocol Extensions", true, 0, nullptr}, // 1 = extensions on; anything else = off
}};

// Keys are numbered from 1, so key 1 reads kKeys[0]; there is no bounds check here, and every
// caller in this file tests validKey or loops over the valid range first.
const KeyRow& row(SettingKey key) {
    return kKeys[static_cast<std::size_t>(key) - 1];
}

// Accepts 1 through kSettingKeyCount; 0, negatives and numbers past the table are rejected.
bool validKey(SettingKey key) {
    const int id = static_cast<int>(key);
    return id >= 1 && id <= kSettingKeyCount;
}

// Falls back to "localhost" when the call fails or yields an empty name; passing one byte less
// than the zeroed buffer keeps a terminating NUL even if a long name is cut short.
std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

// Element names of the file layout: the root element, its Settings child, and one Item child per
// stored key, carrying name and type attributes with the value as its text.
const char* const kRootName = "TarvikServer";
const char* const kSettingsName = "Settings";
const char* const kItemName = "Item";

} // namespace

// path_ can be built from folder_ after the move because folder_ is declared before path_;
// entries_ gets one slot per key before load indexes into it.
SettingsStore::SettingsStore(std::string folder)
    : folder_(std::move(folder)), path_(folder_ + "TarvikServer.xml"), entries_(kSettingKeyCount) {
    load();
}

// Gives "" for a key outside the table.
const char* SettingsStore::keyName(SettingKey key) {
    return validKey(key) ? row(key).name : "";
}

bool SettingsStore::isNumericKey(SettingKey key) {
    return validKey(key) && row(key).numeric;
}

// -1 both for string or invalid keys and as the real default of many numeric keys, so the result
// alone does not tell them apart.
std::int32_t SettingsStore::defaultNumber(SettingKey key) {
    return isNumericKey(key) ? row(key).defaultNumber : -1;
}

// Sound paths hang off the program folder, so a folder "/srv/app/" gives "/srv/app/Sound/msg.wav";
// the common name is the host name, looked up on each call; other string keys take their table
// text, and rows holding nullptr give "".
std::string SettingsStore::defaultText(SettingKey key) const {
    if (!validKey(key) || row(key).numeric) {
        return {};
    }
    switch (key) {
    case SettingKey::OnlineSound:
        return folder_ + "Sound/system.wav";
    case SettingKey::ConnectedSound:
        return folder_ + "Sound/msg.wav";
    case SettingKey::ErrorSound:
        return folder_ + "Sound/error.wav";
    case SettingKey::CommonName:
        return hostName();
    default:
        return row(key).defaultText ? row(key).defaultText : "";
    }
}

SettingsStore::Entry& SettingsStore::entry(SettingKey key) {
    return entries_[static_cast<std::size_t>(key) - 1];
}

// An invalid key gives -1 without locking. An entry already loaded through the text path returns
// its number field as it stands, with no conversion of its text.
std::int32_t SettingsStore::getNumber(SettingKey key) {
    if (!validKey(key)) {
        return -1;
    }
    std::lock_guard lock(mutex_);
    Entry& e = entry(key);
    // Only the first read of an untouched key installs the default, in memory only; the file is
    // not written.
    if (!e.loaded) {
        e.number = defaultNumber(key);
        e.loaded = true;
        e.numeric = true;
    }
    return e.number;
}

std::string SettingsStore::getText(SettingKey key) {
    if (!validKey(key)) {
        return {};
    }
    // The default is computed before locking, so the host-name lookup runs outside the mutex; it
    // is simply dropped when the entry is already loaded.
    std::string fallback = defaultText(key);
    std::lock_guard lock(mutex_);
    Entry& e = entry(key);
    if (!e.loaded) {
        e.text = std::move(fallback);
        e.loaded = true;
        e.numeric = false;
    }
    // Returned by copy, so the caller keeps a whole value after the lock is released.
    return e.text;
}

// Examples: Serverport 0 or 70000 becomes 21, Timeout 10000 becomes 120, MaxUsers -5 becomes 0,
// MaxPendingLogins 0 becomes its default 512, ProtocolExtensions 2 becomes 0. Keys not listed,
// such as the passive port range and the colours, pass unchanged.
std::int32_t SettingsStore::corrected(SettingKey key, std::int32_t value) {
    switch (key) {
    case SettingKey::Serverport:
        return (value < 1 || value > 65535) ? 21 : value;
    case SettingKey::MaxUsers:
        return value < 0 ? 0 : value;
    case SettingKey::Timeout:
        return (value < 0 || value > 9999) ? 120 : value;
    case SettingKey::AutoBanFailures:
    case SettingKey::AutoBanWindow:
    case SettingKey::AutoBanSeconds:
    case SettingKey::LoginTimeout:
        return value < 0 ? 0 : value;
    case SettingKey::MaxPendingLoginsPerIp:
    case SettingKey::MaxPendingLogins:
        return value < 1 ? defaultNumber(key) : value;
    case SettingKey::ProtocolExtensions:
        return value == 1 ? 1 : 0;
    default:
        return value;
    }
}

// Memory is updated before the file, so the corrected value holds in memory even when the
// write-through is blocked or fails; the file gets its decimal text.
void SettingsStore::setNumber(SettingKey key, std::int32_t value) {
    if (!validKey(key)) {
        return;
    }
    value = corrected(key, value);
    storeNumber(key, value);
    writeThrough(key, true, std::to_string(value));
}

// Marks the entry numeric and leaves its text field untouched; storeText does the reverse.
void SettingsStore::storeNumber(SettingKey key, std::int32_t value) {
    std::lock_guard lock(mutex_);
    Entry& e = entry(key);
    e.number = value;
    e.loaded = true;
    e.numeric = true;
}

void SettingsStore::storeText(SettingKey key, std::string_view value) {
    std::lock_guard lock(mutex_);
    Entry& e = entry(key);
    e.text.assign(value);
    e.loaded = true;
    e.numeric = false;
}

// Text values are stored uncorrected, and the item is written with type "string" whatever the
// key's kind, so a numeric key set this way loads back as text.
void SettingsStore::setText(SettingKey key, std::string_view value) {
    if (!validKey(key)) {
        return;
    }
    storeText(key, value);
    writeThrough(key, false, std::string(value));
}

// Each message kind maps to its own file-log key; a kind outside the four gives 0.
std::int32_t SettingsStore::fileLogEnabled(MessageKind kind) {
    switch (kind) {
    case MessageKind::System:
        return getNumber(SettingKey::FileLogSystemMessage);
    case MessageKind::Error:
        return getNumber(SettingKey::FileLogErrorMessage);
    case MessageKind::Client:
        return getNumber(SettingKey::FileLogClientMessage);
    case MessageKind::Server:
        return getNumber(SettingKey::FileLogServerMessage);
    }
    return 0;
}

// Same mapping as fileLogEnabled, on the screen-log keys.
std::int32_t SettingsStore::screenLogEnabled(MessageKind kind) {
    switch (kind) {
    case MessageKind::System:
        return getNumber(SettingKey::ScreenLogSystemMessage);
    case MessageKind::Error:
        return getNumber(SettingKey::ScreenLogErrorMessage);
    case MessageKind::Client:
        return getNumber(SettingKey::ScreenLogClientMessage);
    case MessageKind::Server:
        return getNumber(SettingKey::ScreenLogServerMessage);
    }
    return 0;
}

// Expects a document whose cursor is at the start, as after a parse. It finds the root, adds a
// Settings child when there is none, descends into Settings and walks its children in order; the
// first child whose name attribute equals the key name gets its type and text rewritten. With no
// match a new Item is inserted, which becomes the only child when Settings has none.
bool SettingsStore::storeItem(XmlDocument& doc, SettingKey key, bool numeric,
                              const std::string& valueText) {
    if (!doc.findElement(kRootName)) {
        return false;
    }
    if (!doc.findChildElement(kSettingsName)) {
        doc.appendChildElement(kSettingsName);
    }
    // enterElement makes Settings the main element, so the following findChildElement calls walk
    // its children one by one.
    doc.enterElement();
    const char* name = keyName(key);
    const char* type = numeric ? "numeric" : "string";
    while (doc.findChildElement()) {
        // Compared exactly after entity decoding; an item whose name differs only in case is not
        // matched, and a new item is added beside it.
        if (doc.childAttribute("name") == name) {
            doc.setChildAttribute("name", name);
            doc.setChildAttribute("type", type);
            // The value is written as entity-encoded text, not as a CDATA section.
            doc.setChildText(valueText, false);
            return true;
        }
    }
    // The child cursor rests on the last item, so the new one goes just before it.
    doc.insertChildElement(kItemName, valueText);
    // After the insertion the child cursor is the new item, so its attributes go onto it.
    doc.setChildAttribute("name", name);
    doc.setChildAttribute("type", type);
    return true;
}

// Each write reads the file afresh, edits the single item and saves the file; a missing file, one
// that no longer parses, or one without the root leaves the value in memory only, and the save's
// result is not checked.
void SettingsStore::writeThrough(SettingKey key, bool numeric, const std::string& valueText) {
    if (!fileError_.empty()) {
        return; // a file that cannot be used is never written over
    }
    XmlDocument doc;
    if (!doc.loadFile(path_) || !storeItem(doc, key, numeric, valueText)) {
        return; // no usable file: the value lives in memory only
    }
    doc.saveFile(path_);
}

void SettingsStore::load() {
    // Every entry starts unloaded, so keys absent from the file get their defaults through the
    // getters.
    for (Entry& e : entries_) {
        e = Entry{};
    }
    fileError_.clear();
    std::string original;
    // readDataFile tells a missing file from an unreadable one; any other state goes on to
    // parsing.
    const DataFileLoad read = readDataFile(path_, original);
    if (read.state == DataFileLoad::State::Unreadable) {
        fileError_ = path_ + " cannot be read (" + read.detail + ")";
        return;
    }
    XmlDocument doc;
    if (read.state == DataFileLoad::State::Missing) {
        // First run: the skeleton of root element and empty Settings.
        doc.appendElement(kRootName);
        doc.appendChildElement(kSettingsName);
        // The save's result is not checked; fileError_ stays empty, so later setters write through
        // to the new file, and all entries keep their defaults.
        doc.saveFile(path_);
        return;
    }
    // Parsing stops at the first NUL byte; with none, npos keeps the whole text.
    const auto nul = original.find('\0');
    if (!doc.parse(std::string_view(original).substr(0, nul))) {
        // An empty file reports that instead of the parser's last error.
        fileError_ = path_ + " cannot be parsed (" +
                     (original.empty() ? std::string("the file is empty") : doc.lastError()) + ")";
        return;
    }
    // The root element must carry the expected name; otherwise the file is treated as another kind
    // of document and is never written.
    if (!doc.findElement(kRootName)) {
        fileError_ = path_ + " is not a settings file of this server (its root element is not " +
                     kRootName + ")";
        return;
    }
    // Each item is applied as a setter would apply it, and the same edit a setter would write
    // is made to one copy of the text; the file is written once, and only when that changed
    // it (a value corrected, a number rewritten in decimal, an item given its type).
    std::string edited = doc.text();
    // Without a Settings element, one is added to a reparsed copy; the text then differs and the
    // file is saved with it.
    if (!doc.findChildElement(kSettingsName)) {
        XmlDocument out;
        out.parse(edited);
        out.findElement(kRootName);
        out.appendChildElement(kSettingsName);
        edited = out.text();
    } else {
        doc.enterElement();
        // Walks every child of Settings in order, whatever its element name; items whose name
        // attribute matches no key are skipped and left in the file as they are.
        while (doc.findChildElement()) {
            const std::string text = doc.childText();
            const std::string name = doc.childAttribute("name");
            const std::string type = doc.childAttribute("type");
            // A linear search of the table for the exact name; break ends it at the first match.
            for (int id = 1; id <= kSettingKeyCount; ++id) {
                const auto key = static_cast<SettingKey>(id);
                if (name != row(key).name) {
                    continue;
                }
                // Only a type of exactly "numeric" reads the value as a number; any other or
                // missing type stores the text, even for a numeric key, and the item is rewritten
                // with type "string".
                const bool numeric = type == "numeric";
                std::string valueText = text;
                if (numeric) {
                    // The number is corrected as setNumber would correct it; for example a
                    // Serverport item "0" is stored as 21 and its text rewritten to "21".
                    const std::int32_t value = corrected(key, parseDecimalInt(text));
                    storeNumber(key, value);
                    valueText = std::to_string(value);
                } else {
                    storeText(key, text);
                }
                // The edit goes to a fresh parse of edited, since storeItem expects a cursor at
                // the start. With two items of one name, both apply in turn: memory keeps the
                // later value, while storeItem writes each value into the first of them.
                XmlDocument out;
                out.parse(edited);
                storeItem(out, key, numeric, valueText);
                edited = out.text();
                break;
            }
        }
    }
    // Comparing against the text as loaded means an already normalised file is not rewritten.
    if (edited != doc.text()) {
        XmlDocument out;
        // The parse result is not checked before saving.
        out.parse(edited);
        out.saveFile(path_);
    }
}

} // namespace tarvik
