/*
 * Checks UserDatabase from the bytes of its stored user file up to its run-time counters. Helpers
 * at the top build the expected file piece by piece: str() gives a length-prefixed text,
 * defaultRecord() the record of a bare account, and fixtureBytes() a file with one fully set
 * account and one global mask. Tests compare these bytes with what saveUsers() writes and feed
 * them to loadUsers(). Each test works in its own TempDir, so the database always finds or writes
 * user.wfd in a folder of its own. Later groups drive logins, session limits, statistics,
 * administrator edits and mask checks through the public methods, several of them from many
 * threads at once.
 */
#include "accounts/UserDatabase.h"

#include "tests/support/ByteText.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;

namespace {

// A string shorter than 255 bytes: one length byte, then the text.
std::string str(const std::string& text) {
    // The length becomes the single prefix byte: "Data" gives the byte 4 followed by the four
    // letters, and the empty text gives one zero byte.
    return static_cast<char>(text.size()) + text;
}

// Twenty-four characters plus the length byte, so every file starts with 25 bytes of header; the
// offsets computed in later tests rely on that.
const std::string kHeader = str("Tarvik Server Users Data");

// The stored form of a new account with the given name and nothing else set.
std::string defaultRecord(const std::string& name) {
    // For name "" the record is 124 bytes, which NewAccountIsStoredWithItsDefaults checks against
    // CUser::kMinStoredBytes; each extra name character adds one byte, so "a" gives 125.
    std::string r = str(name) + str("") + le32(0); // name, password, minPasswordLength
    for (int i = 0; i < 10; ++i) {
        r += str(""); // information texts
    }
    r += le32(0);                                         // disabled
    r += le32(0) + le32(0) + le32(0) + le32(0);           // speed limits, connection limits
    r += le32(0) + le32(0);                               // bytes received, sent
    r += le32(0) + le32(0) + le32(0) + le32(0) + le32(0); // event counters
    r += str("") + str("");                               // last login ip, time
    r += le32(0) + le32(0);                               // file credit, byte credit
    r += le32(1) + le32(1) + le32(0) + le32(0);           // ratio 1:1, mode 0, disabled
    r += le32(0) + le32(0);                               // quota used, max
    r += le32(0) + le32(1) + le32(1) + le32(0); // quota off, hide hidden, may message, no pswd
    // The two mask lists each store a four-byte count, while the directory count takes only two
    // bytes; ForgedCountsAndLengths cuts the record by these 10 and 2 bytes.
    r += le32(0) + le32(0) + bytes({0, 0});     // no masks, no directories
    return r;
}

// Every other field keeps the CUser default, which is stored exactly as defaultRecord(name).
CUser account(const std::string& name, const std::string& password = "") {
    CUser user;
    user.name = name;
    user.password = password;
    return user;
}

// One account with every field set to a value of its own, two masks of each kind and two
// directory entries, plus one global file mask; fixtureBytes() is its stored form.
CUser fixtureAccount() {
    CUser u;
    u.name = "Admin";
    u.password = "Secret";
    u.minPasswordLength = 4;
    u.infoName = "Ann";
    u.infoAddress = "1 Main St";
    u.infoCity = "Springfield";
    u.infoState = "OR";
    u.infoCountry = "US";
    u.infoZip = "97403";
    u.infoPhone = "555-0100";
    u.infoFax = "555-0101";
    u.infoEmail = "ann@example.org";
    u.infoOther = "notes";
    u.disabled = 0;
    u.uploadSpeedLimit = 11;
    u.downloadSpeedLimit = 22;
    u.maxConnections = 3;
    u.maxConnectionsPerIp = 2;
    u.bytesReceived = 0x01020304;
    u.bytesSent = 0xA0B0C0D0;
    u.loginCount = 5;
    u.filesDownloaded = 6;
    u.filesUploaded = 7;
    u.failedDownloads = 8;
    u.failedUploads = 9;
    u.lastLoginIp = "127.0.0.1";
    u.lastLoginTime = "2004-7-8  14:03:09";
    // The file holds only the running credit, and a load starts the preset from it, so the fixture
    // sets both alike for the loaded account to compare equal.
    u.fileCredit = u.presetFileCredit = 2.5f;
    u.byteCredit = u.presetByteCredit = 4096;
    u.ratioDownloads = 1;
    u.ratioUploads = 3;
    u.ratioMode = 2;
    u.ratioEnabled = 1;
    u.quotaUsed = 1000;
    u.quotaMax = 5000;
    u.quotaEnabled = 1;
    u.hideHiddenFiles = 0;
    u.canSendMessage = 0;
    u.canChangePassword = 1;
    // IP masks are stored before file masks, each as its text followed by a four-byte flag;
    // fixtureBytes() writes Allow as 0 and Refuse as 1.
    u.ipMasks = {{"127.0.0.*", RefuseFlag::Allow}, {"10.*", RefuseFlag::Refuse}};
    u.fileMasks = {{"*.exe", RefuseFlag::Refuse}};
    // Each entry is a path, an alias and nine flag fields; the distinct values of the second entry
    // show which stored position each flag comes from, such as 15 for canRenameDir and 19 for
    // canRemoveDir.
    u.directories = {{"/srv/ftp", "", 1, 1, 1, 1, 1, 1, 1, 1, 1},
                     {"/srv/pub", "pub", 11, 12, 13, 14, 15, 0, 17, 18, 19}};
    return u;
}

const std::vector<MaskEntry> kGlobalMasks = {{"*.tmp", RefuseFlag::Refuse}};

std::string fixtureBytes() {
    // The account count 1 follows the 25-byte header, and the record follows with no padding
    // between fields.
    std::string f = kHeader + le32(1);
    f += str("Admin") + str("Secret") + le32(4);
    f += str("Ann") + str("1 Main St") + str("Springfield") + str("OR") + str("US") + str("97403") +
         str("555-0100") + str("555-0101") + str("ann@example.org") + str("notes");
    f += le32(0);                                 // disabled
    f += le32(11) + le32(22) + le32(3) + le32(2); // upload before download, limits
    f += le32(0x01020304) + le32(0xA0B0C0D0);     // received, sent
    f +=
        le32(5) + le32(6) + le32(7) + le32(8) + le32(9); // logins, down, up, failed down, failed up
    f += str("127.0.0.1") + str("2004-7-8  14:03:09");
    // The file credit is written as the raw four bytes of the float rather than through le32, so
    // this one field is given as a literal byte sequence.
    f += bytes({0x00, 0x00, 0x20, 0x40}) + le32(4096); // 2.5f, byte credit
    f += le32(1) + le32(3) + le32(2) + le32(1);        // ratio 1:3, mode 2, enabled
    f += le32(1000) + le32(5000);                      // quota used, max
    f += le32(1) + le32(0) + le32(0) + le32(1); // quota on, show hidden, message before password
    // IP mask list: count 2, then each mask's text and its flag.
    f += le32(2) + str("127.0.0.*") + le32(0) + str("10.*") + le32(1);
    f += le32(1) + str("*.exe") + le32(1);
    // Two-byte directory count of 2, then each directory's path, alias and nine flags.
    f += bytes({2, 0});
    f += str("/srv/ftp") + str("");
    for (int i = 0; i < 9; ++i) {
        f += le32(1);
    }
    f += str("/srv/pub") + str("pub");
    f += le32(11) + le32(12) + le32(13) + le32(14) + le32(15) + le32(0) + le32(17) + le32(18) +
         le32(19);
    // The global file masks come after every account record, so any file ends with this list.
    f += le32(1) + str("*.tmp") + le32(1); // global file masks
    return f;
}

std::string usersFile(const TempDir& dir) {
    // Reads back the file the database writes into its data folder.
    return readFile(dir.file("user.wfd"));
}

} // namespace

// Round trip: loading the fixture must place every field where fixtureAccount() has it, and saving
// without a change must write the same bytes back.
TEST(UserDatabaseFile, LoadsEveryFieldFromItsStoredPositionAndSavesTheSameBytes) {
    TempDir dir;
    writeFile(dir.file("user.wfd"), fixtureBytes());
    UserDatabase db(dir.path());
    ASSERT_TRUE(db.loadUsers());
    ASSERT_EQ(db.accountCount(), 1u);

    CUser loaded;
    // Lookup by name ignores case: "admin" finds the account stored as "Admin".
    ASSERT_TRUE(db.getAccount("admin", loaded));
    EXPECT_EQ(loaded.uploadSpeedLimit, 11);
    EXPECT_EQ(loaded.downloadSpeedLimit, 22);
    EXPECT_EQ(loaded.canSendMessage, 0);
    EXPECT_EQ(loaded.canChangePassword, 1);
    ASSERT_EQ(loaded.directories.size(), 2u);
    EXPECT_EQ(loaded.directories[1].canRenameDir, 15);
    EXPECT_EQ(loaded.directories[1].canRemoveDir, 19);
    EXPECT_TRUE(loaded == fixtureAccount());
    std::vector<MaskEntry> masks;
    db.getFileMasks(masks);
    EXPECT_EQ(masks, kGlobalMasks);

    // Saving right after the load must not alter any byte, including the float credit and the
    // global mask list.
    ASSERT_TRUE(db.saveUsers());
    EXPECT_EQ(usersFile(dir), fixtureBytes());
}

TEST(UserDatabaseFile, AccountBuiltInMemoryIsStoredByteExact) {
    TempDir dir;
    UserDatabase db(dir.path());
    // addOrReplaceAccount only changes memory; the file appears once setFileMasks stores the
    // global list, and it then holds the whole database, accounts included.
    db.addOrReplaceAccount(fixtureAccount());
    EXPECT_FALSE(fileExists(dir.file("user.wfd"))); // adding alone does not write
    ASSERT_TRUE(db.setFileMasks(kGlobalMasks));
    EXPECT_EQ(usersFile(dir), fixtureBytes());
}

TEST(UserDatabaseFile, NewAccountIsStoredWithItsDefaults) {
    TempDir dir;
    UserDatabase db(dir.path());
    db.addOrReplaceAccount(account("a"));
    ASSERT_TRUE(db.saveUsers());
    // One account, then the empty global mask list as a zero count.
    EXPECT_EQ(usersFile(dir), kHeader + le32(1) + defaultRecord("a") + le32(0));
    // kMinStoredBytes is the size of a record whose texts and lists are all empty.
    static_assert(CUser::kMinStoredBytes == 124);
    EXPECT_EQ(defaultRecord("").size(), CUser::kMinStoredBytes);
}

TEST(UserDatabaseFile, LongInformationTextsTakeTheLongLengthPrefixes) {
    struct Case {
        std::size_t length;
        std::string prefix;
    };
    // Texts of 300 and 65534 bytes do not fit the single length byte that str() writes; the
    // expected prefixes are 3 and 7 bytes long.
    const Case cases[] = {
        {300, bytes({0xFF, 0x2C, 0x01})},
        {65534, bytes({0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00})},
    };
    // Header, count, name "a", empty password, minPasswordLength, nine empty texts.
    const std::size_t infoOtherAt = 25 + 4 + 2 + 1 + 4 + 9;
    // For account "a" the offset is 25 + 4 + 2 + 1 + 4 + 9 = 45, where the prefix of infoOther
    // starts.
    for (const Case& c : cases) {
        TempDir dir;
        CUser user = account("a");
        user.infoOther = std::string(c.length, 'x');
        UserDatabase db(dir.path());
        db.addOrReplaceAccount(user);
        ASSERT_TRUE(db.saveUsers());

        // Expected size for 300 bytes: 29 + (124 + 1 - 1 + 3 + 300) + 4 = 460; the "+ 1" is the
        // name "a", the "- 1" is the one-byte empty prefix that the long prefix replaces.
        const std::string file = usersFile(dir);
        // Only the prefix bytes are compared here; the total size below confirms that the text
        // itself follows in full.
        EXPECT_EQ(file.substr(infoOtherAt, c.prefix.size()), c.prefix) << c.length;
        // The record of an account named "a" with one long text; then the empty mask list.
        EXPECT_EQ(file.size(),
                  29 + (CUser::kMinStoredBytes + 1 - 1 + c.prefix.size() + c.length) + 4);

        // A fresh database rereads the file, so the long prefix must be understood on load as
        // well.
        UserDatabase reloaded(dir.path());
        ASSERT_TRUE(reloaded.loadUsers());
        CUser back;
        ASSERT_TRUE(reloaded.getAccount("a", back));
        EXPECT_EQ(back.infoOther, user.infoOther) << c.length;
        EXPECT_EQ(back.disabled, 0) << "field after the text read from the right place";
    }
}

TEST(UserDatabaseFile, ForeignHeaderLoadsNothingAndIsReplacedAtTheNextSave) {
    // Each header differs from kHeader only in case, by a missing letter or by a trailing space,
    // so the header check is exact and case-sensitive.
    const std::string headers[] = {"tarvik Server Users Data", "Tarvik Server Users DATA",
                                   "Tarvik Server Users Dat", "Tarvik Server Users Data "};
    for (const std::string& header : headers) {
        TempDir dir;
        writeFile(dir.file("user.wfd"), str(header) + le32(1) + defaultRecord("a") + le32(0));
        UserDatabase db(dir.path());
        // False, so that no edit writes over the file unawares; nothing is loaded.
        EXPECT_FALSE(db.loadUsers()) << header;
        // lastLoad() tells why the load failed, beyond the boolean result.
        EXPECT_EQ(db.lastLoad().state, DataFileLoad::State::Foreign) << header;
        EXPECT_EQ(db.accountCount(), 0u) << header;

        // Saving after a foreign load writes a fresh file over it: the header, zero accounts and
        // zero global masks, 33 bytes in all.
        ASSERT_TRUE(db.saveUsers());
        EXPECT_EQ(usersFile(dir), kHeader + le32(0) + le32(0));
    }
}

TEST(UserDatabaseFile, MissingFileLoadsNothing) {
    TempDir dir;
    UserDatabase db(dir.path());
    // A missing file counts as success with state Missing, so a first start without a user file
    // loads an empty database.
    EXPECT_TRUE(db.loadUsers());
    EXPECT_EQ(db.lastLoad().state, DataFileLoad::State::Missing);
    EXPECT_EQ(db.accountCount(), 0u);

    // A file that is there but cannot be read is not a first run.
    std::filesystem::create_directory(dir.file("user.wfd"));
    // A folder under the file's name makes the read fail, which gives false and Unreadable rather
    // than Missing.
    EXPECT_FALSE(db.loadUsers());
    EXPECT_EQ(db.lastLoad().state, DataFileLoad::State::Unreadable);
}

TEST(UserDatabaseFile, TruncatedFileKeepsWhatWasReadWhole) {
    // Header 25, count 4, two records of 125 bytes, mask count 4, one mask of 10 bytes.
    const std::string whole = kHeader + le32(2) + defaultRecord("a") + defaultRecord("b") +
                              le32(1) + str("*.tmp") + le32(1);
    // 25 + 4 + 125 + 125 + 4 + 6 + 4 = 293.
    ASSERT_EQ(whole.size(), 293u);
    struct Case {
        std::size_t length;
        bool result;
        std::size_t accounts;
        std::size_t masks;
        std::string detail; // what the damage report says was read
    };
    // Each length stops inside a different part: 10 inside the header, 29 right after the account
    // count, 29 + 60 inside the first record, 29 + 125 + 124 one byte short of the second record,
    // 29 + 250 before the global mask count, 29 + 250 + 4 + 3 inside the only mask, and 292 one
    // byte short of the end.
    const Case cases[] = {
        {0, false, 0, 0, "the file is empty"},
        {10, false, 0, 0, "nothing read, the data breaks off at byte 1 of 10"},
        {29, false, 0, 0, "0 of 2 accounts read, the data breaks off at byte 29 of 29"},
        {29 + 60, false, 0, 0, "0 of 2 accounts read"},
        {29 + 125, false, 1, 0, "1 of 2 accounts read"},
        {29 + 125 + 124, false, 1, 0, "1 of 2 accounts read"},
        {29 + 250, false, 2, 0, "2 accounts and no file masks read"},
        {29 + 250 + 4 + 3, false, 2, 0, "2 accounts and no file masks read"},
        {292, false, 2, 0, "2 accounts and no file masks read, the data breaks off"},
        {293, true, 2, 1, ""},
    };
    // Records read whole before the break stay loaded, but any cut gives false and state Damaged;
    // a record or mask read only in part is dropped.
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("user.wfd"), whole.substr(0, c.length));
        UserDatabase db(dir.path());
        EXPECT_EQ(db.loadUsers(), c.result) << c.length;
        EXPECT_EQ(db.lastLoad().state,
                  c.result ? DataFileLoad::State::Whole : DataFileLoad::State::Damaged)
            << c.length;
        // rfind at position 0 tests that the report begins with the expected text, so only its
        // start is fixed; the empty text for the whole file matches any report.
        EXPECT_EQ(db.lastLoad().detail.rfind(c.detail, 0), 0u)
            << c.length << ": " << db.lastLoad().detail;
        EXPECT_EQ(db.accountCount(), c.accounts) << c.length;
        std::vector<MaskEntry> masks;
        db.getFileMasks(masks);
        EXPECT_EQ(masks.size(), c.masks) << c.length;
        CUser first;
        // Account "a" is found only when at least its record was read whole.
        EXPECT_EQ(db.getAccount("a", first), c.accounts >= 1) << c.length;
    }

    // Bytes after the data mean the file is not what was written: everything loads, and the
    // file is reported as damaged all the same.
    TempDir dir;
    // All 293 bytes of data, followed by two extra bytes.
    writeFile(dir.file("user.wfd"), whole + "xy");
    UserDatabase db(dir.path());
    EXPECT_FALSE(db.loadUsers());
    // Both accounts and the global mask load even though the result is false.
    EXPECT_EQ(db.accountCount(), 2u);
    EXPECT_EQ(db.lastLoad().detail,
              "2 accounts and 1 file mask read, then 2 bytes after the end of the data");
}

TEST(UserDatabaseFile, ForgedCountsAndLengthsFailWithoutReadingPastTheData) {
    // The 125-byte record of account "a".
    const std::string record = defaultRecord("a");
    // The record ends with the two mask counts (4 + 4) and the directory count (2).
    const std::string beforeIpMasks = record.substr(0, record.size() - 10);
    const std::string beforeDirectories = record.substr(0, record.size() - 2);
    struct Case {
        const char* what;
        std::string file;
        std::size_t accountsKept;
    };
    // Each case puts a count or length far beyond what the file holds; the load must stop with
    // false instead of reading past the end, keeping only records read whole before the forged
    // value.
    const Case cases[] = {
        {"account count", kHeader + le32(0x7FFFFFFF) + record, 1},
        {"negative account count", kHeader + le32(0xFFFFFFFF) + record, 0},
        {"name length", kHeader + le32(1) + bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0},
        {"ip mask count",
         kHeader + le32(1) + beforeIpMasks + le32(0x7FFFFFFF) + le32(0) + bytes({0, 0}), 0},
        {"directory count",
         kHeader + le32(1) + beforeDirectories + bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0},
        {"global mask count", kHeader + le32(1) + record + le32(0x7FFFFFFF), 1},
    };
    // A forged value inside the first record loses that record, one in the account count or global
    // mask count keeps it, and a count read as negative loads no record at all.
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("user.wfd"), c.file);
        UserDatabase db(dir.path());
        EXPECT_FALSE(db.loadUsers()) << c.what;
        EXPECT_EQ(db.accountCount(), c.accountsKept) << c.what;
    }
}

TEST(UserDatabaseFile, SessionRatioModesGetThePresetCreditBackWhenWritten) {
    struct Case {
        std::int32_t mode;
        float fileCredit;
        std::uint32_t byteCredit;
    };
    // Preset 3 files / 1000 bytes, running credit 0.5 files / 10 bytes.
    const Case cases[] = {{0, 3.0f, 1000}, {1, 3.0f, 1000}, {2, 0.5f, 10}, {3, 0.5f, 10}};
    // After a write, modes 0 and 1 hold the preset again, both in memory and in the file, while
    // modes 2 and 3 keep the running credit.
    for (const Case& c : cases) {
        TempDir dir;
        CUser user = account("r");
        user.ratioMode = c.mode;
        user.presetFileCredit = 3.0f;
        user.presetByteCredit = 1000;
        user.fileCredit = 0.5f;
        user.byteCredit = 10;
        UserDatabase db(dir.path());
        db.addOrReplaceAccount(user);
        ASSERT_TRUE(db.saveUsers());

        CUser afterSave;
        ASSERT_TRUE(db.getAccount("r", afterSave));
        EXPECT_EQ(afterSave.fileCredit, c.fileCredit) << c.mode;
        EXPECT_EQ(afterSave.byteCredit, c.byteCredit) << c.mode;
        // The preset itself never changes on a save.
        EXPECT_EQ(afterSave.presetByteCredit, 1000u) << c.mode;

        UserDatabase restarted(dir.path());
        ASSERT_TRUE(restarted.loadUsers());
        CUser afterRestart;
        ASSERT_TRUE(restarted.getAccount("r", afterRestart));
        EXPECT_EQ(afterRestart.fileCredit, c.fileCredit) << c.mode;
        EXPECT_EQ(afterRestart.byteCredit, c.byteCredit) << c.mode;
        // Only the credit is stored; the preset starts from it.
        EXPECT_EQ(afterRestart.presetFileCredit, c.fileCredit) << c.mode;
        EXPECT_EQ(afterRestart.presetByteCredit, c.byteCredit) << c.mode;
    }
}

TEST(UserDatabaseFile, UnwritableFileIsSkippedAndLeavesMemoryAsItWas) {
    struct Case {
        const char* what;
        std::string folder; // relative to the temporary folder
        bool makeFileAFolder;
        bool result;
    };
    // A missing data folder makes saveUsers skip the write and still return true, while a folder
    // sitting at the file's name makes it fail with false.
    const Case cases[] = {
        {"missing data folder", "missing/", false, true},
        {"file name taken by a folder", "", true, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.makeFileAFolder) {
            std::filesystem::create_directory(dir.file("user.wfd"));
        }
        CUser user = account("r");
        user.presetByteCredit = 1000;
        user.byteCredit = 10; // mode 0: a written file would reset it
        // The folder string is appended to the path, so "missing/" names a subfolder that does not
        // exist.
        UserDatabase db(dir.path() + c.folder);
        db.addOrReplaceAccount(user);
        EXPECT_EQ(db.saveUsers(), c.result) << c.what;
        if (c.makeFileAFolder) {
            EXPECT_TRUE(std::filesystem::is_directory(dir.file("user.wfd")));
        } else {
            EXPECT_FALSE(fileExists(dir.file(c.folder + "user.wfd")));
        }
        CUser after;
        ASSERT_TRUE(db.getAccount("r", after));
        // In both cases the mode-0 reset to the preset 1000 is not applied to memory, because no
        // file was written.
        EXPECT_EQ(after.byteCredit, 10u) << c.what;
    }
}

TEST(UserDatabaseLogin, PasswordIsExactAndNameIgnoresCase) {
    TempDir dir;
    UserDatabase db(dir.path());
    CUser disabled = account("off", "pw");
    disabled.disabled = 1;
    // Two entries whose names differ only in case: the first one is the account.
    ASSERT_TRUE(db.replaceAccounts({account("admin", "Secret"), account("guest"), disabled,
                                    account("dup", "one"), account("DUP", "two")}));
    struct Case {
        const char* name;
        const char* password;
        const char* account; // the account copied out, or nullptr when refused
    };
    // Names compare without case and passwords exactly; an empty password accepts any password, a
    // disabled account refuses even the right one, and of "dup" and "DUP" only the first entry is
    // tried, so "two" fails.
    const Case cases[] = {
        {"ADMIN", "Secret", "admin"}, {"admin", "secret", nullptr},   {"admin", "", nullptr},
        {"Guest", "", "guest"},       {"guest", "anything", "guest"}, {"off", "pw", nullptr},
        {"nobody", "", nullptr},      {"dup", "two", nullptr},        {"DUP", "one", "dup"},
    };
    for (const Case& c : cases) {
        CUser copy;
        EXPECT_EQ(db.checkPassword(c.name, c.password, copy), c.account != nullptr)
            << c.name << " / " << c.password;
        if (c.account != nullptr) {
            EXPECT_EQ(copy.name, c.account) << c.name;
        }
    }

    // getAccount leaves its output untouched when no account matches.
    CUser untouched = account("marker");
    EXPECT_FALSE(db.getAccount("nobody", untouched));
    EXPECT_EQ(untouched.name, "marker");
}

TEST(UserDatabaseLogin, ChangePasswordChecksPermissionThenOldPasswordThenLength) {
    struct Case {
        std::int32_t canChange;
        std::int32_t minLength;
        const char* name;
        const char* oldPassword;
        const char* newPassword;
        PasswordChange result;
        const char* passwordAfter;
    };
    // Checks run in the order permission, old password, new length: "wrong" with "abc" reports the
    // old password rather than the length, and with permission 0 even a wrong old password gives
    // NotAllowed; a minimum of 0 or below accepts an empty new password.
    const Case cases[] = {
        {1, 4, "user", "old", "newpw", PasswordChange::Changed,
         "newpw"}, // old password ignores case
        {1, 4, "USER", "Old", "abcd", PasswordChange::Changed,
         "abcd"}, // exactly the minimum length
        {1, 4, "user", "Old", "abc", PasswordChange::TooShort, "Old"},
        {1, 4, "user", "Olde", "newpw", PasswordChange::OldPasswordWrong, "Old"},
        {1, 4, "user", "wrong", "abc", PasswordChange::OldPasswordWrong, "Old"},
        {0, 4, "user", "Old", "newpw", PasswordChange::NotAllowed, "Old"},
        {0, 0, "user", "wrong", "", PasswordChange::NotAllowed, "Old"},
        {1, 0, "user", "Old", "", PasswordChange::Changed, ""},
        {1, -1, "user", "Old", "", PasswordChange::Changed, ""},
        {1, 4, "nobody", "Old", "newpw", PasswordChange::TooShort, "Old"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        UserDatabase db(dir.path());
        // Stored as "User", so lookups by "user" and "USER" both reach it.
        CUser user = account("User", "Old");
        user.canChangePassword = c.canChange;
        user.minPasswordLength = c.minLength;
        db.addOrReplaceAccount(user);
        EXPECT_EQ(db.changePassword(c.name, c.oldPassword, c.newPassword), c.result)
            << c.name << " " << c.oldPassword << " -> " << c.newPassword;
        CUser after;
        ASSERT_TRUE(db.getAccount("user", after));
        // Every refused change keeps the old password "Old".
        EXPECT_EQ(after.password, c.passwordAfter) << c.oldPassword << " -> " << c.newPassword;
    }
}

TEST(UserDatabaseSessions, MaxConnectionsCountsSessionsOfTheAccount) {
    TempDir dir;
    UserDatabase db(dir.path());
    CUser limited = account("limited");
    limited.maxConnections = 2;
    ASSERT_TRUE(db.replaceAccounts({account("a"), account("b"), limited}));

    // A limit of 2 allows a session while fewer than 2 are counted: after two counts
    // mayOpenSession is false, and after one release it is true again.
    EXPECT_TRUE(db.mayOpenSession("LIMITED"));
    db.countSessionOpened("limited");
    EXPECT_TRUE(db.mayOpenSession("limited"));
    db.countSessionOpened("Limited");
    EXPECT_FALSE(db.mayOpenSession("limited"));
    db.releaseSession("limited");
    EXPECT_TRUE(db.mayOpenSession("limited"));

    // Releasing more sessions than were opened stays at 0.
    db.releaseSession("limited");
    db.releaseSession("limited");
    db.countSessionOpened("limited");
    db.countSessionOpened("limited");
    // The two releases at a count of 1 leave it at 0, not -1, so two new sessions reach the limit
    // again.
    EXPECT_FALSE(db.mayOpenSession("limited"));

    // No limit, and unknown accounts.
    for (int i = 0; i < 5; ++i) {
        // maxConnections 0 means no limit, so five sessions of "a" still allow another.
        db.countSessionOpened("a");
    }
    EXPECT_TRUE(db.mayOpenSession("a"));
    // Unknown accounts are allowed, and counting or releasing them changes nothing.
    EXPECT_TRUE(db.mayOpenSession("nobody"));
    db.countSessionOpened("nobody");
    db.releaseSession("nobody");
}

TEST(UserDatabaseSessions, MaxConnectionsPerIpCountsPerAddress) {
    TempDir dir;
    UserDatabase db(dir.path());
    CUser one = account("one");
    one.maxConnectionsPerIp = 1;
    ASSERT_TRUE(db.replaceAccounts({account("free"), one}));

    EXPECT_TRUE(db.mayConnectFromIp("ONE", "10.0.0.1"));
    db.countIpSession("one", "10.0.0.1");
    EXPECT_FALSE(db.mayConnectFromIp("one", "10.0.0.1"));
    EXPECT_TRUE(db.mayConnectFromIp("one", "10.0.0.2"));
    db.countIpSession("one", "10.0.0.2");

    CUser state;
    ASSERT_TRUE(db.getAccount("one", state));
    EXPECT_EQ(state.liveIpConnections,
              (std::map<std::string, std::int32_t>{{"10.0.0.1", 1}, {"10.0.0.2", 1}}));

    // Releasing the last session of an address removes its entry from the map instead of leaving a
    // zero.
    db.releaseIpSession("one", "10.0.0.1");
    db.releaseIpSession("one", "10.0.0.9"); // never counted: nothing happens
    ASSERT_TRUE(db.getAccount("one", state));
    EXPECT_EQ(state.liveIpConnections, (std::map<std::string, std::int32_t>{{"10.0.0.2", 1}}));
    EXPECT_TRUE(db.mayConnectFromIp("one", "10.0.0.1"));

    // Without a per-address limit, two sessions from one address still allow a third; an unknown
    // account is allowed too.
    db.countIpSession("free", "10.0.0.1");
    db.countIpSession("free", "10.0.0.1");
    EXPECT_TRUE(db.mayConnectFromIp("free", "10.0.0.1"));
    EXPECT_TRUE(db.mayConnectFromIp("nobody", "10.0.0.1"));
}

TEST(UserDatabaseStatistics, CountersPerAccount) {
    TempDir dir;
    UserDatabase db(dir.path());
    db.addOrReplaceAccount(account("u"));

    // Codes 0, 1, 7 and -1 change no counter, as the check of code 1 below shows.
    for (std::int32_t code : {0, 1, 7, -1}) {
        db.countUserEvent("u", code);
    }
    struct Case {
        std::int32_t code;
        std::int32_t CUser::*field;
    };
    // Codes 2 to 6 count downloads, uploads, failed downloads, failed uploads and logins; each
    // code is sent once more than the one before, 1 to 5 times, so a code landing on the wrong
    // field shows as a wrong count.
    const Case cases[] = {{2, &CUser::filesDownloaded},
                          {3, &CUser::filesUploaded},
                          {4, &CUser::failedDownloads},
                          {5, &CUser::failedUploads},
                          {6, &CUser::loginCount}};
    std::int32_t times = 1;
    for (const Case& c : cases) {
        for (std::int32_t i = 0; i < times; ++i) {
            db.countUserEvent("U", c.code);
        }
        CUser state;
        ASSERT_TRUE(db.getAccount("u", state));
        EXPECT_EQ(state.*c.field, times) << c.code;
        EXPECT_EQ(db.userEventCount("u", c.code), times) << c.code;
        ++times;
    }
    EXPECT_EQ(db.userEventCount("u", 1), 0);
    EXPECT_EQ(db.userEventCount("nobody", 2), 0);

    // Byte counters are 32-bit and wrap: 4294967295 + 2 leaves 1.
    db.addBytesReceived("u", 4294967295u);
    db.addBytesReceived("u", 2);
    db.addBytesSent("u", 7);
    EXPECT_EQ(db.bytesReceived("u"), 1u);
    EXPECT_EQ(db.bytesSent("u"), 7u);
    db.setLastLoginIp("u", "127.0.0.1");
    db.setLastLoginTime("u", "2004-7-8  14:03:09");
    EXPECT_EQ(db.lastLoginIp("U"), "127.0.0.1");
    EXPECT_EQ(db.lastLoginTime("U"), "2004-7-8  14:03:09");

    // The reset returns every counter, both byte totals and the last login texts to the values of
    // a fresh account, so it again equals account("u").
    db.resetUserStatistics("u");
    CUser state;
    ASSERT_TRUE(db.getAccount("u", state));
    CUser expected = account("u");
    EXPECT_TRUE(state == expected);

    // Setters ignore unknown names, and getters give 0 or an empty text for them.
    db.addBytesSent("nobody", 5);
    EXPECT_EQ(db.bytesSent("nobody"), 0u);
    EXPECT_EQ(db.lastLoginIp("nobody"), "");
}

TEST(UserDatabaseAdministration, ReplaceAccountsCarriesRunTimeCountersByName) {
    TempDir dir;
    UserDatabase db(dir.path());
    ASSERT_TRUE(db.replaceAccounts({account("alpha"), account("beta"), account("gamma")}));

    // copyAccounts gives the copy an administrator edits while sessions keep changing the live
    // accounts.
    std::vector<CUser> edited;
    db.copyAccounts(edited);
    ASSERT_EQ(edited.size(), 3u);

    // While the administrator edits, sessions go on counting.
    db.countUserEvent("alpha", 6);
    db.countUserEvent("beta", 2);
    db.addBytesSent("beta", 500);
    db.setLastLoginIp("beta", "10.0.0.5");
    db.countSessionOpened("gamma");
    db.countIpSession("gamma", "10.0.0.7");
    db.countUserEvent("gamma", 3);

    // Remove alpha, move gamma in front of beta, rename beta's case, give beta new credits,
    // add delta.
    CUser beta = edited[1];
    // Only the case of the name changes, and it is still paired with "beta" because name matching
    // ignores case.
    beta.name = "Beta";
    beta.quotaUsed = 42;
    beta.byteCredit = beta.presetByteCredit = 77;
    beta.filesDownloaded = 999; // an edited copy never decides the statistics
    CUser gamma = edited[2];
    gamma.maxConnections = 9;
    // Run-time counters and statistics follow the name from the old list into the new one, while
    // edited settings such as maxConnections, quotaUsed and the credits come from the edited copy.
    ASSERT_TRUE(db.replaceAccounts({gamma, beta, account("delta")}));

    std::vector<CUser> now;
    db.copyAccounts(now);
    ASSERT_EQ(now.size(), 3u);
    // The new order is the order of the list given.
    EXPECT_EQ(now[0].name, "gamma");
    EXPECT_EQ(now[0].maxConnections, 9);
    EXPECT_EQ(now[0].liveConnections, 1);
    EXPECT_EQ(now[0].liveIpConnections.at("10.0.0.7"), 1);
    EXPECT_EQ(now[0].filesUploaded, 1);
    EXPECT_EQ(now[1].name, "Beta");
    EXPECT_EQ(now[1].filesDownloaded, 1);
    EXPECT_EQ(now[1].bytesSent, 500u);
    EXPECT_EQ(now[1].lastLoginIp, "10.0.0.5");
    EXPECT_EQ(now[1].quotaUsed, 42u);
    EXPECT_EQ(now[1].byteCredit, 77u);
    EXPECT_EQ(now[2].name, "delta");
    EXPECT_EQ(now[2].loginCount, 0);
    CUser removed;
    // Accounts left out of the new list are removed.
    EXPECT_FALSE(db.getAccount("alpha", removed));

    // The replacement was written.
    UserDatabase restarted(dir.path());
    ASSERT_TRUE(restarted.loadUsers());
    std::vector<CUser> stored;
    restarted.copyAccounts(stored);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].name, "Beta");
    EXPECT_EQ(stored[1].bytesSent, 500u);
    EXPECT_EQ(stored[0].liveConnections, 0); // run-time only
}

TEST(UserDatabaseAdministration, EditedListPairsByOriginalNameAndKeepsWhatTheEditLeftAlone) {
    TempDir dir;
    UserDatabase db(dir.path());
    CUser ann = account("ann", "old");
    ann.ratioMode = 3;
    ann.ratioEnabled = 1;
    ann.canChangePassword = 1;
    ann.byteCredit = ann.presetByteCredit = 1000;
    ann.quotaEnabled = 1;
    ann.quotaMax = 100000;
    ASSERT_TRUE(db.replaceAccounts({ann, account("bo"), account("cy")}));
    std::vector<CUser> copy;
    db.copyAccounts(copy);

    // While the dialog is open: ann uploads (quota and credit grow), changes her password and
    // logs in; bo and cy count events.
    ASSERT_TRUE(db.reserveQuota("ann", 300));
    // In ratio mode 3 an upload of 300 bytes raises the byte credit from 1000 to 1300, which the
    // edit must keep.
    db.creditUpload("ann", 300);
    ASSERT_EQ(db.changePassword("ann", "old", "newer"), PasswordChange::Changed);
    db.countUserEvent("ann", 6);
    db.countSessionOpened("ann");
    db.countUserEvent("bo", 2);
    db.countUserEvent("cy", 3);

    // The administrator renames ann to "anna" (other fields untouched), swaps the names of bo
    // and cy, sets bo's (now "cy") password, and adds a new account called like no one.
    std::vector<UserDatabase::AccountEdit> edits;
    // Each AccountEdit pairs the edited account with the copy it started from; pairing goes by
    // that copy's name, so renames and swapped names keep each account's run-time state.
    CUser anna = copy[0];
    anna.name = "anna";
    anna.maxConnections = 4;
    edits.push_back({anna, copy[0]});
    CUser boRenamed = copy[1];
    boRenamed.name = "cy";
    boRenamed.password = "set-by-admin";
    edits.push_back({boRenamed, copy[1]});
    CUser cyRenamed = copy[2];
    cyRenamed.name = "bo";
    edits.push_back({cyRenamed, copy[2]});
    CUser dee = copy[2]; // "Copy User": statistics copied, no pairing
    dee.name = "dee";
    edits.push_back({dee, std::nullopt});
    // A field whose edited value equals its original keeps the live value changed meanwhile, and a
    // field the edit changed takes the edited value.
    ASSERT_TRUE(db.replaceEditedAccounts(edits));

    std::vector<CUser> now;
    db.copyAccounts(now);
    ASSERT_EQ(now.size(), 4u);
    EXPECT_EQ(now[0].name, "anna");
    EXPECT_EQ(now[0].maxConnections, 4);
    EXPECT_EQ(now[0].loginCount, 1);
    EXPECT_EQ(now[0].liveConnections, 1);
    EXPECT_EQ(now[0].quotaUsed, 300u);   // counted meanwhile, not reset by the edit
    EXPECT_EQ(now[0].byteCredit, 1300u); // mode 3 keeps the running credit
    EXPECT_EQ(now[0].password, "newer"); // changed by the user meanwhile
    EXPECT_EQ(now[1].name, "cy");
    EXPECT_EQ(now[1].filesDownloaded, 1); // bo's statistics followed the rename
    EXPECT_EQ(now[1].password, "set-by-admin");
    EXPECT_EQ(now[2].name, "bo");
    EXPECT_EQ(now[2].filesUploaded, 1); // cy's statistics followed the rename
    EXPECT_EQ(now[3].name, "dee");
    EXPECT_EQ(now[3].liveConnections, 0);

    // A value the administrator changed wins over the running one.
    db.copyAccounts(copy);
    // 50 more bytes of quota are reserved after the copy, so the live 350 differs from both the
    // copy's 300 and the edit's 0; the edit's 0 wins because it changed that field.
    ASSERT_TRUE(db.reserveQuota("anna", 50));
    CUser reset = copy[0];
    reset.quotaUsed = 0;
    ASSERT_TRUE(db.replaceEditedAccounts({{reset, copy[0]}}));
    db.copyAccounts(now);
    ASSERT_EQ(now.size(), 1u); // the others were removed
    EXPECT_EQ(now[0].quotaUsed, 0u);

    // The replacement was written: only anna remains, with the password she changed herself.
    UserDatabase restarted(dir.path());
    ASSERT_TRUE(restarted.loadUsers());
    std::vector<CUser> stored;
    restarted.copyAccounts(stored);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "anna");
    EXPECT_EQ(stored[0].password, "newer");
}

TEST(UserDatabaseAdministration, AddOrReplaceAccountOverwritesTheAccountOfThatName) {
    TempDir dir;
    UserDatabase db(dir.path());
    db.addOrReplaceAccount(account("anonymous"));
    CUser replacement = account("Anonymous", "pw");
    replacement.downloadSpeedLimit = 5;
    replacement.uploadSpeedLimit = 6;
    // Name matching ignores case, so this replaces the account, and the stored name takes the new
    // spelling "Anonymous".
    db.addOrReplaceAccount(replacement);
    ASSERT_EQ(db.accountCount(), 1u);
    EXPECT_EQ(db.downloadSpeedLimit("anonymous"), 5);
    EXPECT_EQ(db.uploadSpeedLimit("anonymous"), 6);
    // Unknown names give a limit of 0.
    EXPECT_EQ(db.downloadSpeedLimit("nobody"), 0);
    CUser copy;
    EXPECT_TRUE(db.checkPassword("anonymous", "pw", copy));
    EXPECT_EQ(copy.name, "Anonymous");
}

TEST(UserDatabaseConcurrency, SessionsOfOneAccountCountExactlyAcrossThreads) {
    TempDir dir;
    UserDatabase db(dir.path());
    db.addOrReplaceAccount(account("shared"));
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    // The four spellings name one account, so every count must land on the same record.
    const char* spellings[] = {"shared", "SHARED", "Shared", "sHaReD"};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const char* name = spellings[t % 4];
            const std::string address = t % 2 == 0 ? "10.0.0.1" : "10.0.0.2";
            for (int i = 0; i < kRounds; ++i) {
                db.countSessionOpened(name);
                db.countIpSession(name, address);
                db.addBytesSent(name, 3);
                db.addBytesReceived(name, 5);
                db.countUserEvent(name, 2);
                CUser copy;
                db.getAccount(name, copy);
                if (t == 0 && i % 500 == 0) {
                    // One thread saves while the others count; no count may be lost across the
                    // saves.
                    db.saveUsers();
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    CUser state;
    ASSERT_TRUE(db.getAccount("shared", state));
    // 8 threads x 2000 rounds = 16000 sessions; four threads use each address, 8000 each.
    EXPECT_EQ(state.liveConnections, kThreads * kRounds);
    EXPECT_EQ(state.liveIpConnections.at("10.0.0.1"), kThreads * kRounds / 2);
    EXPECT_EQ(state.bytesSent, 3u * kThreads * kRounds);
    EXPECT_EQ(state.bytesReceived, 5u * kThreads * kRounds);
    EXPECT_EQ(state.filesDownloaded, kThreads * kRounds);

    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string address = t % 2 == 0 ? "10.0.0.1" : "10.0.0.2";
            for (int i = 0; i < kRounds; ++i) {
                // Releasing every counted session and address brings both counts to zero and
                // empties the address map.
                db.releaseIpSession("shared", address);
                db.releaseSession("shared");
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(db.getAccount("shared", state));
    EXPECT_EQ(state.liveConnections, 0);
    EXPECT_TRUE(state.liveIpConnections.empty());
}

TEST(UserDatabaseMasks, FileNameAllowedAsksTheGlobalListFirstThenTheAccount) {
    TempDir dir;
    UserDatabase db(dir.path());
    CUser bob = account("bob");
    bob.fileMasks = {{"*.txt", RefuseFlag::Refuse},
                     {"*.jpg", RefuseFlag::Refuse},
                     {"*", RefuseFlag::Refuse},
                     {"*.png", RefuseFlag::Allow},
                     {"*.gif", RefuseFlag::Allow}};
    CUser carol = account("carol");
    carol.fileMasks = {{"*.jpg", RefuseFlag::Refuse}};
    db.addOrReplaceAccount(bob);
    db.addOrReplaceAccount(carol);
    db.addOrReplaceAccount(account("alice"));
    // With no global decision the account's masks decide, its allow masks tried before its
    // refusals whatever the list order, so bob's "*" refuses only names his allow masks do not
    // cover.
    ASSERT_TRUE(db.setFileMasks({{"*.exe", RefuseFlag::Refuse}, {"*.txt", RefuseFlag::Allow}}));

    struct Case {
        const char* user;
        const char* fileName;
        bool allowed;
    };
    const Case cases[] = {
        {"bob", "notes.txt", true},  // the global allow beats the account's refusal
        {"bob", "setup.exe", false}, // the global refusal holds for every account
        {"alice", "setup.exe", false},
        {"bob", "a.png", true}, // the account's allow pass beats its own "*"
        {"bob", "a.bmp", false},
        {"BOB", "a.bmp", false}, // the account name ignores case
        {"carol", "photo.jpg", false},
        {"carol", "photo.JPG", true}, // masks are case-sensitive
        {"carol", "readme", true},    // no decision
        {"alice", "readme", true},
        {"nobody", "readme", false},   // unknown account
        {"nobody", "notes.txt", true}, // decided before the account is looked up
    };
    // A name no mask matches is allowed for a known account, but an account that is not found
    // refuses it unless the global list already decided.
    for (const Case& c : cases) {
        EXPECT_EQ(db.fileNameAllowed(c.user, c.fileName), c.allowed) << c.user << " " << c.fileName;
    }
}

TEST(UserDatabaseMasks, IpAllowedForUserUsesTheAccountsOwnList) {
    TempDir dir;
    UserDatabase db(dir.path());
    CUser bob = account("bob");
    // The allow for "192.168.*" wins over the "*" refusal, although it comes later in the list.
    bob.ipMasks = {{"*", RefuseFlag::Refuse}, {"192.168.*", RefuseFlag::Allow}};
    CUser carol = account("carol");
    carol.ipMasks = {{"10.0.0.1", RefuseFlag::Refuse}};
    db.addOrReplaceAccount(bob);
    db.addOrReplaceAccount(carol);
    db.addOrReplaceAccount(account("alice"));
    ASSERT_TRUE(db.setFileMasks({{"*", RefuseFlag::Refuse}})); // file masks play no part

    struct Case {
        const char* user;
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"bob", "192.168.1.20", true}, {"Bob", "10.0.0.1", false},  {"carol", "10.0.0.1", false},
        {"carol", "10.0.0.10", true},  {"alice", "10.0.0.1", true}, {"nobody", "10.0.0.1", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(db.ipAllowedForUser(c.user, c.address), c.allowed) << c.user << " " << c.address;
    }
}

// More masks than the compiled-expression cache holds, checked from several threads at once:
// every answer stays exact while the cache is emptied and refilled under the checks.
TEST(UserDatabaseConcurrency, MaskChecksStayExactAcrossThreads) {
    constexpr int kMasks = 300;
    constexpr int kThreads = 4;
    constexpr int kChecks = 40;
    TempDir dir;
    UserDatabase db(dir.path());
    CUser user = account("shared");
    // Three hundred distinct masks of each kind, all refusals, so every listed name and address
    // must be refused.
    for (int i = 0; i < kMasks; ++i) {
        user.fileMasks.push_back({"f" + std::to_string(i) + ".dat", RefuseFlag::Refuse});
        user.ipMasks.push_back({"10.1." + std::to_string(i) + ".*", RefuseFlag::Refuse});
    }
    db.addOrReplaceAccount(user);

    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kChecks; ++i) {
                // k runs from 0 to 319; values of 300 and up name no mask and must be allowed.
                // Example t = 3, i = 39: (291 + 1209) % 320 = 220, a listed mask.
                const int k = (t * 97 + i * 31) % (kMasks + 20); // some beyond the list
                const bool listed = k < kMasks;
                // An answer equal to listed is the wrong one, because listed names must be
                // refused.
                if (db.fileNameAllowed("shared", "f" + std::to_string(k) + ".dat") == listed) {
                    ++wrong[t];
                }
                if (db.ipAllowedForUser("shared", "10.1." + std::to_string(k) + ".7") == listed) {
                    ++wrong[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

// Saves copy the accounts under the lock and write them without it; edits from several
// threads, with a connection counting meanwhile, still leave the file exactly as memory.
TEST(UserDatabaseSave, ConcurrentEditsLeaveTheFileAsMemory) {
    TempDir dir;
    UserDatabase users(dir.path());
    CUser counted;
    counted.name = "counted";
    // The starting list holds one account, so later edits add to it.
    ASSERT_TRUE(users.replaceAccounts({counted}));

    std::vector<std::thread> editors;
    for (int t = 0; t < 4; ++t) {
        // Each editor adds ten accounts on even rounds and ten global file masks on odd rounds, 40
        // of each over four editors.
        editors.emplace_back([&users, t] {
            for (int i = 0; i < 20; ++i) {
                CUser account;
                account.name = "user" + std::to_string(t) + "-" + std::to_string(i);
                if (i % 2 == 0) {
                    // editAccounts and editFileMasks hand the callback the live list to change in
                    // place.
                    users.editAccounts(
                        [&](std::vector<CUser>& accounts) { accounts.push_back(account); });
                } else {
                    users.editFileMasks([&](std::vector<MaskEntry>& masks) {
                        masks.push_back(MaskEntry{account.name, RefuseFlag::Refuse});
                    });
                }
            }
        });
    }
    // Counting and saving interleave with the edits, 200 of each.
    std::thread counter([&users] {
        for (int i = 0; i < 200; ++i) {
            users.countUserEvent("counted", 2);
            users.saveUsers();
        }
    });
    for (std::thread& editor : editors) {
        editor.join();
    }
    counter.join();
    // A final save after every thread has ended, so the file must match memory exactly.
    ASSERT_TRUE(users.saveUsers());

    UserDatabase reread(dir.path());
    ASSERT_TRUE(reread.loadUsers());
    std::vector<CUser> inMemory, inFile;
    users.copyAccounts(inMemory);
    reread.copyAccounts(inFile);
    EXPECT_EQ(inFile, inMemory);
    // Forty added accounts plus "counted".
    EXPECT_EQ(inMemory.size(), 41u);
    EXPECT_EQ(users.userEventCount("counted", 2), 200);
    std::vector<MaskEntry> masksInMemory, masksInFile;
    users.getFileMasks(masksInMemory);
    reread.getFileMasks(masksInFile);
    EXPECT_EQ(masksInFile, masksInMemory);
    EXPECT_EQ(masksInMemory.size(), 40u);
}
