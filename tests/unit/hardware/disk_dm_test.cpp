// Device-mapper devices and running disks on a fixture /sys and /proc: the major from the kernel's
// table, the slave folder listed until the paths are there, and the state of each path.
#include "hardware/disk/disk_dm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/sleep_testing.h"
#include "tests/unit/support/sys_tree.h"
#include "tests/unit/support/log_capture.h"

namespace {

using testsupport::SysTree;

// Runs the device-mapper and disk state functions on a made-up /sys and /proc. The fixture writes
// the block device table, and its helpers add disks with a state file and device-mapper devices
// with links to their slaves. Sleeping is replaced by a recorder, so the waits for slaves can be
// counted without taking time. The major number found in the table outlives a test, which makes
// the order of the tests matter.
constexpr const char kDevicesNoDm[] = "Character devices:\n  1 mem\n  4 tty\n\nBlock devices:\n  8 sd\n 65 sd\n";
constexpr const char kDevices[] = "Character devices:\n  1 mem\n\nBlock devices:\n  8 sd\n253 device-mapper\n254 mdp\n";

std::vector<uint64_t> gSleeps;

class DiskDm : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lambda has no captures and therefore writes to a vector at namespace scope. The old
        // function is kept and put back in TearDown, since the replacement would otherwise outlast
        // the fixture.
        previous_ = OrbaSleepReplace([](uint64_t us) { gSleeps.push_back(us); });
        gSleeps.clear();
        sys_.Attr("/proc/devices", kDevices);
    }
    void TearDown() override { OrbaSleepReplace(previous_); }

    // A SCSI disk whose device folder holds its state.
    void Disk(const std::string &name, const std::string &dev, const char *state)
    {
        const std::string scsi = "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:" + name;
        sys_.Block(scsi, name, dev);
        if (nullptr != state) {
            sys_.Attr(scsi + "/state", state);
        }
    }
    // A device-mapper device with these slaves.
    void Dm(const std::string &name, const std::vector<std::string> &slaves)
    {
        // Every device made here gets 253:0, whatever its name: the tests rely on the major alone,
        // which has to equal the device-mapper line of kDevices.
        const std::string dm = sys_.Block("/sys/devices/virtual", name, "253:0");
        sys_.Dir(dm + "/slaves");
        for (const std::string &slave : slaves) {
            sys_.Link(dm + "/slaves/" + slave, "/sys/block/" + slave);
        }
    }
    std::vector<std::string> Slaves(const char *device, int *pRc)
    {
        POLIBSZLIST list = nullptr;
        *pRc = ORBADiskDmSlaveListGet(device, &list);
        std::vector<std::string> names;
        for (int i = 0; nullptr != list && i < list->nItem; ++i) {
            names.emplace_back(OLIBCSzListGet(list, i));
        }
        // A folder is listed in no fixed order, so the names are sorted before they are compared.
        std::sort(names.begin(), names.end());
        OLIBCSzListFree(list);
        return names;
    }

    SysTree sys_;

private:
    OrbaSleepFn previous_ = nullptr;
};

// First in the file: the major is kept for the process once found.
TEST_F(DiskDm, ATableWithoutDeviceMapperIsReadAgainOnTheNextCall)
{
    Dm("dm-0", {"sda"});
    sys_.Attr("/proc/devices", kDevicesNoDm);
    // This 0 must not be remembered as the answer, or the second call would return it again
    // although the table now has the entry.
    EXPECT_EQ(0, ORBADiskIsDeviceMapper("/dev/dm-0"));
    sys_.Attr("/proc/devices", kDevices);
    EXPECT_EQ(1, ORBADiskIsDeviceMapper("/dev/dm-0"));
}

TEST_F(DiskDm, TheMajorOfTheDevNodeTellsADeviceMapperDevice)
{
    Disk("sda", "8:0", "running");
    Dm("dm-1", {"sda"});
    // The number equals the device-mapper major, yet without a colon and minor it is refused and
    // logged.
    sys_.Attr("/sys/block/sdb/dev", "253");  // not major:minor
    EXPECT_EQ(1, ORBADiskIsDeviceMapper("dm-1"));
    EXPECT_EQ(1, ORBADiskIsDeviceMapper("/dev/dm-1p2")) << "the partition is dropped";
    EXPECT_EQ(0, ORBADiskIsDeviceMapper("/dev/sda"));
    EXPECT_EQ(0, ORBADiskIsDeviceMapper("/dev/sdx")) << "no node";
    testsupport::LogCapture log;
    EXPECT_EQ(0, ORBADiskIsDeviceMapper("/dev/sdb"));
    EXPECT_NE(std::string::npos, log.Take().find("content is not major:minor : 253"));
    EXPECT_EQ(0, ORBADiskIsDeviceMapper(nullptr));
}

TEST_F(DiskDm, APlainDiskIsItsOwnSlave)
{
    Disk("sdc", "8:32", "running");
    int rc = -1;
    // The partition number is dropped, so sdc3 yields sdc.
    EXPECT_EQ(std::vector<std::string>{"sdc"}, Slaves("/dev/sdc3", &rc));
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(gSleeps.empty());
}

TEST_F(DiskDm, OneOrTwoSlavesAreTheListAtOnce)
{
    Disk("sda", "8:0", "running");
    Disk("sdb", "8:16", "running");
    Dm("dm-0", {"sda", "sdb"});
    int rc = -1;
    EXPECT_EQ((std::vector<std::string>{"sda", "sdb"}), Slaves("/dev/dm-0", &rc));
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(gSleeps.empty());
}

TEST_F(DiskDm, AnEmptyOrCrowdedSlaveFolderIsListed22TimesASecondApartThenFails)
{
    Dm("dm-0", {});
    int rc = 0;
    testsupport::LogCapture log;
    EXPECT_TRUE(Slaves("/dev/dm-0", &rc).empty());
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(std::vector<uint64_t>(21, 1000000), gSleeps) << "22 listings, a pause between each two";
    EXPECT_NE(std::string::npos, log.Take().find("Failed to opendir /sys/block/dm-0/slaves/"));

    gSleeps.clear();
    // Three slaves are one more than the list accepts, so the folder is listed again just as if it
    // were empty.
    for (const char *name : {"sda", "sdb", "sdc"}) {
        Disk(name, "8:0", "running");
    }
    Dm("dm-2", {"sda", "sdb", "sdc"});
    EXPECT_TRUE(Slaves("/dev/dm-2", &rc).empty());
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(21u, gSleeps.size());
}

TEST_F(DiskDm, ADeviceMapperDeviceWithoutSlaveFolderFails)
{
    sys_.Block("/sys/devices/virtual", "dm-3", "253:3");
    int rc = 0;
    testsupport::LogCapture log;
    Slaves("/dev/dm-3", &rc);
    EXPECT_EQ(-1, rc);
    EXPECT_NE(std::string::npos, log.Take().find("slave path is not existed: /sys/block/dm-3/slaves/"));
    // A missing folder fails at once; only a folder with the wrong number of entries is worth
    // waiting for.
    EXPECT_TRUE(gSleeps.empty());
}

TEST_F(DiskDm, WithoutMultipathTheDiskNameIsTheDevicesOwn)
{
    Dm("dm-0", {"sdb"});
    char name[16];
    ASSERT_EQ(0, ORBADiskDmDiskNameGet("/dev/dm-0", name, sizeof name));
    EXPECT_STREQ("dm-0", name);
    // A plain disk loses its partition number here too: sdb2 becomes sdb.
    ASSERT_EQ(0, ORBADiskDmDiskNameGet("/dev/sdb2", name, sizeof name));
    EXPECT_STREQ("sdb", name);
    EXPECT_EQ(-1, ORBADiskDmDiskNameGet("/dev/sdb2", name, 0));
}

struct StateCase {
    const char *state;  // nullptr: no state file
    int running;
};
class DiskState : public DiskDm, public ::testing::WithParamInterface<StateCase> {};
// "running-ish" counts because nothing after the seventh character is compared, while "runnin" is
// one short. An empty or missing state file means not running.
TEST_P(DiskState, RunningIsTheFirstSevenCharactersOfTheState)
{
    Disk("sdd", "8:48", GetParam().state);
    EXPECT_EQ(GetParam().running, ORBADiskIsRunning("/dev/sdd1")) << (GetParam().state ? GetParam().state : "none");
}
INSTANTIATE_TEST_SUITE_P(States, DiskState, ::testing::Values(
    StateCase{"running", 1}, StateCase{"running-ish", 1}, StateCase{"offline", 0}, StateCase{"runnin", 0},
    StateCase{"", 0}, StateCase{nullptr, 0}));

}  // namespace
