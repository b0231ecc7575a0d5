// Where an M.2 SATA disk on the main board sits: its ATA port, found five levels above its block node,
// gives its index on the one model with such slots.
#include "hardware/disk/disk_name.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/support/sys_tree.h"
#include "tests/unit/support/log_capture.h"

namespace {

using testsupport::SysTree;

// An AHCI port with an ATA device behind it, no adapter card above.
void OnBoardDisk(const SysTree &sys, const char *name, int port, const char *portNo = nullptr)
{
    const std::string ata = "/sys/devices/pci0000:00/0000:00:17.0/ata" + std::to_string(port);
    // portNo changes only what the file says; the folder names keep the real port number.
    sys.Attr(ata + "/ata_port/ata" + std::to_string(port) + "/port_no", nullptr != portNo ? portNo : std::to_string(port));
    // The depth matters: five steps up from the block node have to end at the ata folder, where
    // ata_port lies.
    sys.Block(ata + "/host4/target4:0:0/4:0:0:0", name);
}

struct RemapCase {
    const char *model;
    int port;
    int rc;
    int index;
};
class OnBoardM2 : public ::testing::TestWithParam<RemapCase> {};
TEST_P(OnBoardM2, PortsFiveAndSixAreSlotsOneAndTwoOfTheOneModel)
{
    const RemapCase &c = GetParam();
    SysTree sys;
    sys.Attr("/proc/sys/kernel/orba_hw_version", c.model);
    OnBoardDisk(sys, "nvc1", c.port);
    // -7 is no valid result, so it shows whether a failing call left the outputs alone.
    int index = -7;
    int slot = -7;
    // Asks with a partition's name while the tree holds only nvc1, so the partition must be cut
    // off before the lookup.
    EXPECT_EQ(c.rc, ORBADiskIndexAndSlotGet("/dev/nvc1p1", &index, &slot));
    EXPECT_EQ(c.index, index);
    EXPECT_EQ(0 == c.rc ? 0 : -7, slot);
}
// The index is the port less 4. Ports 4 and 7 would give 0 and 3 and are refused, as is port 5 on
// another model.
INSTANTIATE_TEST_SUITE_P(Models, OnBoardM2, ::testing::Values(
    RemapCase{"QB5382kb+", 5, 0, 1},
    RemapCase{"QB5382kb+-j", 6, 0, 2},
    RemapCase{"QB5382kb+", 4, -1, -7},
    RemapCase{"QB5382kb+", 7, -1, -7},
    RemapCase{"NB372+", 5, -1, -7}));

TEST(OnBoardM2, TheFirstAtaEntryInNameOrderGivesThePort)
{
    SysTree sys;
    sys.Attr("/proc/sys/kernel/orba_hw_version", "QB5382kb+");
    OnBoardDisk(sys, "nvc2", 6);
    // The decoys say port 5, which would give index 1. "ata6" sorts before "ata60", and "xata1"
    // does not begin with "ata".
    sys.Attr("/sys/devices/pci0000:00/0000:00:17.0/ata6/ata_port/ata60/port_no", "5");
    sys.Dir("/sys/devices/pci0000:00/0000:00:17.0/ata6/ata_port/ata0");  // no port_no: passed over
    sys.Attr("/sys/devices/pci0000:00/0000:00:17.0/ata6/ata_port/xata1/port_no", "5");
    int index = 0;
    int slot = 0;
    ASSERT_EQ(0, ORBADiskIndexAndSlotGet("nvc2", &index, &slot));
    EXPECT_EQ(2, index);
}

TEST(OnBoardM2, AnUnreadablePortFailsWithTheHostPortLine)
{
    SysTree sys;
    sys.Attr("/proc/sys/kernel/orba_hw_version", "QB5382kb+");
    // The file exists but holds no number; nvc9 below has no block node at all.
    OnBoardDisk(sys, "nvc1", 5, "five");
    int index = 0;
    int slot = 0;
    testsupport::LogCapture log;
    EXPECT_EQ(-1, ORBADiskIndexAndSlotGet("nvc1", &index, &slot));
    EXPECT_EQ(-1, ORBADiskIndexAndSlotGet("nvc9", &index, &slot));
    // Taken once after both failures, so the text holds the lines of both disks.
    const std::string text = log.Take();
    EXPECT_NE(std::string::npos, text.find("Fail to read ata port_no of nvc1"));
    EXPECT_NE(std::string::npos, text.find("glob found nothing: /sys/block/nvc9/../../../../../ata_port/ata*/port_no"));
    EXPECT_NE(std::string::npos, text.find("Fail to get disk host port: nvc9"));
    EXPECT_EQ(-1, ORBADiskIndexAndSlotGet(nullptr, &index, &slot));
}

}  // namespace
