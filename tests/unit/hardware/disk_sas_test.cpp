// Where a SAS disk sits: its slot in an enclosure record, the kinds of the names that need no
// enclosure, the dual-head road's classification by enclosure model and phy; and the protocol of a
// disk's SAS target as the enclosure library reads it from sysfs.
#include "hardware/disk/disk_sas.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "enclosure/enclosure_info.h"
#include "hardware/disk/disk_info.h"
#include "hardware/disk/disk_protocol.h"
#include "tests/unit/support/error_state.h"
#include "tests/unit/support/sys_tree.h"

namespace {

using testsupport::SysTree;

struct SlotCase {
    int model;  // QB36284kb+: internal, 10 disk and 2 cache slots; QK4925sas: 12 disk slots
    int diskId;
    int rc;
    int slot;
    int type;
};
class SlotLookup : public ::testing::TestWithParam<SlotCase> {};
TEST_P(SlotLookup, DiskSlotsFirstThenCacheSlotsAfterThem)
{
    const SlotCase &c = GetParam();
    ENCLOSURE_INFO *pEnc = nullptr;
    ASSERT_EQ(0, ORBAEnclosureInfoInit(&pEnc, static_cast<ORBA_SAS_ENC_MODEL_ID>(c.model)));
    std::unique_ptr<ENCLOSURE_INFO, void (*)(ENCLOSURE_INFO *)> owner{pEnc, ORBAEnclosureInfoFree};
    for (int i = 0; i < pEnc->diskMax; ++i) {
        pEnc->diskId[i] = 20 + i;  // slot 1 holds sas20
    }
    for (int i = 0; i < pEnc->cacheMax; ++i) {
        pEnc->cacheId[i] = 40 + i;
    }
    int slot = -7;
    int type = -7;
    EXPECT_EQ(c.rc, ORBADiskSasPathSlotLookup(pEnc, c.diskId, &slot, &type));
    EXPECT_EQ(c.slot, slot);
    EXPECT_EQ(c.type, type);
}
INSTANTIATE_TEST_SUITE_P(Enclosures, SlotLookup, ::testing::Values(
    SlotCase{ORBA_QB36284kbp, 20, 0, 1, 1},
    SlotCase{ORBA_QB36284kbp, 29, 0, 10, 1},
    SlotCase{ORBA_QB36284kbp, 40, 0, 11, 7},
    SlotCase{ORBA_QB36284kbp, 41, 0, 12, 7},
    SlotCase{ORBA_QB36284kbp, 30, -1, -7, 1},   // neither a disk nor a cache slot holds it
    SlotCase{ORBA_QK4925sas, 31, 0, 12, 3},
    SlotCase{ORBA_QK4925sas, 40, -1, -7, 3}));  // no cache slots in an expansion unit

TEST(SlotLookup, WritesNoSlotWhereNoneIsWanted)
{
    ENCLOSURE_INFO *pEnc = nullptr;
    ASSERT_EQ(0, ORBAEnclosureInfoInit(&pEnc, ORBA_QK4925sas));
    pEnc->diskId[4] = 9;
    int type = 0;
    EXPECT_EQ(0, ORBADiskSasPathSlotLookup(pEnc, 9, nullptr, &type));
    EXPECT_EQ(3, type);
    testsupport::ClearError();
    EXPECT_EQ(-1, ORBADiskSasPathSlotLookup(nullptr, 9, nullptr, &type));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    ORBAEnclosureInfoFree(pEnc);
}

struct PrefixCase {
    const char *base;
    int usbPorts;
    int rc;
    int slot;
    int type;
};
class Prefixes : public ::testing::TestWithParam<PrefixCase> {};
TEST_P(Prefixes, NamesOutsideTheEnclosuresGetTheirKindFromTheName)
{
    const PrefixCase &c = GetParam();
    int slot = -7;
    int type = -7;
    EXPECT_EQ(c.rc, ORBADiskSasPrefixParse(c.base, c.usbPorts, &slot, &type));
    EXPECT_EQ(c.slot, slot);
    EXPECT_EQ(c.type, type);
}
INSTANTIATE_TEST_SUITE_P(Names, Prefixes, ::testing::Values(
    PrefixCase{"usb3", 2, 0, 3, 8},     // beyond the USB ports: another kind of disk
    PrefixCase{"usb2", 2, 0, 2, 4},
    PrefixCase{"usb1", 0, 0, 1, 8},     // no usbportnum read
    PrefixCase{"usbx", 2, 0, 0, 4},     // no number: slot 0
    PrefixCase{"iscsi1", 2, 0, -7, 6},
    PrefixCase{"orbaboot", 2, 0, -7, 5},
    PrefixCase{"sas12", 2, 1, -7, -7},  // placed through the enclosures
    PrefixCase{"hda", 2, 0, -7, -7},    // none of the prefixes: untouched
    PrefixCase{"md0", 2, 0, -7, -7}));

struct PhyCase {
    int model;
    int phyType;
    int rc;
    int slot;
    int type;
};
class DualHeadPhys : public ::testing::TestWithParam<PhyCase> {};
TEST_P(DualHeadPhys, HeadCacheSlotsFollowTheDiskSlots)
{
    const PhyCase &c = GetParam();
    int slot = -7;
    int type = -7;
    EXPECT_EQ(c.rc, ORBADiskSasPhyClassify(c.model, c.phyType, &slot, &type));
    EXPECT_EQ(c.slot, slot);
    EXPECT_EQ(c.type, type);
}
INSTANTIATE_TEST_SUITE_P(Models, DualHeadPhys, ::testing::Values(
    PhyCase{ORBA_BL8390, ORBA_SAS_PHY_SSD_CACHE1, 0, 13, 7},  // 12 slots, then the cache
    PhyCase{ORBA_BL8390, ORBA_SAS_PHY_TO_SLAVE, 0, 16, 7},
    PhyCase{ORBA_BL8390, ORBA_SAS_PHY_SSD_CACHE_NONE, 0, 61, 1},
    PhyCase{ORBA_BL8390, ORBA_SAS_PHY_DISK1, 0, 1, 1},
    PhyCase{ORBA_PN8390, ORBA_SAS_PHY_SSD_CACHE2, 0, 62, 7},  // 60 slots
    PhyCase{ORBA_WB2859, ORBA_SAS_PHY_DISK1 + 3, 0, 4, 1},   // the last head id
    PhyCase{ORBA_QB36284kbp, ORBA_SAS_PHY_SSD_CACHE1, 0, 11, 7},
    PhyCase{ORBA_QK4925sas, ORBA_SAS_PHY_DISK1 + 11, 0, 12, 3},
    PhyCase{ORBA_QK4852sas, ORBA_SAS_PHY_SSD_CACHE1, 0, 62, 3},  // expansion units have no cache slots
    PhyCase{ORBA_QK4957sas, ORBA_SAS_PHY_DISK1, 0, 1, 3},
    PhyCase{ORBA_QK4925sas, -1, -1, -7, -7},  // a phy outside the model's table
    PhyCase{ORBA_SAS_MODEL_ID_UNKNOWN, ORBA_SAS_PHY_DISK1, 0, -7, -7},
    PhyCase{ORBA_SAS_MODEL_ID_MAX, ORBA_SAS_PHY_DISK1, 0, -7, -7}));

// A disk below an end device of a SAS host, its target's protocols as the transport class shows them.
void SasDisk(const SysTree &sys, const std::string &name, const char *protocols)
{
    const std::string end = "/sys/devices/pci0000:00/0000:00:01.0/host0/port-0:" + name + "/end_device-0:" + name;
    sys.Attr("/sys/class/sas_device/end_device-0:" + name + "/target_port_protocols", protocols);
    sys.Block(end + "/target0:0:" + name + "/0:0:" + name + ":0", name);
}

struct ProtocolCase {
    const char *path;
    const char *protocols;  // of the disk's target, nullptr: no SAS disk in sysfs
    int protocol;
    int sata;
};
class Protocols : public ::testing::TestWithParam<ProtocolCase> {};
TEST_P(Protocols, TheTargetsProtocolTellsSataFromSas)
{
    const ProtocolCase &c = GetParam();
    SysTree sys;
    if (nullptr != c.protocols) {
        SasDisk(sys, "sas3", c.protocols);
    }
    EXPECT_EQ(c.protocol, ORBADiskScsiProtocolGet(c.path));
    // On this host's model (no SAS support) a disk of no protocol talks ATA.
    EXPECT_EQ(c.sata, ORBADiskIsSataDisk(c.path));
}
INSTANTIATE_TEST_SUITE_P(Targets, Protocols, ::testing::Values(
    ProtocolCase{"/dev/sas3", "ssp", 2, 0},
    ProtocolCase{"/dev/sas3p2", "sata", 1, 1},
    ProtocolCase{"/dev/sas3", "smp", 0, 1},
    ProtocolCase{"/dev/sas3", nullptr, 0, 1},
    ProtocolCase{"/dev/nvc1", "ssp", 1, 1},
    ProtocolCase{"/dev/sysd1p3", nullptr, 1, 1}));

TEST(Protocols, NullIsNoProtocolAndBadParameter)
{
    testsupport::ClearError();
    EXPECT_EQ(0, ORBADiskScsiProtocolGet(nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    EXPECT_EQ(0, ORBADiskIsSataDisk(nullptr));
    int container = 0;
    EXPECT_EQ(-1, ORBADiskContainerGet(nullptr, &container));
    EXPECT_EQ(-1, ORBADiskContainerGet("/dev/sysd1", nullptr));
}

TEST(Containers, APortTypeGivesItsLocationBit)
{
    SysTree sys;
    int container = -7;
    EXPECT_EQ(0, ORBADiskContainerGet("/dev/sysd1", &container));
    EXPECT_EQ(ORBA_DISK_CONTAINER_SYSTEM, container);
    container = -7;
    EXPECT_EQ(-1, ORBADiskContainerGet("/dev/sdq", &container));  // no port of this host's model
    EXPECT_EQ(-7, container);
}

}  // namespace
