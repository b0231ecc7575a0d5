// Disk names: sd indexes, the two partition grammars and the container bits (a model without SAS
// support, as the test host is).
#include "hardware/disk/disk_name.h"

#include "core/error.h"
#include "hardware/disk/disk_port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Runs tables of disk and partition names through the parsing functions and compares the number,
// the base name and the return code. The splitters share the two grammars, a number directly
// behind the letters or behind a "p" when the base ends in a digit, but differ in buffer size and
// in how they treat a 0. The later tests cover the port types, the system disk filter and refused
// arguments. Output text is compared only where the call succeeded.
struct SdIndexCase {
    const char *name;
    int index;
};
class SdIndex : public ::testing::TestWithParam<SdIndexCase> {};
TEST_P(SdIndex, FoldsTheLettersInBijectiveBase26)
{
    EXPECT_EQ(GetParam().index, ORBADiskSdIndexGet(GetParam().name)) << GetParam().name;
}
// Each letter counts from 1 while folding and 1 is taken off at the end: "ba" is 2 * 26 + 1 - 1 =
// 52, and "af" is 26 + 6 - 1 = 31. Digits behind the letters are a partition and do not change the
// index.
INSTANTIATE_TEST_SUITE_P(Names, SdIndex, ::testing::Values(
    SdIndexCase{"sda", 0}, SdIndexCase{"/dev/sdz", 25}, SdIndexCase{"sdaa", 26}, SdIndexCase{"sdba", 52},
    SdIndexCase{"sdb3", 1}, SdIndexCase{"/dev/sdaf", 31}, SdIndexCase{"sdag", 32},
    SdIndexCase{"sdzzzzzz", 321272405},     // six letters: the largest index an int holds
    SdIndexCase{"sdaaaaaaa", -1},           // seven letters would overflow
    SdIndexCase{"sd", -1}, SdIndexCase{"sd1", -1}, SdIndexCase{"", -1},
    SdIndexCase{"/devsda", -1}));           // "/dev" without its slash is no prefix

// cbBase is the size the function is told, not the size of the test's buffer, so a row can make
// the space as tight as it likes.
struct PartCase {
    const char *name;
    int cbBase;
    int number;
    const char *base;
};
class PartitionNum : public ::testing::TestWithParam<PartCase> {};
TEST_P(PartitionNum, SplitsBaseAndNumber)
{
    const PartCase &c = GetParam();
    char base[64];
    // Filled with x so that a base written without its NUL would not compare equal.
    memset(base, 'x', sizeof base);
    EXPECT_EQ(c.number, ORBADiskPartitionNumGet(c.name, base, c.cbBase)) << c.name;
    if (0 <= c.number) {
        EXPECT_STREQ(c.base, base) << c.name;
    }
}
// The size needs room for the base and its NUL only: "sda" fits in 4 bytes and fails in 3,
// whatever the length of the full name. A name without a base, such as "3", is an error and not
// partition 3.
INSTANTIATE_TEST_SUITE_P(Grammars, PartitionNum, ::testing::Values(
    PartCase{"sda3", 32, 3, "sda"}, PartCase{"sda10", 32, 10, "sda"}, PartCase{"sda", 32, 0, "sda"},
    PartCase{"sda0", 32, 0, "sda0"},          // 0 starts no partition
    PartCase{"nvme0n1p12", 32, 12, "nvme0n1"}, PartCase{"nvme0n1", 32, 0, "nvme0n1"},
    PartCase{"mmcblk0p1", 32, 1, "mmcblk0"}, PartCase{"sysd1p2", 32, 2, "sysd1"},
    PartCase{"nvcp", 32, 0, "nvcp"},          // nothing behind the p: the whole name, no partition
    PartCase{"nvc1p", 32, 0, "nvc1p"},
    PartCase{"sdabcdef3", 4, -1, ""},         // the base does not fit: no cut name
    PartCase{"sda3", 4, 3, "sda"}, PartCase{"sda3", 3, -1, ""},
    PartCase{"3", 32, -1, ""}, PartCase{"", 32, -1, ""}));

TEST(PartitionNum, RefusesBadArgumentsWithTheParameterCode)
{
    char base[8];
    // Clears the stored code, so the one read below must come from this call.
    OLIBCErrSet(0, "", 0);
    EXPECT_EQ(-1, ORBADiskPartitionNumGet(nullptr, base, sizeof base));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(-1, ORBADiskPartitionNumGet("sda1", base, 0));
    EXPECT_EQ(-1, ORBADiskPartitionNumGet("sda1", nullptr, 8));
}

struct RemoveCase {
    const char *path;
    int cb;
    int rc;
    const char *disk;
};
class PartitionRemove : public ::testing::TestWithParam<RemoveCase> {};
TEST_P(PartitionRemove, CutsThePartitionNumber)
{
    const RemoveCase &c = GetParam();
    char disk[64] = "";
    EXPECT_EQ(c.rc, ORBADiskPartitionNumRemove(c.path, disk, c.cb)) << c.path;
    if (0 == c.rc) {
        EXPECT_STREQ(c.disk, disk) << c.path;
    }
}
// The /dev/ prefix stays in the result. "sda0" loses its 0 here, while ORBADiskPartitionNumGet
// keeps it in the base. The buffer is measured against the input: "sda3" is refused with 4 bytes
// although "sda" and its NUL would fit.
INSTANTIATE_TEST_SUITE_P(Grammars, PartitionRemove, ::testing::Values(
    RemoveCase{"/dev/sda3", 64, 0, "/dev/sda"}, RemoveCase{"sda0", 64, 0, "sda"},
    RemoveCase{"sda", 64, 0, "sda"}, RemoveCase{"/dev/nvme0n1p2", 64, 0, "/dev/nvme0n1"},
    RemoveCase{"nvme0n1", 64, 0, "nvme0n1"}, RemoveCase{"nvcp", 64, 0, "nvcp"},
    RemoveCase{"mmcblk0p1", 64, 0, "mmcblk0"},
    RemoveCase{"sda3", 4, -1, ""},            // the buffer must be longer than the path
    RemoveCase{"sda3", 5, 0, "sda"}));

// dev is the expected name without /dev/ and without the partition; number is 0 for a whole disk
// and -1 for a refusal.
struct DevPartCase {
    const char *name;
    int cb;
    int number;
    const char *dev;
};
class DevPartition : public ::testing::TestWithParam<DevPartCase> {};
TEST_P(DevPartition, SplitsByTheNamesGrammar)
{
    const DevPartCase &c = GetParam();
    char dev[32] = "";
    EXPECT_EQ(c.number, ORBADevPartitionGet(c.name, dev, c.cb)) << c.name;
    if (0 <= c.number) {
        EXPECT_STREQ(c.dev, dev) << c.name;
    }
}
// "md0" and "dm-0" end in a digit that belongs to the name, so they come back whole with 0.
// "sas12p1" needs the p, as its base ends in a digit itself. "p1" has nothing in front of the p
// and is refused.
INSTANTIATE_TEST_SUITE_P(Grammars, DevPartition, ::testing::Values(
    DevPartCase{"/dev/sdb3", 32, 3, "sdb"}, DevPartCase{"isda2", 32, 2, "isda"},
    DevPartCase{"nvme0n1p2", 32, 2, "nvme0n1"}, DevPartCase{"sas12p1", 32, 1, "sas12"},
    DevPartCase{"md0", 32, 0, "md0"}, DevPartCase{"dm-0", 32, 0, "dm-0"},
    DevPartCase{"sdaaaa1", 4, -1, ""},        // a cut name would name another disk
    DevPartCase{"p1", 32, -1, ""}));

TEST(DevName, StripsDevAndPartition)
{
    char name[32];
    // Drops both the prefix and the partition, so "/dev/sdc12" becomes "sdc". The path has 10
    // characters, so a size of 10 is refused below even though the result needs only 4 bytes.
    ASSERT_EQ(0, ORBADevNameGet("/dev/sdc12", name, sizeof name));
    EXPECT_STREQ("sdc", name);
    ASSERT_EQ(0, ORBADevNameGet("/dev/nvme1n1p3", name, sizeof name));
    EXPECT_STREQ("nvme1n1", name);
    EXPECT_EQ(-1, ORBADevNameGet("/dev/sdc12", name, 10));  // not longer than the path
    EXPECT_EQ(-1, ORBADevNameGet(nullptr, name, sizeof name));
}

TEST(DevPartition, BadArgumentsStoreTheParameterCode)
{
    char dev[8];
    OLIBCErrSet(0, "", 0);
    EXPECT_EQ(-1, ORBADevPartitionGet("sda1", dev, 0));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

TEST(DevPrefix, IsSkippedOnlyWithItsSlash)
{
    const char *path = "/dev/sda";
    // The result points into the argument, five characters on, and is no copy; it lives only as
    // long as the path does.
    EXPECT_EQ(path + 5, ORBADiskDevPrefixStrip(path));
    const char *bare = "/devsda";
    EXPECT_EQ(bare, ORBADiskDevPrefixStrip(bare));
    EXPECT_EQ(nullptr, ORBADiskDevPrefixStrip(nullptr));
}

TEST(PortToContainer, MapsEveryPortTypeWithALocation)
{
    // The position is the port type and the value its container bit, with -1 for a type without
    // one. Types 4, 8 and 9 share 0x04, so a container does not lead back to a single type. The
    // loop's bound must follow the array's length.
    const int expected[] = {-1, 0x01, 0x08, 0x02, 0x04, -1, -1, 0x20, 0x04, 0x04, -1, 0x80, -1};
    for (int type = 0; type <= 12; ++type) {
        // 0x55 is none of the expected values, so a write on the failing path would be noticed.
        int container = 0x55;
        int rc = ORBADiskPortToContainer(type, &container);
        if (0 > expected[type]) {
            EXPECT_EQ(-1, rc) << type;
            EXPECT_EQ(0x55, container) << type;  // untouched
        } else {
            EXPECT_EQ(0, rc) << type;
            EXPECT_EQ(expected[type], container) << type;
        }
    }
}

TEST(SysDevice, IsToldByItsName)
{
    // Three answers: 1 for a system disk, 2 for another disk, 0 for null. A plain truth test would
    // take sda for a system disk.
    EXPECT_EQ(1, ORBADiskIsSysDevice("/dev/sysd1"));
    EXPECT_EQ(2, ORBADiskIsSysDevice("/dev/sda"));
    EXPECT_EQ(0, ORBADiskIsSysDevice(nullptr));

    DISK_INFO sysd{};
    DISK_INFO sda{};
    strcpy(sysd.szPath, "/dev/sysd1");
    strcpy(sda.szPath, "/dev/sda");
    // Nodes and records live on the stack, so these lists must not be given to DiskInfoListFree.
    DISK_INFO_LIST keep{&sda, nullptr};
    DISK_INFO_LIST drop{&sysd, nullptr};
    DISK_INFO_LIST empty{nullptr, nullptr};
    // As a DiskInfoListFilter callback answers, 1 drops the node and 0 keeps it. A node without a
    // record, or no node at all, is dropped too.
    EXPECT_EQ(0, ORBADiskSysDeviceFilter(&keep));
    EXPECT_EQ(1, ORBADiskSysDeviceFilter(&drop));
    EXPECT_EQ(1, ORBADiskSysDeviceFilter(&empty));
    EXPECT_EQ(1, ORBADiskSysDeviceFilter(nullptr));
}

TEST(PathParse, RefusesNullWithoutTouchingTheOutput)
{
    // Every field starts at 7, so the last check shows that the refused call did not reset
    // diskIndex.
    DISK_PATH_INFO info{7, 7, 7, 7, 7, 7};
    OLIBCErrSet(0, "", 0);
    EXPECT_EQ(-1, ORBADiskPathParse(nullptr, &info));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(7, info.diskIndex);
}

}  // namespace
