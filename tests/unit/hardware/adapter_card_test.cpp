// Adapter cards: the PCI identity of a card's switch, the configuration-word test, and the names.
#include "hardware/external/adapter_card.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/support/sys_tree.h"

namespace {

using testsupport::SysTree;

// The switch of a card: the PCI function two levels below the root port.
constexpr const char kSwitch[] = "/sys/devices/pci0000:00/0000:00:1c.0/0000:01:00.0";

struct CardCase {
    const char *vendor;
    const char *device;
    const char *subVendor;
    const char *subDevice;
    uint32_t word420;
    int card;
};
class CardMatch : public ::testing::TestWithParam<CardCase> {};
TEST_P(CardMatch, TellsTheCardByItsSwitch)
{
    const CardCase &c = GetParam();
    SysTree sys;
    std::string pci = sys.Pci(kSwitch, c.vendor, c.device, c.subVendor, c.subDevice, c.word420);
    EXPECT_EQ(c.card, ORBAM2AdapterCardModelIDGetByPciPath(pci.c_str()));
}
INSTANTIATE_TEST_SUITE_P(Cards, CardMatch, ::testing::Values(
    CardCase{"0x111d", "0x806e", nullptr, nullptr, 0u << 7, M2_CARD_V5P43},
    CardCase{"0x111d", "0x806e", nullptr, nullptr, 1u << 7, M2_CARD_V5P46},
    CardCase{"0x111d", "0x806e", nullptr, nullptr, (1u << 7) | 0x7F | 0xFFFFF800u, M2_CARD_V5P46},
    CardCase{"0x111d", "0x806e", nullptr, nullptr, 2u << 7, M2_CARD_ON_BOARD},  // neither 0 nor 1
    CardCase{"0x1b21", "0x2824", "0x7053", "0x2002", 0, M2_CARD_G60V52_L1},
    CardCase{"0x1b21", "0x2824", "0x7053", "0x3001", 0, M2_CARD_V5P52},
    CardCase{"0x1b21", "0x2824", "0x7053", "0x3002", 0, M2_CARD_ON_BOARD},
    CardCase{"0x8086", "0x806e", nullptr, nullptr, 0, M2_CARD_ON_BOARD}));

TEST(CardMatch, AMissingConfigurationSpaceMatchesNothing)
{
    SysTree sys;
    const std::string f = std::string(kSwitch);
    sys.Attr(f + "/vendor", "0x111d");
    sys.Attr(f + "/device", "0x806e");
    EXPECT_EQ(0, ORBAM2AdapterCardPciDevMatch(f.c_str(), ORBAM2AdapterCardSpecGet(M2_CARD_V5P43)));
    sys.Attr(f + "/config", std::string(0x421, '\0'), true);  // too short for the word
    EXPECT_EQ(0, ORBAM2AdapterCardPciDevMatch(f.c_str(), ORBAM2AdapterCardSpecGet(M2_CARD_V5P43)));
    sys.Attr(f + "/config", std::string(0x424, '\0'), true);  // the word is the space's last
    EXPECT_EQ(1, ORBAM2AdapterCardPciDevMatch(f.c_str(), ORBAM2AdapterCardSpecGet(M2_CARD_V5P43)));
    EXPECT_EQ(0, ORBAM2AdapterCardPciDevMatch(sys.Host(f).c_str(), ORBAM2AdapterCardSpecGet(M2_CARD_V5P43)))
        << "only the sysfs tree is read";
    EXPECT_EQ(M2_CARD_UNKNOWN, ORBAM2AdapterCardModelIDGetByPciPath(nullptr));
}

TEST(SysfsValue, MatchesTheFirstWordsBeginning)
{
    SysTree sys;
    sys.Attr("/sys/v", "0x111d extra");
    EXPECT_EQ(1, ORBAM2AdapterCardSysfsValueMatch("/sys/v", "0x111d"));
    EXPECT_EQ(1, ORBAM2AdapterCardSysfsValueMatch("/sys/v", "0x11"));
    EXPECT_EQ(0, ORBAM2AdapterCardSysfsValueMatch("/sys/v", "0x111d extra"));
    EXPECT_EQ(0, ORBAM2AdapterCardSysfsValueMatch("/sys/none", "0x111d"));
}

TEST(CardNames, AreTheTablesTexts)
{
    EXPECT_STREQ("V5P43", ORBAM2AdapterCardModelNameGet(0));
    EXPECT_STREQ("G60V52-L1", ORBAM2AdapterCardModelNameGet(2));
    EXPECT_STREQ("ON-BOARD", ORBAM2AdapterCardModelNameGet(4));
    EXPECT_EQ(nullptr, ORBAM2AdapterCardModelNameGet(5));
    EXPECT_EQ(nullptr, ORBAM2AdapterCardModelNameGet(-1));
}

TEST(CardOfDevice, NamesOfNoCardKindAskNoSysfs)
{
    EXPECT_EQ(M2_CARD_UNKNOWN, ORBAM2AdapterCardModelIDGet("sda"));
    EXPECT_EQ(M2_CARD_UNKNOWN, ORBAM2AdapterCardModelIDGet("/dev/sdb1"));
    EXPECT_EQ(M2_CARD_UNKNOWN, ORBAM2AdapterCardModelIDGet(nullptr));
    EXPECT_EQ(M2_CARD_UNKNOWN, ORBAM2AdapterCardModelIDGet("nvme0n1/../../x")) << "no path out of /sys/block";
}

// The walk from a device up to its card's switch: the device's node resolved, then as many trailing
// components cut as the row names for the device's kind.
struct WalkCase {
    const char *device;
    const char *vendor;
    const char *deviceId;
    const char *subDevice;  // NULL: a 0x111d switch told by its configuration word
    uint32_t word420;
    int card;
};
class CardWalk : public ::testing::TestWithParam<WalkCase> {};
TEST_P(CardWalk, CutsTheResolvedPathToTheSwitch)
{
    const WalkCase &c = GetParam();
    SysTree sys;
    const std::string sw = kSwitch;
    sys.Pci(sw, c.vendor, c.deviceId, nullptr != c.subDevice ? "0x7053" : nullptr, c.subDevice, c.word420);
    // An M.2 SATA device: downstream port, SATA controller, ATA port, host, target, device, block.
    const std::string sata = sw + "/0000:02:04.0/0000:03:00.0/ata1/host0/target0:0:0/0:0:0:0";
    sys.Block(sata, "nvc1");
    // An NVMe device: downstream port, controller, nvme class folder, controller node, namespace.
    sys.Block(sw + "/0000:02:08.0/0000:04:00.0/nvme/nvme0", "nvme0n1", "259:0");
    // A network port: downstream port, then the port's function.
    const std::string eth = sw + "/0000:02:0c.0/0000:05:00.0";
    sys.Attr(eth + "/net/eth1/uevent", "INTERFACE=eth1");
    sys.Link(eth + "/net/eth1/device", eth);
    sys.Link("/sys/class/net/eth1", eth + "/net/eth1");
    EXPECT_EQ(c.card, ORBAM2AdapterCardModelIDGet(c.device)) << c.device;
}
INSTANTIATE_TEST_SUITE_P(Kinds, CardWalk, ::testing::Values(
    WalkCase{"nvc1", "0x111d", "0x806e", nullptr, 0u << 7, M2_CARD_V5P43},
    WalkCase{"/dev/nvc1p2", "0x111d", "0x806e", nullptr, 1u << 7, M2_CARD_V5P46},
    WalkCase{"/dev/nvme0n1p1", "0x111d", "0x806e", nullptr, 1u << 7, M2_CARD_V5P46},
    WalkCase{"nvc1", "0x1b21", "0x2824", "0x2002", 0, M2_CARD_G60V52_L1},
    WalkCase{"eth1", "0x1b21", "0x2824", "0x2002", 0, M2_CARD_G60V52_L1},
    WalkCase{"eth1", "0x111d", "0x806e", nullptr, 0, M2_CARD_ON_BOARD},      // only card 2 carries a port
    WalkCase{"nvme0n1", "0x1b21", "0x2824", "0x3001", 0, M2_CARD_V5P52},
    WalkCase{"nvc1", "0x1b21", "0x2824", "0x3001", 0, M2_CARD_ON_BOARD},     // card 3 has no M.2 SATA slot
    WalkCase{"nvme0n1", "0x8086", "0x806e", nullptr, 0, M2_CARD_ON_BOARD},
    WalkCase{"nvme9n1", "0x111d", "0x806e", nullptr, 0, M2_CARD_ON_BOARD}));  // no node: nothing matches

TEST(CardWalk, APathShorterThanTheCutMatchesNoCard)
{
    SysTree sys;
    sys.Pci("/sys/devices/pci0000:00", "0x111d", "0x806e");
    sys.Block("/sys/devices/pci0000:00", "nvc1");  // /devices/pci0000:00/block/nvc1: 4 components
    EXPECT_EQ(M2_CARD_ON_BOARD, ORBAM2AdapterCardModelIDGet("nvc1"));
}

}  // namespace
