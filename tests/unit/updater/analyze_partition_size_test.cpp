/*
 * Drives the system partition size check against a fake /dev/md0 and judges it by its return
 * value, its log lines and the exact device calls it made. A table covers sizes around the limit,
 * and a separate test covers a device that cannot be opened or measured.
 */
#include "updater/updater_analyze.h"

#include "tests/fakes/fake_block_dev.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// The spare the system partition must keep beyond the unpacked patch.
constexpr long long kSpareKB = 10240;

// The device size is in bytes while the need is in KB, so rows multiply by 1024 to meet a limit:
// 100000 + 10240 KB is 112885760 bytes.
struct SizeCase {
    const char *name;
    unsigned long long mdBytes;
    long long neededKB;
    int result;
    const char *log;  // a line the call must write, or "" for none
};

class RaidPartitionSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RaidPartitionSize, ComparesTheMdDeviceWithThePatch)
{
    const SizeCase &c = GetParam();
    FakeBlockDevs devs{{{"/dev/md0", c.mdBytes}}};
    testsupport::LogCapture log;
    EXPECT_EQ(c.result, UPDTCheckRaidSystemPartitionSize(c.neededKB));
    const std::string lines = log.Take();
    if ('\0' != c.log[0]) {
        EXPECT_NE(std::string::npos, lines.find(c.log)) << lines;
    } else {
        // Rows without a line only rule out the shortage message; other log lines are allowed.
        EXPECT_EQ(std::string::npos, lines.find("not sufficient")) << lines;
    }
    EXPECT_EQ((std::vector<std::string>{"open /dev/md0", "size /dev/md0", "close /dev/md0"}), devs.Calls());
}

// Sizes in whole KB of the device, the rest of a KB dropped, against needed + 10240 KB.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RaidPartitionSize,
    ::testing::Values(SizeCase{"exactly_enough", (100000 + kSpareKB) * 1024ULL, 100000, 1, ""},
                      SizeCase{"a_kb_short", (100000 + kSpareKB - 1) * 1024ULL, 100000, 0,
                               "System Partition is not sufficient. (110239 < 110240)"},
                      SizeCase{"a_part_kb_does_not_count", (100000 + kSpareKB) * 1024ULL - 1, 100000, 0,
                               "System Partition is not sufficient. (110239 < 110240)"},
                      SizeCase{"empty_patch", kSpareKB * 1024ULL, 0, 1, ""},
                      SizeCase{"big_device", 4ULL << 40, 2LL << 30, 1, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Each half has its own scope because gtest allows one stderr capture at a time, so the first must
// end before the second starts.
TEST(RaidPartitionSizeFailure, AnUnreadableDeviceFailsTheRuleAfterItsLine)
{
    {
        FakeBlockDevs devs{{{"/dev/md0", 0, ENOENT}}};
        testsupport::LogCapture log;
        EXPECT_EQ(0, UPDTCheckRaidSystemPartitionSize(0));
        EXPECT_NE(std::string::npos, log.Take().find("Failed to open [/dev/md0]"));
        EXPECT_EQ((std::vector<std::string>{"open /dev/md0"}), devs.Calls());
    }
    {
        // At 1 TiB the device has ample room, so the 0 can only come from the failed size query.
        // The descriptor must still be closed on that path.
        FakeBlockDevs devs{{{"/dev/md0", 1ULL << 40, 0, ENOTTY}}};
        testsupport::LogCapture log;
        EXPECT_EQ(0, UPDTCheckRaidSystemPartitionSize(0));
        EXPECT_NE(std::string::npos, log.Take().find("Failed to ioctl get size [BLKGETSIZE64]"));
        EXPECT_EQ(0, devs.OpenCount());
        EXPECT_EQ("close /dev/md0", devs.Calls().back());
    }
}

}  // namespace
