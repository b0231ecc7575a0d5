// Adapter cards: the PCI identity of a card's switch, the configuration-word test, and the names.
#include "hardware/external/adapter_card.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/updater/test_files.h"

namespace {

using updater_test::TempDir;
using updater_test::WriteFile;

// A PCI function folder: ids and a 4096-byte configuration space with the word at 0x420.
std::string PciFunction(const TempDir &dir, const char *name, const char *vendor, const char *device,
                        const char *subVendor, const char *subDevice, uint32_t word420)
{
    std::string path = dir / name;
    WriteFile(path + "/vendor", std::string(vendor) + "\n");
    WriteFile(path + "/device", std::string(device) + "\n");
    if (nullptr != subVendor) {
        WriteFile(path + "/subsystem_vendor", std::string(subVendor) + "\n");
        WriteFile(path + "/subsystem_device", std::string(subDevice) + "\n");
    }
    std::string config(4096, '\0');
    for (int i = 0; i < 4; ++i) {
        config[0x420 + i] = static_cast<char>((word420 >> (8 * i)) & 0xFF);
    }
    WriteFile(path + "/config", config);
    return path;
}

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
    TempDir dir;
    std::string pci = PciFunction(dir, "0000:02:00.0", c.vendor, c.device, c.subVendor, c.subDevice, c.word420);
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
    TempDir dir;
    WriteFile(dir / "f/vendor", "0x111d\n");
    WriteFile(dir / "f/device", "0x806e\n");
    EXPECT_EQ(0, ORBAM2AdapterCardPciDevMatch((dir / "f").c_str(), ORBAM2AdapterCardSpecGet(M2_CARD_V5P43)));
    WriteFile(dir / "f/config", std::string(0x421, '\0'));  // too short for the word
    EXPECT_EQ(0, ORBAM2AdapterCardPciDevMatch((dir / "f").c_str(), ORBAM2AdapterCardSpecGet(M2_CARD_V5P43)));
    EXPECT_EQ(M2_CARD_UNKNOWN, ORBAM2AdapterCardModelIDGetByPciPath(nullptr));
}

TEST(SysfsValue, MatchesTheFirstWordsBeginning)
{
    TempDir dir;
    WriteFile(dir / "v", "0x111d extra\n");
    EXPECT_EQ(1, ORBAM2AdapterCardSysfsValueMatch((dir / "v").c_str(), "0x111d"));
    EXPECT_EQ(1, ORBAM2AdapterCardSysfsValueMatch((dir / "v").c_str(), "0x11"));
    EXPECT_EQ(0, ORBAM2AdapterCardSysfsValueMatch((dir / "v").c_str(), "0x111d extra"));
    EXPECT_EQ(0, ORBAM2AdapterCardSysfsValueMatch((dir / "none").c_str(), "0x111d"));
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

}  // namespace
