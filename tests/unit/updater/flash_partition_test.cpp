/*
 * Checks the updater's flash code without a flash. Name tables are parsed from literal text,
 * repartitioning runs on tables built in memory, and the MSys calls go to a fake device whose
 * record of opens, requests and closes is compared as text. The code under test keeps state in
 * globals, such as the parsed name table, the erase block size and the old layout, so a test sets
 * the ones it rests on before the call, and a lookup by name answers from the last parse.
 */
#include "updater/flash_partition.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fakes/fake_mtd_dev.h"
#include "tests/fakes/fake_platform_dev.h"
#include "tests/unit/support/temp_dir.h"

namespace {

constexpr const char kMtd[] =
    "dev:    size   erasesize  name\n"
    "mtd0: 00040000 00020000 \"RedBoot\"\n"
    "mtd1: 00200000 00020000 \"zImage\"\n"
    "garbage line\n"
    "mtd2: 00020000 00020000 \"RedBoot Config\"\n"
    "mtd3: 00020000 00020000 \"FIS directory\"\n"
    "mtd4: 00020000 00020000 \"\"\n";

struct LookupCase {
    const char *name;
    const char *device;  // nullptr: not found
};

class DeviceByName : public testing::TestWithParam<LookupCase> {};

TEST_P(DeviceByName, LooksNamesUpWithoutCase)
{
    // Four of the six lines below the header count: the garbage line and the unnamed mtd4 add no
    // row. The lookups read this table, so a wrong count ends the test here.
    ASSERT_EQ(4, UPDTMtdNameTableParse(kMtd));
    const char *got = SzUPDTGetDeviceByName(GetParam().name);
    if (nullptr == GetParam().device) {
        EXPECT_EQ(nullptr, got);
    } else {
        ASSERT_NE(nullptr, got);
        EXPECT_STREQ(GetParam().device, got);
    }
}

// Names match as a whole and in either case: "zImag" lacks one letter and finds nothing. An empty
// or null name gives a null device too.
INSTANTIATE_TEST_SUITE_P(Flash, DeviceByName,
                         testing::Values(LookupCase{"zImage", "/dev/mtd1"}, LookupCase{"ZIMAGE", "/dev/mtd1"},
                                         LookupCase{"fis DIRECTORY", "/dev/mtd3"},
                                         LookupCase{"RedBoot Config", "/dev/mtd2"}, LookupCase{"zImag", nullptr},
                                         LookupCase{"", nullptr}, LookupCase{nullptr, nullptr}));

TEST(Flash, NameTableKeepsFifteenRows)
{
    std::string text;
    // Twenty rows are more than the table holds. The first fifteen stay, p0 to p14, and the rest
    // are dropped without making the parse fail, so p14 is the last name found.
    for (int i = 0; i < 20; ++i) {
        text += "mtd" + std::to_string(i) + ": 00020000 00020000 \"p" + std::to_string(i) + "\"\n";
    }
    EXPECT_EQ(UPDT_MTD_NAME_MAX, UPDTMtdNameTableParse(text.c_str()));
    EXPECT_STREQ("/dev/mtd14", SzUPDTGetDeviceByName("P14"));
    EXPECT_EQ(nullptr, SzUPDTGetDeviceByName("p15"));
}

struct RowCase {
    const char *row;
    const char *device;  // nullptr: the row is skipped
};

void PrintTo(const RowCase &c, std::ostream *os)
{
    *os << "[" << c.row << "]";
}

class NameTableRow : public testing::TestWithParam<RowCase> {};

// A row is taken only when "mtd" is followed by the digits of a device number that fits an int.
TEST_P(NameTableRow, TakesOnlyPlainDeviceNumbers)
{
    // The good mtd9 row comes after the row under test, so finding "last" shows that a skipped row
    // does not end the parse. The count is then 1 for a skipped row and 2 for a taken one.
    const std::string text = std::string(GetParam().row) + "\nmtd9: 00020000 00020000 \"last\"\n";
    const int rows = UPDTMtdNameTableParse(text.c_str());
    EXPECT_STREQ("/dev/mtd9", SzUPDTGetDeviceByName("last"));
    if (nullptr == GetParam().device) {
        EXPECT_EQ(1, rows);
        EXPECT_EQ(nullptr, SzUPDTGetDeviceByName("p"));
    } else {
        EXPECT_EQ(2, rows);
        const char *got = SzUPDTGetDeviceByName("p");
        ASSERT_NE(nullptr, got);
        EXPECT_STREQ(GetParam().device, got);
    }
}

// 2147483647 is the largest 32-bit int and the next number is already refused. The two larger ones
// would pass for real devices if they wrapped: 4294967296 is 2^32 and would become 0 in 32 bits,
// 18446744073709551617 is 2^64 + 1 and would become 1 in 64 bits. The remaining rows refuse a
// sign, a blank, missing digits, trailing characters and an upper-case prefix.
INSTANTIATE_TEST_SUITE_P(
    Flash, NameTableRow,
    testing::Values(RowCase{"mtd0: 00040000 00020000 \"p\"", "/dev/mtd0"},
                    RowCase{"mtd12: 00040000 00020000 \"p\"", "/dev/mtd12"},
                    RowCase{"mtd2147483647: 00040000 00020000 \"p\"", "/dev/mtd2147483647"},
                    RowCase{"mtd2147483648: 00040000 00020000 \"p\"", nullptr},
                    RowCase{"mtd4294967296: 00040000 00020000 \"p\"", nullptr},
                    RowCase{"mtd18446744073709551617: 00040000 00020000 \"p\"", nullptr},
                    RowCase{"mtd-1: 00040000 00020000 \"p\"", nullptr},
                    RowCase{"mtd+1: 00040000 00020000 \"p\"", nullptr},
                    RowCase{"mtd 1: 00040000 00020000 \"p\"", nullptr},
                    RowCase{"mtd: 00040000 00020000 \"p\"", nullptr},
                    RowCase{"mtd1x: 00040000 00020000 \"p\"", nullptr},
                    RowCase{"mtd1 : 00040000 00020000 \"p\"", nullptr},
                    RowCase{" mtd1: 00040000 00020000 \"p\"", nullptr},
                    RowCase{"MTD1: 00040000 00020000 \"p\"", nullptr}));

TEST(Flash, IndexByNameIgnoresCase)
{
    const char names[3][256] = {"vendor", "zImage", "rd.gz"};
    EXPECT_EQ(1, GetIdxByName("ZImage", names, 3));
    EXPECT_EQ(2, GetIdxByName("RD.GZ", names, 3));
    // With a count of 2 the third entry lies outside the search, though the array holds it.
    EXPECT_EQ(-1, GetIdxByName("rd.gz", names, 2));
    EXPECT_EQ(-1, GetIdxByName(nullptr, names, 3));
    EXPECT_EQ(-1, GetIdxByName("x", nullptr, 3));
}

struct ReservedCase {
    const char *name;
    int reserved;
};

class Reserved : public testing::TestWithParam<ReservedCase> {};

TEST_P(Reserved, OnlyTheThreeDirectoryPartitions)
{
    EXPECT_EQ(GetParam().reserved, UPDTIsReservedMtdPartition(GetParam().name));
}

// The whole name is compared, without case: a trailing blank or the bare "FIS" makes it an
// ordinary partition, and so does an empty or null name.
INSTANTIATE_TEST_SUITE_P(Flash, Reserved,
                         testing::Values(ReservedCase{"vendor", 1}, ReservedCase{"VENDOR", 1},
                                         ReservedCase{"redboot config", 1}, ReservedCase{"FIS directory", 1},
                                         ReservedCase{"RedBoot", 0}, ReservedCase{"vendor ", 0},
                                         ReservedCase{"FIS", 0}, ReservedCase{"", 0}, ReservedCase{nullptr, 0}));

// ------------------------------------------------------------------------- balance adjustment

constexpr uint32_t kBlock = 0x20000;

// The balance is counted in erase blocks as well: a negative one is room the partition lacks, a
// positive one is room it can give away.
struct Row {
    const char *name;
    int blocks;   // partition size in erase blocks
    int balance;
};

struct BalanceCase {
    const char *label;
    std::vector<Row> rows;
    int result;
    std::vector<int> balances;  // after
    std::vector<int> sizes;     // blocks after
    std::vector<int> starts;    // blocks after
};

// Lays the rows end to end from offset 0, so the table starts out in one piece as the adjustment
// must leave it. Two rows of 4 blocks start at 0 and 0x80000. Clearing each entry first leaves the
// fields not set here, blNeedUpdate and nBlocks among them, at 0.
std::vector<UPDT_MTD_PART> Table(const std::vector<Row> &rows)
{
    std::vector<UPDT_MTD_PART> table(rows.size());
    uint32_t start = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        UPDT_MTD_PART &part = table[i];
        memset(&part, 0, sizeof(part));
        snprintf(part.szName, sizeof(part.szName), "%s", rows[i].name);
        part.uStart = start;
        part.uSize = rows[i].blocks * kBlock;
        part.nBalance = rows[i].balance;
        start += part.uSize;
    }
    return table;
}

class Balance : public testing::TestWithParam<BalanceCase> {};

TEST_P(Balance, NegativeBalanceTakesFromFreeNeighbours)
{
    // Both are globals that outlive a test, so they are set anew for each case.
    guUpdtEraseBlock = kBlock;
    gblUpdtMtdRepartition = 0;
    std::vector<UPDT_MTD_PART> table = Table(GetParam().rows);
    EXPECT_EQ(GetParam().result, ErrUPDTAdjustPartitionSize(table.data(), static_cast<int>(table.size())));
    std::vector<int> balances, sizes, starts;
    for (const UPDT_MTD_PART &part : table) {
        balances.push_back(part.nBalance);
        // Sizes and offsets are turned back into blocks, to be compared with the small numbers in
        // the cases.
        sizes.push_back(static_cast<int>(part.uSize / kBlock));
        starts.push_back(static_cast<int>(part.uStart / kBlock));
    }
    EXPECT_EQ(GetParam().balances, balances);
    EXPECT_EQ(GetParam().sizes, sizes);
    EXPECT_EQ(GetParam().starts, starts);
    // The layout stays one piece: each partition starts where the one before ends.
    for (size_t i = 1; i < table.size(); ++i) {
        EXPECT_EQ(table[i - 1].uStart + table[i - 1].uSize, table[i].uStart) << i;
    }
}

// In from_both, b lacks 3 blocks and takes 1 from a and 2 from c: the sizes go from 4, 4, 4 to 3,
// 7, 2, the starts become 0, 3, 10, and the total stays 12. In not_enough, a lacks 3 and b can
// give 1. The call returns -1, yet the table keeps that partial move, with a at 5 blocks and still
// 2 short. A reserved neighbour keeps its spare blocks even when that makes the call fail.
INSTANTIATE_TEST_SUITE_P(
    Flash, Balance,
    testing::Values(
        BalanceCase{"nothing_negative", {{"a", 4, 0}, {"b", 4, 2}}, 0, {0, 2}, {4, 4}, {0, 4}},
        BalanceCase{"from_the_next", {{"a", 4, -2}, {"b", 4, 3}}, 0, {0, 1}, {6, 2}, {0, 6}},
        BalanceCase{"from_the_previous", {{"a", 4, 3}, {"b", 4, -2}}, 0, {1, 0}, {2, 6}, {0, 2}},
        BalanceCase{"from_both", {{"a", 4, 1}, {"b", 4, -3}, {"c", 4, 2}}, 0, {0, 0, 0}, {3, 7, 2}, {0, 3, 10}},
        BalanceCase{"reserved_neighbour_gives_nothing",
                    {{"FIS directory", 4, 3}, {"b", 4, -1}}, -1, {3, -1}, {4, 4}, {0, 4}},
        BalanceCase{"not_enough", {{"a", 4, -3}, {"b", 4, 1}}, -1, {-2, 0}, {5, 3}, {0, 5}},
        BalanceCase{"single_row", {{"a", 4, -1}}, -1, {-1}, {4}, {0}}),
    [](const testing::TestParamInfo<BalanceCase> &info) { return info.param.label; });

TEST(Flash, AdjustmentMarksMovedPartitionsAndTheLayout)
{
    guUpdtEraseBlock = kBlock;
    gblUpdtMtdRepartition = 0;
    std::vector<UPDT_MTD_PART> table = Table({{"a", 4, 0}, {"b", 4, -1}, {"c", 4, 1}, {"d", 4, 0}});
    ASSERT_EQ(0, ErrUPDTAdjustPartitionSize(table.data(), 4));
    // b grows from 4 to 5 blocks and c shrinks to 3 while its start moves from 8 to 9. c still
    // ends at 12, so d stays where it was and is not marked, and neither is a.
    EXPECT_EQ((std::vector<int>{0, 1, 1, 0}),
              (std::vector<int>{table[0].blNeedUpdate, table[1].blNeedUpdate, table[2].blNeedUpdate,
                                table[3].blNeedUpdate}));
    EXPECT_EQ(1, gblUpdtMtdRepartition);
}

// ------------------------------------------------------------------------- MSys layout

TEST(Flash, FormatSetsEachRowThenFormats)
{
    FakeMtdDev mtd;
    guUpdtEraseBlock = kBlock;
    std::vector<UPDT_MTD_PART> table = Table({{"boot", 4, 0}, {"kernel", 16, 0}});
    table[1].nBlocks = 18;  // an image larger than its partition gets its blocks
    ASSERT_EQ(0, UPDTMSysFormat(table.data(), 2));
    // boot has nBlocks 0 and gets the 4 blocks of its size, while kernel gets 18 in place of its
    // 16. The format request carries the row count and all three slots, with 0 in the unused one.
    // It comes after the last row is set, all within one open of the device.
    EXPECT_EQ((std::vector<std::string>{"open /dev/mtd0", "set 0:4", "set 1:18", "format 2:4,18,0", "close"}),
              mtd.Calls());
    ORBA_MSYS_LAYOUT layout {};
    ASSERT_EQ(0, UPDTMSysGetPartitionInfo(&layout));
    EXPECT_EQ(2, layout.count);
    EXPECT_EQ(18, layout.blocks[1]);
    // Checked after both the format and the read, so a descriptor left open by either would show.
    EXPECT_EQ(0, mtd.OpenCount());
}

TEST(Flash, FormatStopsAtAFailedRow)
{
    FakeMtdDev mtd;
    mtd.failRequest = ORBA_MSYS_IOCTL_PARTITION_SET;
    guUpdtEraseBlock = kBlock;
    std::vector<UPDT_MTD_PART> table = Table({{"boot", 4, 0}});
    EXPECT_EQ(-1, UPDTMSysFormat(table.data(), 1));
    // The failed request is recorded, no format follows it, and the device is still closed.
    EXPECT_EQ((std::vector<std::string>{"open /dev/mtd0", "set 0:4", "close"}), mtd.Calls());
    EXPECT_EQ(-1, UPDTMSysFormat(table.data(), ORBA_MSYS_PARTITION_MAX + 1));
}

TEST(Flash, LayoutReadFailuresLeaveNoLayout)
{
    FakeMtdDev mtd;
    mtd.layout = {2, {4, 8, 0}};
    mtd.failRequest = ORBA_MSYS_IOCTL_LAYOUT_GET;
    // Starts with a count of 1, so that the 0 expected below can only come from the failed call
    // clearing the record.
    ORBA_MSYS_LAYOUT layout = {1, {1, 1, 1}};
    EXPECT_EQ(-1, UPDTMSysGetPartitionInfo(&layout));
    EXPECT_EQ(0, layout.count);
    // The request works again from here, which leaves the refused open as the cause of the next
    // failure.
    mtd.failRequest = 0;
    mtd.openErrno = EACCES;
    EXPECT_EQ(-1, UPDTMSysGetPartitionInfo(&layout));
    EXPECT_EQ(-1, UPDTMSysGetPartitionInfo(nullptr));
    mtd.openErrno = 0;
    mtd.layout = {7, {4, 8, 0}};  // a count the record cannot hold
    EXPECT_EQ(-1, UPDTMSysGetPartitionInfo(&layout));
}

// A flash that claims erase blocks of one byte makes an image of 2 GiB more blocks than an int
// counts: the planning refuses it rather than count the image as taking no room.
TEST(Flash, MSysPlanningRefusesAnImageOfMoreBlocksThanItCounts)
{
    FakeMtdDev mtd;  // no partitions yet: no partition is read, every row is to be written
    FakePlatformDev platform;
    platform.MtdGeometry(UPDT_MTD_MSYS_DEVICE, 0x10000, 1);
    testsupport::TempDir dir;
    const std::string image = dir / "kernel.bin";
    { std::ofstream(image).put('\0'); }
    UPDT_MTD_PART row {};
    snprintf(row.szName, sizeof(row.szName), "kernel");
    snprintf(row.szFile, sizeof(row.szFile), "%s", image.c_str());
    // With one-byte blocks the size is the block count: 0x10000 is 65536 blocks and is planned,
    // 0x80000001 is 2147483649 blocks, two more than a 32-bit int holds. The type is 64 bits wide
    // so that the loop itself does not cut the size.
    for (const uint64_t size : {0x10000ULL, 0x80000001ULL}) {
        // Resizing sets the length without writing the data, so the 2 GiB image need not be
        // filled.
        std::filesystem::resize_file(image, size);
        EXPECT_EQ(0x10000ULL == size ? 0 : -1, UPDTMSysInitPatchInfo(&row, 1)) << size;
    }
}

TEST(Flash, RollbackPutsTheOldLayoutBackFirst)
{
    FakeMtdDev mtd;
    mtd.layout = {2, {6, 2, 0}};
    gUpdtMSysLayoutOld = {2, {4, 4, 0}};
    gcUpdtMtdPart = 0;  // no partitions: only the layout is restored
    EXPECT_EQ(0, UPDTMSysRollBack());
    // The current layout of 6 and 2 blocks is read first, in an open of its own. The saved 4 and 4
    // are then set and formatted like any other layout.
    EXPECT_EQ((std::vector<std::string>{"open /dev/mtd0", "get", "close", "open /dev/mtd0", "set 0:4", "set 1:4",
                                        "format 2:4,4,0", "close"}),
              mtd.Calls());
    mtd.failRequest = ORBA_MSYS_IOCTL_FORMAT;
    // Gives the device a layout unlike the saved one again, so the rollback has a format to do and
    // that format's failure becomes its result.
    mtd.layout = {1, {8, 0, 0}};
    EXPECT_EQ(-1, UPDTMSysRollBack());
}

}  // namespace
