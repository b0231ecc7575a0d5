// NVMe data parsing and slot placement: identify fields that are not terminated, the SMART
// temperature, device names, and the slot tables of cards and boards.
#include "hardware/nvme/nvme.h"

#include "hardware/external/adapter_card.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The whole block is 'Z', so a copy that ran past a field's length would bring in Z's from the
// bytes behind it instead of stopping by luck at a zero.
TEST(NVMeIdentify, FieldsAreCopiedNoFurtherThanTheirOwnBytes)
{
    unsigned char id[ORBA_NVME_IDENTIFY_SIZE];
    memset(id, 'Z', sizeof id);  // no terminator anywhere
    memcpy(id + ORBA_NVME_ID_SERIAL_OFFSET, "S3EVNX0K123456      ", 20);
    memcpy(id + ORBA_NVME_ID_MODEL_OFFSET, "Orbalith SNV3400-400G                   ", 40);
    memcpy(id + ORBA_NVME_ID_FIRMWARE_OFFSET, "SVO12345", 8);
    char serial[64];
    char model[64];
    char firm[64];
    ASSERT_EQ(0, ORBANVMeIdentifyFieldCopy(id, ORBA_NVME_ID_SERIAL_OFFSET, ORBA_NVME_ID_SERIAL_LEN, serial, sizeof serial));
    ASSERT_EQ(0, ORBANVMeIdentifyFieldCopy(id, ORBA_NVME_ID_MODEL_OFFSET, ORBA_NVME_ID_MODEL_LEN, model, sizeof model));
    ASSERT_EQ(0, ORBANVMeIdentifyFieldCopy(id, ORBA_NVME_ID_FIRMWARE_OFFSET, ORBA_NVME_ID_FIRMWARE_LEN, firm, sizeof firm));
    EXPECT_EQ(std::string("S3EVNX0K123456      "), serial) << "trailing blanks kept";
    EXPECT_EQ(std::string("Orbalith SNV3400-400G                   "), model);
    EXPECT_EQ(std::string("SVO12345"), firm);

    char small[5];
    // Five bytes hold four characters and the terminator, so "SVO12345" becomes "SVO1". The call
    // still returns 0: a destination that is too short is not an error here, while a field outside
    // the data is, as the 4090 + 8 = 4098 below shows.
    ASSERT_EQ(0, ORBANVMeIdentifyFieldCopy(id, ORBA_NVME_ID_FIRMWARE_OFFSET, ORBA_NVME_ID_FIRMWARE_LEN, small, sizeof small));
    EXPECT_STREQ("SVO1", small) << "cut to the caller's buffer";
    EXPECT_EQ(-1, ORBANVMeIdentifyFieldCopy(id, 4090, 8, small, sizeof small)) << "past the data";
}

// Offset and length come as ints: a length near INT_MAX would wrap a sum of the two to a negative
// number that passes any bound, and the copy would read on past the identify data.
TEST(NVMeIdentify, AFieldMustLieWhollyInTheData)
{
    std::vector<unsigned char> id(ORBA_NVME_IDENTIFY_SIZE, 'Z');  // exactly the data: no slack to read into
    char out[64];
    struct Case {
        int offset;
        int length;
        int rc;
    };
    // A field may end exactly at the end of the data, and an empty field may start there, but one
    // byte more is refused. SIZE - 6 plus INT_MAX - 10 is beyond INT_MAX, so it can only be
    // refused by a check that does not add the two as ints.
    for (const Case &c : {Case{ORBA_NVME_IDENTIFY_SIZE - 8, 8, 0}, Case{ORBA_NVME_IDENTIFY_SIZE, 0, 0},
                          Case{0, ORBA_NVME_IDENTIFY_SIZE, 0}, Case{ORBA_NVME_IDENTIFY_SIZE - 8, 9, -1},
                          Case{ORBA_NVME_IDENTIFY_SIZE + 1, 0, -1}, Case{0, ORBA_NVME_IDENTIFY_SIZE + 1, -1},
                          Case{ORBA_NVME_IDENTIFY_SIZE - 6, INT_MAX - 10, -1}, Case{INT_MAX, INT_MAX, -1},
                          Case{INT_MAX, 1, -1}, Case{1, INT_MAX, -1}, Case{-1, 8, -1}, Case{0, -1, -1},
                          Case{INT_MIN, 8, -1}}) {
        // With no zero left in out, the comparison below holds only if the call wrote its own
        // terminator, also for the empty field.
        memset(out, 'X', sizeof out);
        EXPECT_EQ(c.rc, ORBANVMeIdentifyFieldCopy(id.data(), c.offset, c.length, out, sizeof out))
            << c.offset << " + " << c.length;
        if (0 == c.rc) {
            // out has room for 63 characters and the terminator: a length of 8 gives eight Z's, 0
            // gives an empty string, and the whole data gives 63.
            EXPECT_EQ(std::string(std::min<size_t>(c.length, sizeof out - 1), 'Z'), out);
        }
    }
}

TEST(NVMeSmartLog, TemperatureIsKelvinBytes1And2)
{
    // The low byte comes first: 310 is 0x136, so byte 1 is 0x36 and byte 2 is 0x01. Taking off 273
    // gives 37 degrees Celsius.
    unsigned char log[ORBA_NVME_SMART_LOG_SIZE] = {};
    log[1] = 310 & 0xFF;
    log[2] = 310 >> 8;
    EXPECT_EQ(37, ORBANVMeSmartLogTemperature(log));
    // 0x0110 is 272, one below the 273 taken off, so the answer is -1.
    log[1] = 0x10;
    log[2] = 0x01;  // 272 K
    EXPECT_EQ(-1, ORBANVMeSmartLogTemperature(log));
}

TEST(NVMeNames, DropDevAndThePartitionPart)
{
    char name[32];
    ASSERT_EQ(0, ORBANVMeDevNameGet("/dev/nvme0n1p1", name, sizeof name));
    EXPECT_STREQ("nvme0n1", name);
    ASSERT_EQ(0, ORBANVMeDevNameGet("nvme2n1", name, sizeof name));
    EXPECT_STREQ("nvme2n1", name);
    // The path has 14 characters and needs 15 bytes with its terminator. The buffer must hold the
    // whole path, although the result "nvme0n1" would fit in 8.
    EXPECT_EQ(-1, ORBANVMeDevNameGet("/dev/nvme0n1p1", name, 14)) << "a buffer of the path's length is refused";
    EXPECT_EQ(0, ORBANVMeDevNameGet("/dev/nvme0n1p1", name, 15));

    // "/dev/nvme0n1" takes 13 of the 16 bytes, and a name that already has the prefix is not given
    // a second one. "/dev/nvme0n1p12345" would take 19 and is refused rather than shortened.
    char path[16];
    ASSERT_EQ(0, ORBANVMeDevPrefixAdd("nvme0n1", path, sizeof path));
    EXPECT_STREQ("/dev/nvme0n1", path);
    ASSERT_EQ(0, ORBANVMeDevPrefixAdd("/dev/nvme1n1", path, sizeof path));
    EXPECT_STREQ("/dev/nvme1n1", path);
    EXPECT_EQ(-1, ORBANVMeDevPrefixAdd("nvme0n1p12345", path, sizeof path)) << "a cut path names another device";
}

// The last address in the path is the device, and the one before it is the result, with its
// leading slash and without the trailing newline. A path with no address gives -1, one with a
// device but nothing above it gives -2.
TEST(NVMeSlots, TheRootPortIsTheAddressAboveTheDevice)
{
    char root[64];
    ASSERT_EQ(0, ORBANVMeRootPortGet("PHYSDEVPATH=/devices/pci0000:00/0000:00:13.1/0000:01:00.0\n", root, sizeof root));
    EXPECT_STREQ("/0000:00:13.1", root);
    EXPECT_EQ(-1, ORBANVMeRootPortGet("PHYSDEVPATH=nothing", root, sizeof root));
    EXPECT_EQ(-2, ORBANVMeRootPortGet("PHYSDEVPATH=/0000:01:00.0", root, sizeof root));
}

struct SlotCase {
    const char *model;  // board model, or NULL for a card
    int card;
    const char *rootPort;
    // With 0 the test expects a null row and returns early, so slotType is not looked at.
    int port;  // 0: no row
    int slotType;
};
class SlotRow : public ::testing::TestWithParam<SlotCase> {};
TEST_P(SlotRow, IsTheFirstRowWhoseAddressTheRootPortHolds)
{
    const SlotCase &c = GetParam();
    // The model or card picks the table first, and the root port is then looked up in it. The
    // table must exist even where no row is expected, so a missing table is not mistaken for a
    // missing row.
    const NVME_MODEL_SPEC *spec = nullptr != c.model ? ORBANVMeOnBoardSpecGet(c.model) : ORBANVMeCardSpecGet(c.card);
    ASSERT_NE(nullptr, spec);
    const NVME_SLOT_INFO *row = ORBANVMeSlotRowMatch(spec, c.rootPort);
    if (0 == c.port) {
        EXPECT_EQ(nullptr, row);
        return;
    }
    ASSERT_NE(nullptr, row) << c.rootPort;
    EXPECT_EQ(c.port, row->port);
    EXPECT_EQ(NVME_PORT_CACHE, row->portValue);
    EXPECT_EQ(c.slotType, row->slotType);
}
// Board names match in full: "NB372+" at 00:13.1 is an on-board slot, while "NB372" at the same
// address falls back to a PCI one.
INSTANTIATE_TEST_SUITE_P(Tables, SlotRow, ::testing::Values(
    SlotCase{"NB372+", 0, "/0000:00:13.1", 1, NVME_SLOT_ON_BOARD},
    SlotCase{"NB372+", 0, "/0000:00:13.2", 2, NVME_SLOT_ON_BOARD},
    SlotCase{"NB372+", 0, "/0000:00:14.1", 0, 0},
    SlotCase{"NB5394kb+", 0, "/0000:00:01.0", 2, NVME_SLOT_ON_BOARD},
    SlotCase{"NB372", 0, "/0000:00:13.1", 1, NVME_SLOT_PCI},     // not listed: the fallback row
    SlotCase{"QB5382kb", 0, "/0000:00:03.2", 1, NVME_SLOT_PCI},
    SlotCase{nullptr, M2_CARD_G60V52_L1, "/0000:03:08.0", 1, NVME_SLOT_PCI},
    SlotCase{nullptr, M2_CARD_G60V52_L1, "/0000:03:04.0", 2, NVME_SLOT_PCI},
    SlotCase{nullptr, M2_CARD_V5P43, "/0000:03:05.0", 2, NVME_SLOT_PCI},
    SlotCase{nullptr, M2_CARD_V5P52, "/0000:03:06.0", 0, 0}));

// Unlike a board, a card without a table has no fallback: the lookup gives null, which a caller
// must test before matching rows.
TEST(NVMeSlots, OnlyTheFourCardsHaveTables)
{
    EXPECT_EQ(nullptr, ORBANVMeCardSpecGet(M2_CARD_ON_BOARD));
    EXPECT_EQ(nullptr, ORBANVMeCardSpecGet(-1));
}

TEST(NVMeSupport, NeedsTheCapabilityAndTheName)
{
    // The test host's system info file has no supportnvme.
    EXPECT_EQ(0, ORBANVMeCheckSupportNVMeSSD("nvme0n1"));
    EXPECT_EQ(0, ORBANVMeCheckSupportNVMeSSD(nullptr));
}

}  // namespace
