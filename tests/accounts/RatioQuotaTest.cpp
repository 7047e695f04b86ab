/*
 * Tests the ratio and disk-quota accounting of UserDatabase. Each case stores one account, alice,
 * through addAccount and reads it back through stored(). Modes 0 and 2 count whole files and modes
 * 1 and 3 count bytes, per session or over all session as the continuation lines show; other modes
 * count nothing and refuse downloads. Uploads earn downloads/uploads credit, downloads spend it,
 * and mayDownload weighs it against a real file's length. Quota tests reserve, release and report
 * used bytes against a maximum, with 64-bit byte counts never cut to 32 bits, and they cover
 * unknown accounts and concurrent use.
 */
#include "accounts/RatioQuota.h"

#include "tests/support/TempDir.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;

namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
// kMax32 is the largest value the 32-bit byteCredit, quotaUsed and quotaMax fields can hold.
// Counts given in kGiB beyond 4 check that 64-bit byte counts do not wrap.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

// The ratio part of an account: enabled, mode, U/D, and the running credits.
struct Ratio {
    // Positional initialisers such as {1, 3, 1, 3, 0, 5} fill the fields in this order: enabled,
    // mode, uploads, downloads, fileCredit, byteCredit.
    std::int32_t enabled = 1;
    std::int32_t mode = 0;
    std::int32_t uploads = 1;
    std::int32_t downloads = 1;
    float fileCredit = 0;
    std::uint32_t byteCredit = 0;
};

struct Quota {
    // Initialised as {enabled, used, max}, where used and max are byte counts.
    std::int32_t enabled = 1;
    std::uint32_t used = 0;
    std::uint32_t max = 0;
};

class RatioQuotaTest : public ::testing::Test {
protected:
    // addOrReplaceAccount overwrites any earlier alice, so each loop case starts from exactly the
    // given values. Passing {0} as the Ratio turns the ratio off and keeps the other defaults.
    void addAccount(const Ratio& ratio, const Quota& quota = {0, 0, 0}) {
        CUser user;
        user.name = "alice";
        user.ratioEnabled = ratio.enabled;
        user.ratioMode = ratio.mode;
        user.ratioUploads = ratio.uploads;
        user.ratioDownloads = ratio.downloads;
        user.fileCredit = ratio.fileCredit;
        user.byteCredit = ratio.byteCredit;
        user.quotaEnabled = quota.enabled;
        user.quotaUsed = quota.used;
        user.quotaMax = quota.max;
        users.addOrReplaceAccount(user);
    }

    // Returns a copy of the stored account; a failed lookup fails the test and returns a default
    // CUser.
    CUser stored() const {
        CUser user;
        EXPECT_TRUE(users.getAccount("alice", user));
        return user;
    }

    // A sparse file of the given length.
    std::string fileOfLength(std::uint64_t length) const {
        // The file is named by its length, so cases with equal lengths reuse one file. truncate
        // grows the empty file to length bytes.
        const std::string path = dir.file("f" + std::to_string(length));
        writeFile(path, "");
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(length)), 0);
        return path;
    }

    TempDir dir;
    UserDatabase users{dir.path()};
};

// Builds text for failure messages, with the ratio-off state marked at the end.
std::string describe(const Ratio& r) {
    return "mode " + std::to_string(r.mode) + " U/D " + std::to_string(r.uploads) + "/" +
           std::to_string(r.downloads) + " credit " + std::to_string(r.fileCredit) + " files " +
           std::to_string(r.byteCredit) + " bytes" + (r.enabled ? "" : " (off)");
}

TEST_F(RatioQuotaTest, UploadEarnsCreditByTheRatio) {
    struct Case {
        Ratio ratio;
        std::uint64_t bytes;
        float fileCredit;
        std::uint32_t byteCredit;
    };
    // Mode 1 with U/D 1/3 and 1000 bytes adds 1000 * 3 / 1 = 3000 bytes of credit; mode 3 starting
    // at 5 gives 3005. File modes add 3 / 1 = 3 files per upload.
    const Case cases[] = {
        // U/D 1/3: one upload of 1000 bytes earns 3 files or 3000 bytes.
        {{1, 0, 1, 3, 0, 0}, 1000, 3.0f, 0},
        {{1, 2, 1, 3, 1, 0}, 1000, 4.0f, 0},
        {{1, 1, 1, 3, 0, 0}, 1000, 0, 3000},
        {{1, 3, 1, 3, 0, 5}, 1000, 0, 3005},
        // One upload earns the quotient of files whatever its size.
        {{1, 0, 1, 3, 0, 0}, 0, 3.0f, 0},
        {{1, 0, 2, 1, 0, 0}, 5 * kGiB, 0.5f, 0},
        // Byte credit is truncated toward zero.
        {{1, 1, 3, 1, 0, 0}, 1000, 0, 333},
        // Byte credit saturates instead of wrapping.
        {{1, 3, 1, 1, 0, kMax32 - 100}, 1000, 0, kMax32},
        {{1, 1, 1, 1, 0, 0}, 5 * kGiB, 0, kMax32},
        {{1, 1, 1, 999, 0, 0}, 10 * kGiB, 0, kMax32},
        // Ratio off, or a mode that counts nothing: no change.
        {{0, 1, 1, 3, 2, 7}, 1000, 2, 7},
        {{1, 7, 1, 3, 2, 7}, 1000, 2, 7},
        // Uploads part 0 is unlimited credit: the stored credit stays as it is.
        {{1, 0, 0, 3, 2, 7}, 1000, 2, 7},
        {{1, 1, 0, 3, 2, 7}, 1000, 2, 7},
        // A negative part earns nothing, not a negative nor a sign-flipped credit.
        {{1, 0, -1, 3, 2, 7}, 1000, 2, 7},
        {{1, 3, 1, -3, 2, 7000}, 1000, 2, 7000},
        {{1, 3, -1, -3, 2, 7}, 1000, 2, 7},
        {{1, 1, 0, -3, 2, 7}, 1000, 2, 7},
    };
    for (const Case& c : cases) {
        addAccount(c.ratio);
        // Using "ALICE" shows that the account lookup ignores letter case.
        users.creditUpload("ALICE", c.bytes);
        const CUser after = stored();
        // Exact float comparison works here because every expected file credit is a whole number
        // or a half.
        EXPECT_EQ(after.fileCredit, c.fileCredit) << describe(c.ratio) << " +" << c.bytes;
        EXPECT_EQ(after.byteCredit, c.byteCredit) << describe(c.ratio) << " +" << c.bytes;
    }
}

TEST_F(RatioQuotaTest, DownloadSpendsCredit) {
    struct Case {
        Ratio ratio;
        std::uint64_t bytes;
        float fileCredit;
        std::uint32_t byteCredit;
    };
    // Byte modes subtract the byte count and file modes subtract one file. For example, 1000 - 400
    // leaves 600, and 1.5 files less one leaves 0.5.
    const Case cases[] = {
        {{1, 1, 1, 1, 0, 1000}, 400, 0, 600},
        {{1, 3, 1, 1, 0, 1000}, 1000, 0, 0},
        // A download that cost more than the credit (the file grew) leaves 0.
        {{1, 1, 1, 1, 0, 1000}, 1001, 0, 0},
        // Byte counts are not cut to 32 bits: 4 GiB + 10 is more than any credit.
        {{1, 3, 1, 1, 0, 100}, 4 * kGiB + 10, 0, 0},
        {{1, 3, 1, 1, 0, kMax32}, 5 * kGiB, 0, 0},
        // Files: one credit per download, whatever its size.
        {{1, 0, 1, 1, 3, 1000}, 5 * kGiB, 2, 1000},
        {{1, 2, 1, 1, 1.5f, 1000}, 1, 0.5f, 1000},
        // Off, unknown mode, unlimited: no change.
        {{0, 1, 1, 1, 3, 1000}, 400, 3, 1000},
        {{1, 9, 1, 1, 3, 1000}, 400, 3, 1000},
        {{1, 1, 0, 1, 3, 1000}, 400, 3, 1000},
        {{1, 0, 0, 1, 3, 1000}, 400, 3, 1000},
    };
    for (const Case& c : cases) {
        addAccount(c.ratio);
        users.debitDownload("alice", c.bytes);
        const CUser after = stored();
        EXPECT_EQ(after.fileCredit, c.fileCredit) << describe(c.ratio) << " -" << c.bytes;
        EXPECT_EQ(after.byteCredit, c.byteCredit) << describe(c.ratio) << " -" << c.bytes;
    }
}

TEST_F(RatioQuotaTest, DownloadIsAllowedByTheCreditOfItsMode) {
    struct Case {
        Ratio ratio;
        std::uint64_t fileLength;
        bool allowed;
    };
    // In byte modes the file's length, measured on disk, must not exceed the byte credit. 4 GiB -
    // 1 equals kMax32 and passes; 4 GiB does not.
    const Case cases[] = {
        {{0, 1, 1, 1, 0, 0}, 1000, true},
        // Bytes: a file exactly as long as the credit is allowed, one byte longer is not.
        {{1, 1, 1, 1, 0, 1000}, 1000, true},
        {{1, 1, 1, 1, 0, 999}, 1000, false},
        {{1, 3, 1, 1, 0, 1000}, 1000, true},
        {{1, 3, 1, 1, 0, 999}, 1000, false},
        {{1, 3, 1, 1, 0, 0}, 0, true},
        // A 5 GiB file needs more than the largest 32-bit credit (its low 32 bits are 1 GiB).
        {{1, 3, 1, 1, 0, kMax32}, 5 * kGiB, false},
        {{1, 1, 1, 1, 0, kMax32}, 4 * kGiB, false},
        {{1, 1, 1, 1, 0, kMax32}, 4 * kGiB - 1, true},
        // Files: at least one whole credit, the byte credit does not count.
        {{1, 0, 1, 1, 0.5f, 5000}, 1000, false},
        {{1, 0, 1, 1, 1.0f, 0}, 1000, true},
        {{1, 2, 1, 1, 0.99f, 0}, 1000, false},
        {{1, 2, 1, 1, 1.0f, 0}, 5 * kGiB, true},
        // Unknown mode: refused.
        {{1, 4, 1, 1, 10, kMax32}, 0, false},
        {{1, -1, 1, 1, 10, kMax32}, 0, false},
        // Uploads part 0: unlimited.
        {{1, 1, 0, 1, 0, 0}, 5 * kGiB, true},
        {{1, 0, 0, 1, 0, 0}, 1000, true},
        // A negative part is not unlimited.
        {{1, 1, -1, 1, 0, 0}, 1000, false},
        {{1, 0, 0, -1, 0, 0}, 1000, false},
    };
    // The last case has uploads 0 but downloads -1 and is still refused, so an uploads part of 0
    // alone does not grant unlimited downloads.
    for (const Case& c : cases) {
        addAccount(c.ratio);
        // fileOfLength makes a real file because mayDownload takes a path and measures the file
        // there.
        EXPECT_EQ(users.mayDownload("alice", fileOfLength(c.fileLength)), c.allowed)
            << describe(c.ratio) << ", file of " << c.fileLength;
    }
}

TEST_F(RatioQuotaTest, FileThatCannotBeReadIsRefusedInByteModesOnly) {
    // This path does not exist. Byte modes cannot measure it and refuse even with kMax32 credit,
    // while file modes never need its length and allow the download with one file credit.
    const std::string missing = dir.file("missing");
    addAccount({1, 1, 1, 1, 0, kMax32});
    EXPECT_FALSE(users.mayDownload("alice", missing));
    addAccount({1, 0, 1, 1, 1, 0});
    EXPECT_TRUE(users.mayDownload("alice", missing));
}

TEST_F(RatioQuotaTest, HalfFileCreditWaitsForAnotherUpload) {
    addAccount({1, 0, 2, 1, 0, 0}); // U/D 2/1: half a file per upload
    const std::string file = fileOfLength(10);
    // Each upload adds half a file. 0.5 is below the one whole file a download needs, and the 1.0
    // reached after the second upload is enough.
    users.creditUpload("alice", 100);
    EXPECT_FALSE(users.mayDownload("alice", file));
    users.creditUpload("alice", 100);
    EXPECT_TRUE(users.mayDownload("alice", file));
    // The download costs one file whatever its 10 bytes, leaving 0.
    users.debitDownload("alice", 10);
    EXPECT_FALSE(users.mayDownload("alice", file));
}

TEST_F(RatioQuotaTest, ByteCreditSpentExactlyByADownloadOfItsLength) {
    // Mode 3 with U/D 1/3 and no credit refuses the 3000-byte file until one upload of 1000 bytes
    // earns 3000 bytes.
    addAccount({1, 3, 1, 3, 0, 0});
    const std::string file = fileOfLength(3000);
    EXPECT_FALSE(users.mayDownload("alice", file));
    users.creditUpload("alice", 1000);
    EXPECT_TRUE(users.mayDownload("alice", file));
    users.debitDownload("alice", 3000);
    EXPECT_EQ(stored().byteCredit, 0u);
    EXPECT_FALSE(users.mayDownload("alice", file));
}

TEST_F(RatioQuotaTest, RatioInfoGivesTheCreditOfTheMode) {
    struct Case {
        Ratio ratio;
        std::int64_t credit;
    };
    // File modes report fileCredit truncated toward zero (2.9 gives 2, -1.5 gives -1), and byte
    // modes report byteCredit. 1e30 files, which is past the int64 range, with the ratio off is
    // expected to come back as INT64_MAX.
    const Case cases[] = {
        {{1, 0, 2, 5, 2.9f, 5000}, 2},       {{1, 2, 2, 5, -1.5f, 5000}, -1},
        {{1, 1, 2, 5, 2.9f, 5000}, 5000},    {{1, 3, 2, 5, 2.9f, kMax32}, kMax32},
        {{0, 0, 2, 5, 1e30f, 0}, INT64_MAX},
    };
    for (const Case& c : cases) {
        addAccount(c.ratio);
        // The -9 presets make any output left unwritten fail the checks below.
        std::int32_t downloads = -9, uploads = -9, mode = -9;
        std::int64_t credit = -9;
        users.ratioInfo("Alice", downloads, uploads, credit, mode);
        EXPECT_EQ(downloads, 5);
        EXPECT_EQ(uploads, 2);
        EXPECT_EQ(mode, c.ratio.mode);
        EXPECT_EQ(credit, c.credit) << describe(c.ratio);
        EXPECT_EQ(users.ratioEnabled("alice"), c.ratio.enabled);
    }
}

TEST_F(RatioQuotaTest, ReserveQuotaCountsUpToTheMaximumAndNoFurther) {
    struct Case {
        Quota quota;
        std::uint64_t bytes;
        bool accepted;
        std::uint32_t used;
    };
    // A reservation is accepted when used + bytes stays at or below max, and then bytes is added
    // to used. 1000 + 24 = 1024 fits exactly; 1000 + 25 is refused and used stays 1000.
    const Case cases[] = {
        {{1, 1000, 1024}, 24, true, 1024},
        {{1, 1000, 1024}, 25, false, 1000},
        {{1, 1024, 1024}, 1, false, 1024},
        {{1, 0, 0}, 1, false, 0},
        {{1, 1000, 1024}, 0, true, 1000},
        // Quota off: never refused, nothing counted.
        {{0, 1000, 1024}, 5000, true, 1000},
        // No wrap-around in the sum, nor a 64-bit count cut to 32 bits.
        {{1, kMax32 - 10, kMax32}, 11, false, kMax32 - 10},
        {{1, kMax32 - 10, kMax32}, 10, true, kMax32},
        {{1, 1000, 1024}, 4 * kGiB + 24, false, 1000},
        {{1, 1000, 1024}, UINT64_MAX, false, 1000},
        {{1, 0, kMax32}, 4 * kGiB, false, 0},
        // Maximum lowered below what is already used.
        {{1, 2000, 1024}, 1, false, 2000},
    };
    for (const Case& c : cases) {
        addAccount({0}, c.quota);
        EXPECT_EQ(users.reserveQuota("ALICE", c.bytes), c.accepted)
            << c.quota.used << "/" << c.quota.max << " +" << c.bytes;
        EXPECT_EQ(stored().quotaUsed, c.used)
            << c.quota.used << "/" << c.quota.max << " +" << c.bytes;
    }
}

// Charging many blocks under one lock counts exactly what one reserveQuota call per block, in
// order, would count: it stops at the first block that does not fit.
TEST_F(RatioQuotaTest, ReservingBlocksAtOnceMatchesOneReservationPerBlock) {
    struct Case {
        Quota quota;
        std::uint64_t bytes;
        std::uint64_t granted;
    };
    // With 4096-byte blocks and a maximum of 10240, 4096 and 8192 fit but a third block would
    // reach 12288, so 8192 is granted. 9000 bytes against a maximum of 10000 splits into 4096,
    // 4096 and a short 808.
    const Case cases[] = {
        {{1, 0, 10240}, 20000, 8192},                 // stops inside the bytes, at a block boundary
        {{1, 0, 12288}, 12288, 12288},                // exactly full
        {{1, 0, 12288}, 12289, 12288},                // the one-byte last block no longer fits
        {{1, 0, 10000}, 9000, 9000},                  // all fits, with a short last block
        {{1, 5000, 10000}, 9000, 4096},               // room 5000: one block
        {{1, 7000, 10000}, 9000, 0},                  // room 3000: not even the first block
        {{1, 0, 10000}, 0, 0},                        // nothing to charge
        {{0, 9000, 1000}, 50000, 50000},              // quota off: everything, nothing counted
        {{1, 2000, 1024}, 10, 0},                     // maximum already passed
        {{1, kMax32 - 4096, kMax32}, 8 * kGiB, 4096}, // no wrap-around near 4 GiB
    };
    for (const Case& c : cases) {
        const std::string trace = std::to_string(c.quota.used) + "/" + std::to_string(c.quota.max) +
                                  " +" + std::to_string(c.bytes);
        // The reference: one reservation per block.
        addAccount({0}, c.quota);
        // The reference charges min(4096, remaining) per call and stops at the first refusal. The
        // block call must match both its byte total and the used quota it leaves.
        std::uint64_t oneByOne = 0;
        while (oneByOne < c.bytes &&
               users.reserveQuota("alice", std::min<std::uint64_t>(4096, c.bytes - oneByOne))) {
            oneByOne += std::min<std::uint64_t>(4096, c.bytes - oneByOne);
        }
        const std::uint32_t usedOneByOne = stored().quotaUsed;

        // Storing the account again resets quotaUsed, so the block call starts from the same state
        // as the reference.
        addAccount({0}, c.quota);
        EXPECT_EQ(users.reserveQuotaBlocks("ALICE", c.bytes, 4096), c.granted) << trace;
        EXPECT_EQ(c.granted, oneByOne) << trace;
        EXPECT_EQ(stored().quotaUsed, usedOneByOne) << trace;
    }
    // An unknown account is granted nothing.
    EXPECT_EQ(users.reserveQuotaBlocks("bob", 10, 4096), 0u);
}

TEST_F(RatioQuotaTest, ReleaseQuotaFloorsAtZero) {
    struct Case {
        Quota quota;
        std::uint64_t bytes;
        std::uint32_t used;
    };
    // Used drops by the byte count down to 0. 4 GiB + 10 against 100 gives 0, whereas a count cut
    // to 32 bits would be 10 and leave 90. With the quota off, used is left alone.
    const Case cases[] = {
        {{1, 1000, 4096}, 400, 600},  {{1, 1000, 4096}, 1000, 0},
        {{1, 1000, 4096}, 1001, 0},   {{1, 100, 4096}, 4 * kGiB + 10, 0},
        {{0, 1000, 4096}, 400, 1000},
    };
    for (const Case& c : cases) {
        addAccount({0}, c.quota);
        users.releaseQuota("alice", c.bytes);
        EXPECT_EQ(stored().quotaUsed, c.used) << c.quota.used << " -" << c.bytes;
    }
}

TEST_F(RatioQuotaTest, QuotaInfoGivesUsedAndMaximum) {
    addAccount({0}, {1, 123, 4567});
    // The presets of 9 show that the call writes both outputs.
    std::uint32_t used = 9, max = 9;
    users.quotaInfo("alice", used, max);
    EXPECT_EQ(used, 123u);
    EXPECT_EQ(max, 4567u);
    EXPECT_EQ(users.quotaEnabled("alice"), 1);
}

TEST_F(RatioQuotaTest, UnknownAccountGetsTheNeutralResults) {
    // Every call made for the unknown bob must leave its outputs, and alice's stored values,
    // untouched.
    addAccount({1, 1, 1, 1, 0, 1000}, {1, 100, 1000});
    const std::string file = fileOfLength(10);
    EXPECT_EQ(users.ratioEnabled("bob"), 0);
    EXPECT_EQ(users.quotaEnabled("bob"), 0);
    EXPECT_FALSE(users.mayDownload("bob", file));
    EXPECT_FALSE(users.reserveQuota("bob", 1));
    users.creditUpload("bob", 1);
    users.debitDownload("bob", 1);
    users.releaseQuota("bob", 1);

    std::int32_t downloads = -9, uploads = -9, mode = -9;
    std::int64_t credit = -9;
    users.ratioInfo("bob", downloads, uploads, credit, mode);
    EXPECT_EQ(downloads, -9);
    EXPECT_EQ(uploads, -9);
    EXPECT_EQ(credit, -9);
    EXPECT_EQ(mode, -9);
    std::uint32_t used = 9, max = 9;
    users.quotaInfo("bob", used, max);
    EXPECT_EQ(used, 9u);
    EXPECT_EQ(max, 9u);
    // An unknown account gets no continuation lines at all.
    EXPECT_TRUE(ratioQuotaLines(users, "bob", 226).empty());

    const CUser alice = stored();
    // alice's byte credit of 1000 and used quota of 100 show that none of bob's calls reached her
    // account.
    EXPECT_EQ(alice.byteCredit, 1000u);
    EXPECT_EQ(alice.quotaUsed, 100u);
}

TEST_F(RatioQuotaTest, ConcurrentReservationsNeverPassTheMaximum) {
    addAccount({0}, {1, 0, 4000});
    std::vector<std::thread> threads;
    // Each thread has its own counter, so the counts need no lock. 8 threads each try 1000
    // one-byte reservations, 8000 in all, against a maximum of 4000.
    std::vector<int> accepted(8, 0);
    for (std::size_t t = 0; t < accepted.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                accepted[t] += users.reserveQuota("alice", 1) ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    int total = 0;
    for (int n : accepted) {
        total += n;
    }
    // Exactly 4000 accepted and 4000 recorded shows that no two threads both got the same last
    // byte of room.
    EXPECT_EQ(total, 4000);
    EXPECT_EQ(stored().quotaUsed, 4000u);
}

TEST_F(RatioQuotaTest, ContinuationLinesForEveryRatioAndQuotaState) {
    struct Case {
        Ratio ratio;
        Quota quota;
        int code;
        std::vector<std::string> lines;
    };
    // Byte figures show in Kbytes, truncated: 5000 / 1024 gives 4, kMax32 / 1024 gives 4194303,
    // and 2047 gives 1; 2.75 files shows as 2. Available is (max - used) / 1024, so 10240 - 3000 =
    // 7240 shows as 7, not 10 - 2 = 8. Ratio lines come before quota lines, and uploads 0 still
    // gets its ratio lines.
    const Case cases[] = {
        {{0, 2, 1, 2, 3, 0}, {0, 0, 0}, 226, {}},
        {{0, 2, 1, 2, 3, 0}, {0, 0, 0}, 550, {}},
        {{1, 2, 1, 2, 3, 0},
         {0, 0, 0},
         226,
         {"226-Using U/D Ratio 1/2, counting files over all session.",
          "226-Current credit 3 files"}},
        {{1, 0, 3, 7, 2.75f, 0},
         {0, 0, 0},
         550,
         {"550-Using U/D Ratio 3/7, counting files per session.", "550-Current credit 2 files"}},
        {{1, 1, 1, 3, 9, 5000},
         {0, 0, 0},
         226,
         {"226-Using U/D Ratio 1/3, counting Kbytes per session.", "226-Current credit 4 Kbytes"}},
        {{1, 3, 1, 3, 9, kMax32},
         {0, 0, 0},
         550,
         {"550-Using U/D Ratio 1/3, counting Kbytes over all session.",
          "550-Current credit 4194303 Kbytes"}},
        // An unknown mode sends no ratio lines.
        {{1, 5, 1, 3, 9, 5000}, {0, 0, 0}, 226, {}},
        {{0, 1, 1, 1, 0, 0},
         {1, 3000, 10240},
         226,
         {"226-Maximum disk quota limited to 10 KBytes",
          "226-Used disk quota 2 KBytes, available 7 KBytes"}},
        {{0, 1, 1, 1, 0, 0},
         {1, 3000, 10240},
         550,
         {"550-Maximum disk quota limited to 10 KBytes",
          "550-Used disk quota 2 KBytes, available 7 KBytes"}},
        // Available is 0 when the used quota reaches or passes the maximum.
        {{0, 1, 1, 1, 0, 0},
         {1, 10240, 10240},
         550,
         {"550-Maximum disk quota limited to 10 KBytes",
          "550-Used disk quota 10 KBytes, available 0 KBytes"}},
        {{0, 1, 1, 1, 0, 0},
         {1, 20480, 10240},
         226,
         {"226-Maximum disk quota limited to 10 KBytes",
          "226-Used disk quota 20 KBytes, available 0 KBytes"}},
        {{0, 1, 1, 1, 0, 0},
         {1, 0, kMax32},
         226,
         {"226-Maximum disk quota limited to 4194303 KBytes",
          "226-Used disk quota 0 KBytes, available 4194303 KBytes"}},
        {{1, 2, 1, 2, 3, 0},
         {1, 1024, 4096},
         226,
         {"226-Using U/D Ratio 1/2, counting files over all session.", "226-Current credit 3 files",
          "226-Maximum disk quota limited to 4 KBytes",
          "226-Used disk quota 1 KBytes, available 3 KBytes"}},
        {{1, 1, 0, 2, 0, 2047},
         {1, 1024, 4096},
         550,
         {"550-Using U/D Ratio 0/2, counting Kbytes per session.", "550-Current credit 1 Kbytes",
          "550-Maximum disk quota limited to 4 KBytes",
          "550-Used disk quota 1 KBytes, available 3 KBytes"}},
    };
    for (const Case& c : cases) {
        addAccount(c.ratio, c.quota);
        // "Alice" in mixed case finds the same account.
        EXPECT_EQ(ratioQuotaLines(users, "Alice", c.code), c.lines)
            << describe(c.ratio) << ", quota " << c.quota.enabled << " " << c.quota.used << "/"
            << c.quota.max << ", code " << c.code;
    }
}

TEST(OverwriteAllowance, IsSizeMinusOffsetNeverBelowZero) {
    struct Case {
        std::uint64_t size;
        std::int64_t offset;
        std::uint64_t allowance;
    };
    const Case cases[] = {
        {100, 0, 100},
        {100, 50, 50},
        {100, 100, 0},
        {100, 150, 0},
        {100, -5, 100},
        {0, 0, 0},
        {6 * kGiB, static_cast<std::int64_t>(kGiB), 5 * kGiB},
        {kGiB, static_cast<std::int64_t>(5 * kGiB), 0},
    };
    for (const Case& c : cases) {
        // A negative offset counts as 0, so a size of 100 at offset -5 allows 100, not 105. Sizes
        // past 4 GiB are kept in full 64 bits.
        EXPECT_EQ(overwriteAllowance(c.size, c.offset), c.allowance) << c.size << " " << c.offset;
    }
}

} // namespace
