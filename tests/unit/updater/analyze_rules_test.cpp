/*
 * Checks the updater's decision functions on plain strings and records, without a real disk,
 * cluster or volume. Partition lines and version rules run as parameter tables; the other rules
 * loop over local cases or make a few direct calls. The package space tests pass in a fake
 * free-space lookup that reads its answers from one global and records the paths asked in another,
 * so they must set those globals before calling.
 */
#include "updater/updater_analyze.h"
#include "updater/virt_cluster.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// For a row with result -1 the three numbers are only fillers; the test does not compare them.
struct LineCase {
    const char *line;
    int result;
    long long start;
    long long sectors;
    int id;
};

class PartitionLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(PartitionLine, ReadsStartSizeAndId)
{
    // No row expects -7, so a successful parse that forgets to store one of the three values is
    // caught.
    long long start = -7;
    long long sectors = -7;
    int id = -7;
    ASSERT_EQ(GetParam().result, RCPartitionLineParse(GetParam().line, &start, &sectors, &id));
    if (0 == GetParam().result) {
        EXPECT_EQ(GetParam().start, start);
        EXPECT_EQ(GetParam().sectors, sectors);
        EXPECT_EQ(GetParam().id, id);
    }
}

// The end column is read past and the id is hexadecimal: in the first row 2048 to 4982527 gives
// 4980480 sectors, and "fd" becomes 253. A boot star must not shift the columns, nor may it stand
// in for a missing field: the starred row without an id fails.
INSTANTIATE_TEST_SUITE_P(
    Sfdisk, PartitionLine,
    ::testing::Values(LineCase{"/dev/sda1          2048  4982527  4980480 fd\n", 0, 2048, 4980480, 0xfd},
                      LineCase{"/dev/sda3\t9437184\t9999999\t562816\t83", 0, 9437184, 562816, 0x83},
                      LineCase{"/dev/sda1   *      2048  4982527  4980480 fd\n", 0, 2048, 4980480, 0xfd},
                      LineCase{"/dev/sda1 2048 4982527 4980480\n", -1, 0, 0, 0},
                      LineCase{"/dev/sda1 * 2048 4982527 4980480\n", -1, 0, 0, 0},
                      LineCase{"Device Boot Start End Sectors Id\n", -1, 0, 0, 0},
                      LineCase{"", -1, 0, 0, 0}));

// Major and version are set independently, so a row must keep them in step itself, as in 7 with
// 702. Fields not named here stay zero or empty.
UPDT_SYS_INFO System(int major, int version, int build)
{
    UPDT_SYS_INFO s{};
    s.nMajor = major;
    s.nVersion = version;
    s.nBuildNumber = build;
    return s;
}

UPDT_PATCH_INFO Patch(int major, int build)
{
    UPDT_PATCH_INFO p{};
    p.nMajor = major;
    p.nBuildNumber = build;
    return p;
}

// A null message means that the rule must leave the caller's message pointer null, as EXPECT_STREQ
// tells null from an empty string.
struct RuleCase {
    UPDT_SYS_INFO sys;
    UPDT_PATCH_INFO patch;
    int installer;
    int checkOnly;
    int err;  // 0: passes
    const char *message;
};

class VersionRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(VersionRules, DecideTheCodeAndTheMessage)
{
    const RuleCase &c = GetParam();
    int err = 0;
    const char *message = nullptr;
    int r = UPDTVersionRuleCheck(&c.sys, &c.patch, c.installer, c.checkOnly, &err, &message);
    // A refusal shows up twice, as -1 and as a code; a pass returns 0 and leaves the code at 0.
    EXPECT_EQ(0 == c.err ? 0 : -1, r);
    EXPECT_EQ(c.err, err);
    EXPECT_STREQ(c.message, message);
}

// Build 7321 onto 7321 gets code 10 unless either flag is set, while going back from 7400 to 7399
// is refused even with both. Moves between major 1 and major 7 get code 13 in both directions,
// whatever the flags or a higher patch build.
INSTANTIATE_TEST_SUITE_P(
    Builds, VersionRules,
    ::testing::Values(RuleCase{System(7, 702, 7321), Patch(7, 7321), 0, 0, 10, nullptr},
                      RuleCase{System(7, 702, 7321), Patch(7, 7321), 0, 1, 0, nullptr},
                      RuleCase{System(7, 702, 7321), Patch(7, 7321), 1, 0, 0, nullptr},
                      RuleCase{System(7, 702, 7400), Patch(7, 7399), 1, 1, 10, nullptr},
                      RuleCase{System(7, 702, 7321), Patch(7, 7322), 0, 0, 0, nullptr},
                      RuleCase{System(1, 105, 9000), Patch(7, 9999), 0, 0, 13, nullptr},
                      RuleCase{System(7, 702, 9000), Patch(1, 9999), 1, 1, 13, nullptr}));

// The patch build 9000 is above each system build here, so the "not newer" code 10 cannot hide
// these results. The rows sit on both sides of the steps: version 402 is sent to 4.3 but 403 to
// 5.0, and build 5564 is sent to 5.2-5565 but 5565 to 6.0-7321. The installer flag lifts the
// refusal; the check-only flag does not.
INSTANTIATE_TEST_SUITE_P(
    TooOld, VersionRules,
    ::testing::Values(RuleCase{System(6, 600, 7300), Patch(7, 9000), 0, 0, 20, "Please upgrade to JXM 6.0-7321 first."},
                      RuleCase{System(6, 600, 7300), Patch(7, 9000), 1, 0, 0, nullptr},
                      RuleCase{System(2, 200, 3000), Patch(7, 9000), 0, 0, 20, "Please upgrade to JXM 2.1 first."},
                      RuleCase{System(2, 201, 3000), Patch(7, 9000), 0, 0, 20, "Please upgrade to JXM 4.3 first."},
                      RuleCase{System(4, 402, 3000), Patch(7, 9000), 0, 0, 20, "Please upgrade to JXM 4.3 first."},
                      RuleCase{System(4, 403, 3000), Patch(7, 9000), 0, 0, 20, "Please upgrade to JXM 5.0 first."},
                      RuleCase{System(4, 499, 3000), Patch(7, 9000), 0, 0, 20, "Please upgrade to JXM 5.0 first."},
                      RuleCase{System(5, 500, 5564), Patch(7, 9000), 0, 0, 20, "Please upgrade to JXM 5.2-5565 first."},
                      RuleCase{System(5, 500, 5565), Patch(7, 9000), 0, 0, 20, "Please upgrade to JXM 6.0-7321 first."},
                      RuleCase{System(6, 600, 7320), Patch(7, 9000), 0, 1, 20, "Please upgrade to JXM 6.0-7321 first."}));

// With a null record only the return value tells of the failure, so a caller must not read the
// code. The message pointer may be null as well.
TEST(VersionRules, NullRecordsLeaveTheCodeUntouched)
{
    UPDT_SYS_INFO sys = System(7, 702, 8000);
    int err = 99;
    EXPECT_EQ(-1, UPDTVersionRuleCheck(&sys, nullptr, 0, 0, &err, nullptr));
    EXPECT_EQ(99, err);
}

TEST(UpgradeLine, NamesBothVersions)
{
    UPDT_SYS_INFO sys = System(6, 602, 8451);
    sys.nMinor = 2;
    sys.nBuildPhase = 3;
    UPDT_PATCH_INFO patch = Patch(7, 9000);
    snprintf(patch.szProductVersion, sizeof patch.szProductVersion, "7.0");
    char line[1024];
    UPDTUpgradeLineFormat(&sys, &patch, line, sizeof line);
    EXPECT_STREQ("Upgrade from version 6.2.3.8451 to version 7.0.9000", line);
    // While the product version text was empty, the line was built from major, minor, phase and
    // build: 6.2.3.8451. Once the text is set it replaces the first three, so phase 3 drops out
    // and 6.2.8451 remains.
    snprintf(sys.szProductVersion, sizeof sys.szProductVersion, "6.2");
    UPDTUpgradeLineFormat(&sys, &patch, line, sizeof line);
    EXPECT_STREQ("Upgrade from version 6.2.8451 to version 7.0.9000", line);
}

// Parts compare as numbers, so 6.10 beats 6.9, and words compare without case: a plain byte
// comparison would put "BETA" before "alpha". A null argument gives 0, the same as equal, so
// callers must rule out null themselves.
TEST(CompareVersion, WordsRankBelowNumbersAndLongerWins)
{
    struct Case {
        const char *a;
        const char *b;
        int result;
    };
    for (const Case &c : {Case{"6.2.rc", "6.2.beta", 1}, Case{"6.2.alpha", "6.2.BETA", -1}, Case{"6.2", "6.2.0", -1},
                          Case{"7.0", "6.2", 1}, Case{"6.10", "6.9", 1}, Case{"6.2.RC", "6.2.rc", 0},
                          Case{"", "1", -1}, Case{"1", "", 1}, Case{"", "", 0}, Case{nullptr, "1", 0},
                          Case{"1", nullptr, 0}}) {
        EXPECT_EQ(c.result, UPDTCompareVersion(c.a, c.b))
            << (c.a ? c.a : "NULL") << " vs " << (c.b ? c.b : "NULL");
    }
}

// Results 0 and 1 both let the upgrade go on. 2 and 3 have codes of their own, and the other
// values tried, -1, 4 and 255, share 57.
TEST(ClusterResult, MapsToTheRefusalCodes)
{
    const std::map<int, int> expected = {{-1, 57}, {0, 0}, {1, 0}, {2, 56}, {3, 58}, {4, 57}, {255, 57}};
    for (const auto &[result, code] : expected) {
        EXPECT_EQ(code, UPDTClusterResultToCode(result)) << result;
    }
}

// Free bytes by path, and the paths asked in call order. They are global because the lookup is a
// plain function that receives nothing but the path.
std::map<std::string, unsigned long long> gAvail;
std::vector<std::string> gAsked;
unsigned long long FakeAvail(const char *szPath)
{
    gAsked.emplace_back(szPath);
    // A path missing from the map reads as 0 bytes free, so an unplanned question counts as a full
    // volume.
    return gAvail[szPath];
}

TEST(PackageSpace, OnlyInternalVolumesCount)
{
    constexpr unsigned long long GiB = 1024ULL * 1024 * 1024;
    // The need is in KB but the lookup answers in bytes: 2097152 KB is 2 GiB, and the smallest
    // passing row has 1024 bytes more.
    const long long needKB = 2 * 1048576LL;
    struct Case {
        std::vector<const char *> paths;
        std::map<std::string, unsigned long long> avail;
        int result;
    };
    // One internal volume with enough room is sufficient, and having no internal volume at all
    // passes. The 100 GiB on USB must not make up for a short /volume1.
    for (const Case &c : {
             Case{{"/volumeUSB1/usbshare"}, {{"/volumeUSB1/usbshare", 0}}, 0},
             Case{{}, {}, 0},
             Case{{"/volume1"}, {{"/volume1", GiB}}, -1},
             Case{{"/volume1"}, {{"/volume1", 2 * GiB}}, -1},  // exactly the need is not more than it
             Case{{"/volume1"}, {{"/volume1", 2 * GiB + 1024}}, 0},
             Case{{"/volumeUSB1/usbshare", "/volume1"}, {{"/volumeUSB1/usbshare", 100 * GiB}, {"/volume1", GiB}}, -1},
             Case{{"/volume1", "/volume2"}, {{"/volume1", GiB}, {"/volume2", 3 * GiB}}, 0},
         }) {
        gAvail = c.avail;
        EXPECT_EQ(c.result, UPDTPackageSpaceDecide(c.paths.data(), static_cast<int>(c.paths.size()), needKB, FakeAvail))
            << c.paths.size() << " paths";
    }
}

// Any user with a folder on a volume may mount there: such a mount point is neither a volume nor
// external, and is never asked for its space (its daemon may never answer).
TEST(PackageSpace, MountsBelowAVolumeAreNeitherCountedNorAsked)
{
    constexpr unsigned long long GiB = 1024ULL * 1024 * 1024;
    const long long needKB = 2 * 1048576LL;
    struct Case {
        std::vector<const char *> paths;
        int result;
        std::vector<std::string> asked;
    };
    // The mount points get 100 GiB on purpose: counting one by mistake would turn an expected -1
    // into 0.
    gAvail = {{"/volume1", GiB}, {"/volume1/homes/alice/mnt", 100 * GiB}, {"/volume/x", 100 * GiB},
              {"/volume2", 3 * GiB}, {"/volumeUSB1/usbshare", 100 * GiB}};
    for (const Case &c : {
             Case{{"/volume1", "/volume1/homes/alice/mnt"}, -1, {"/volume1"}},
             Case{{"/volume1/homes/alice/mnt", "/volume1"}, -1, {"/volume1"}},
             Case{{"/volume/x", "/volume1"}, -1, {"/volume1"}},
             Case{{"/volume1/homes/alice/mnt"}, 0, {}},
             Case{{"/volumeUSB1/usbshare", "/volume1/homes/alice/mnt"}, 0, {}},
             Case{{"/volume1", "/volume1/homes/alice/mnt", "/volume2"}, 0, {"/volume1", "/volume2"}},
         }) {
        // The record is shared by all rows, and the earlier test adds to it too, so it has to be
        // emptied before each call.
        gAsked.clear();
        EXPECT_EQ(c.result, UPDTPackageSpaceDecide(c.paths.data(), static_cast<int>(c.paths.size()), needKB, FakeAvail))
            << c.paths.front();
        EXPECT_EQ(c.asked, gAsked) << c.paths.front();
    }
}

}  // namespace
