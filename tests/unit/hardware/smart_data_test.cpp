// What the SMART readers make of a disk's answers: identify strings and serial numbers, the values
// and thresholds sectors, the attributes, the SAS temperature page and the SCT tool dumps.
#include "hardware/smart/smart_data.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <vector>

#include "hardware/smart/sct.h"
#include "hardware/smart/smart_command.h"
#include "tests/fakes/fake_scsi_dev.h"
#include "tests/fakes/fake_scsi_disk.h"
#include "tests/unit/support/child_run.h"
#include "tests/unit/support/files.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/sys_tree.h"

namespace {

using fake_scsi_disk::Disk;

// ---- identify strings

// A text as the disk sends it: the two bytes of each word swapped.
std::string Swapped(std::string text)
{
    // Stops before a last odd byte, which stays in place, and does nothing for an empty text.
    // "ORBA" becomes "ROAB".
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        std::swap(text[i], text[i + 1]);
    }
    return text;
}

// The length is kept apart from the text because the formatter gets a bare pointer. A std::string
// can hold the zero byte that one row needs.
struct StringCase {
    std::string identify;
    int len;
    std::string text;
};

class AtaString : public ::testing::TestWithParam<StringCase> {};

TEST_P(AtaString, SwapsEachWordAndDropsOuterBlanks)
{
    const StringCase &c = GetParam();
    char dst[80];
    // With the buffer full of X, a missing end of string would show up as extra letters in the
    // comparison.
    memset(dst, 'X', sizeof dst);
    SmartAtaStringFormat(dst, reinterpret_cast<const unsigned char *>(c.identify.data()), c.len);
    EXPECT_EQ(c.text, dst);
}

// "BAD", a zero byte and "CD" swap to "AB", then a zero byte first in the second word, so the text
// ends after two letters. That row gives its length of 6 because a plain literal would stop at the
// zero.
INSTANTIATE_TEST_SUITE_P(Texts, AtaString, ::testing::Values(
    StringCase{Swapped("ORBA HAT5300-4T "), 16, "ORBA HAT5300-4T"},
    StringCase{"          ", 10, ""},                        // all blanks
    StringCase{Swapped("  SNA1  "), 8, "SNA1"},              // blanks on both ends
    StringCase{std::string("BAD\0CD", 6), 6, "AB"},        // the text ends at a zero byte
    StringCase{std::string(80, 'A'), 80, std::string(64, 'A')}));  // at most 64 bytes

// ---- the scripted disk through its path

class SmartDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_scsi_disk::Reset();
        // SerialMask writes its vendor attribute under this same path, so the two must be changed
        // together.
        sys_.Block("/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "sda");
    }
    void TearDown() override { fake_scsi_disk::Reset(); }

    // Counts since the last reset, not since the last call, so a test that reads twice sees the
    // sum. The test for an empty block comes before the look at its first byte, as some recorded
    // calls carry no block.
    int Count(const std::string &call, int opcode) const
    {
        int n = 0;
        for (const fake_scsi::Command &c : fake_scsi::Commands()) {
            n += call == c.call && !c.cdb.empty() && opcode == c.cdb[0] ? 1 : 0;
        }
        return n;
    }

    testsupport::SysTree sys_;
};

TEST_F(SmartDisk, SerialLosesOuterBlanksAndGetsUnderscoresForInnerOnes)
{
    Disk &disk = fake_scsi_disk::Add("/dev/sda", false);
    disk.serial = "  ORB 0 12  ";
    disk.firmware = " 81.0 ";
    // Eight characters of firmware and twenty of serial, each with its end of string. These are
    // the smallest sizes accepted: the calls at the end of the test pass 8 and 20 and are refused.
    char firmware[9];
    char serial[21];
    ASSERT_EQ(0, SmartFirmAndSerialRead("/dev/sda", firmware, sizeof firmware, serial, sizeof serial));
    // The outer blanks go first, then each blank left becomes an underscore: "ORB 0 12" gives
    // "ORB_0_12".
    EXPECT_STREQ("ORB_0_12", serial);
    EXPECT_STREQ("81.0", firmware);
    EXPECT_EQ("close", fake_scsi::Commands().back().call) << "the device is closed";
    EXPECT_EQ(-1, SmartFirmAndSerialRead("/dev/sda", firmware, 8, serial, sizeof serial));
    EXPECT_EQ(-1, SmartFirmAndSerialRead("/dev/sda", firmware, sizeof firmware, serial, 20));
}

TEST_F(SmartDisk, IdentifyChecksumCountsOnlyWithTheSignature)
{
    Disk &disk = fake_scsi_disk::Add("/dev/sda", false);
    disk.checksumError = 1;
    char firmware[9];
    char serial[21];
    testsupport::LogCapture log;
    EXPECT_EQ(-1, SmartFirmAndSerialRead("/dev/sda", firmware, sizeof firmware, serial, sizeof serial));
    std::string lines = log.Take();
    EXPECT_NE(std::string::npos, lines.find("Read identify failed")) << lines;
    EXPECT_NE(std::string::npos, lines.find("AtaSmartFirmAndSerialRead fail")) << lines;

    // Has to be set before the sector is built from the disk's settings in the next step. Byte 511
    // is then changed by hand.
    disk.signature = false;
    disk.identify = fake_scsi_disk::IdentifySector(disk);
    disk.identify[511] = 0x5A;  // no signature: the sum is not tested
    ASSERT_EQ(0, SmartFirmAndSerialRead("/dev/sda", firmware, sizeof firmware, serial, sizeof serial));
    EXPECT_STREQ("ORBA0123456789", serial);
}

TEST_F(SmartDisk, APacketIdentifyStandsInForAFailedIdentify)
{
    Disk &disk = fake_scsi_disk::Add("/dev/sda", false);
    disk.packet = true;
    // If the kernel's copy were there, the ata interface would see a packet device and send a1 for
    // the plain identify. Without it ec goes out and fails, and the reader itself has to try the
    // packet identify, hence one of each below.
    disk.failures = {{.command = "identity", .errnum = ENOTTY}};  // no kernel copy: no swap
    char firmware[9];
    char serial[21];
    ASSERT_EQ(0, SmartFirmAndSerialRead("/dev/sda", firmware, sizeof firmware, serial, sizeof serial));
    EXPECT_EQ(1, Count("drive_cmd", 0xEC));
    EXPECT_EQ(1, Count("drive_cmd", 0xA1));
    // The assignment replaces the whole list, so the missing kernel copy is named again beside the
    // new failure.
    disk.failures = {{.command = "pidentify"}, {.command = "identity", .errnum = ENOTTY}};
    EXPECT_EQ(-1, SmartFirmAndSerialRead("/dev/sda", firmware, sizeof firmware, serial, sizeof serial));
}

TEST_F(SmartDisk, ValuesReadThatFailsOnceIsReadAgain)
{
    Disk &disk = fake_scsi_disk::Add("/dev/sda", false);
    disk.failures = {{.command = "read_values", .times = 1, .errnum = EIO}};
    unsigned char values[SMART_SECTOR_SIZE] = {};
    unsigned char thresholds[SMART_SECTOR_SIZE] = {};
    ASSERT_EQ(0, SmartDataRead("/dev/sda", values, thresholds));
    // Values and thresholds share the command byte 0xB0 and differ only in the feature, so the
    // count is 3 and the one threshold read is taken off.
    EXPECT_EQ(2, Count("drive_cmd", 0xB0) - 1) << "two value reads and one threshold read";
    EXPECT_EQ(36, SmartTemperatureAttrGet(values));

    // Two failures use up both tries, so the read is given up after the second.
    disk.failures = {{.command = "read_values", .times = 2, .errnum = EIO}};
    testsupport::LogCapture log;
    EXPECT_EQ(-1, SmartDataRead("/dev/sda", values, nullptr));
    EXPECT_NE(std::string::npos, log.Take().find("read value /dev/sda fail"));

    // The scripted read failures are spent by now, so only the bad sum can fail the next call.
    // With a null thresholds buffer the same disk succeeds, because that sector is then not
    // needed.
    disk.thresholdsChecksumError = 3;
    EXPECT_EQ(-1, SmartDataRead("/dev/sda", values, thresholds)) << "a thresholds sector that does not sum to 0";
    EXPECT_EQ(0, SmartDataRead("/dev/sda", values, nullptr));
    EXPECT_EQ(-1, SmartDataRead("/dev/sdz", values, nullptr)) << "no such device";
    EXPECT_EQ(-1, SmartDataRead(nullptr, values, nullptr));
}

// The serial's mask rule reads the attribute cache under /run: the call runs in a child with a
// mount namespace of its own and an empty /run.
struct MaskCase {
    const char *name;
    // With 0 the mask rule applies, with 1 the serial is returned as the disk gave it.
    int flag;
    const char *serial;
    const char *rotational;
    const char *vendor;
    const char *mask;
    const char *expected;
};

void PrintTo(const MaskCase &c, std::ostream *os) { *os << c.name; }

class SerialMask : public SmartDisk, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(SerialMask, ShowsOneForZeroInTheFourthPlaceOfAMaskedBrandedHardDisk)
{
    const MaskCase &c = GetParam();
    Disk &disk = fake_scsi_disk::Add("/dev/sda", false);
    disk.serial = c.serial;
    sys_.Attr("/sys/block/sda/queue/rotational", c.rotational);
    sys_.Attr("/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/vendor", c.vendor);
    // The child returns its result as text, which arrives in run.out. A separate process keeps the
    // new mount namespace away from the other tests.
    auto run = testsupport::RunInChild([&]() -> std::string {
        // The order matters: first a namespace of its own, then every mount made private, then the
        // empty /run. Without the middle step a shared root would pass the new mount on to the
        // rest of the system.
        if (0 != unshare(CLONE_NEWNS) || 0 != mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            0 != mount("none", "/run", "tmpfs", 0, nullptr)) {
            return "skip";
        }
        // Written only after the mount, so the file lands in the child's /run and not in the
        // machine's.
        testsupport::WriteFile("/run/orbastorage/disks/sda/mask_serial", c.mask);
        char firmware[9] = "";
        char serial[21] = "";
        if (0 != DoSmartFirmAndSerialRead("/dev/sda", firmware, sizeof firmware, serial, sizeof serial, c.flag)) {
            return "failed";
        }
        return serial;
    });
    // The skip has to be declared here, in the test's own process, since the child can hand back
    // nothing but text.
    if ("skip" == run.out) {
        GTEST_SKIP() << "needs a mount namespace of its own (root)";
    }
    EXPECT_EQ(c.expected, run.out);
}

// The rows after the first change one condition at a time and expect the zero to stay. The last
// one shows the order: "  ORB0 X" has an R in its fourth place until the trim, after which the
// zero is there and becomes 1.
INSTANTIATE_TEST_SUITE_P(Rule, SerialMask, ::testing::Values(
    MaskCase{"Masked", 0, "ORB0X12", "1", "Orbalith", "1\n", "ORB1X12"},
    MaskCase{"FlagOneKeepsIt", 1, "ORB0X12", "1", "Orbalith", "1\n", "ORB0X12"},
    MaskCase{"SsdKeepsIt", 0, "ORB0X12", "0", "Orbalith", "1\n", "ORB0X12"},
    MaskCase{"NotMasked", 0, "ORB0X12", "1", "Orbalith", "0\n", "ORB0X12"},
    MaskCase{"OtherMaker", 0, "ORB0X12", "1", "SEAGATE", "1\n", "ORB0X12"},
    MaskCase{"FourthPlaceIsNoZero", 0, "ORBAX12", "1", "Orbalith", "1\n", "ORBAX12"},
    MaskCase{"AfterTheTrim", 0, "  ORB0 X", "1", "Orbalith", "1\n", "ORB1_X"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- attributes

SMART_ATTRIBUTE_ENTRY Entry(int id, std::vector<uint8_t> raw)
{
    // Zeroed first, so raw bytes that the caller leaves out read as 0.
    SMART_ATTRIBUTE_ENTRY e{};
    e.id = static_cast<unsigned char>(id);
    // Nothing limits the copy, so raw must not be longer than the entry's raw field.
    std::copy(raw.begin(), raw.end(), e.raw);
    return e;
}

TEST(SmartAttributes, TemperaturesTakeTheFirstRawByteOthersAllSix)
{
    char text[SMART_RAW_TEXT_SIZE];
    // Only 0x24, which is 36, counts. The 0x12 and 0x3C further on must not get into the value.
    SMART_ATTRIBUTE_ENTRY temp = Entry(194, {0x24, 0x00, 0x12, 0x00, 0x3C, 0x00});
    EXPECT_EQ(36, SmartAttribRawValueParse(text, &temp));
    EXPECT_STREQ("36", text);
    // The lowest byte comes first, so these six bytes read as 0x060504030201.
    SMART_ATTRIBUTE_ENTRY hours = Entry(9, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    EXPECT_EQ(0x060504030201LL, SmartAttribRawValueParse(text, &hours));
    EXPECT_STREQ("6618611909121", text);
    SMART_ATTRIBUTE_ENTRY widest = Entry(5, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(281474976710655LL, SmartAttribRawValueParse(text, &widest));
    EXPECT_STREQ("281474976710655", text) << "the widest value fits the text";
    EXPECT_EQ(-1, SmartAttribRawValueParse(nullptr, &temp));

    Disk disk;
    disk.attributes = {{9, 1000}, {190, 0x1E}, {194, 0x2A}};
    std::vector<uint8_t> values = fake_scsi_disk::ValuesSector(disk);
    EXPECT_EQ(42, SmartTemperatureAttrGet(values.data()));
    EXPECT_EQ(30, SmartAirflowTemperatureAttrGet(values.data()));
    // Attribute 190 is still there, but it does not stand in for a missing 194.
    disk.attributes = {{9, 1000}, {190, 0x1E}};
    values = fake_scsi_disk::ValuesSector(disk);
    EXPECT_EQ(-1, SmartTemperatureAttrGet(values.data()));
    disk.attributes.clear();
    // Fills all thirty entries with another attribute, so the search has to go through to the last
    // one.
    disk.attributes.resize(30, {1, 0});
    disk.attributes[29] = {194, 50};  // the last of the thirty entries
    values = fake_scsi_disk::ValuesSector(disk);
    EXPECT_EQ(50, SmartTemperatureAttrGet(values.data()));
    EXPECT_EQ(0, SmartSectorChecksum(values.data()));
    // One changed bit moves the byte sum by one, so it can no longer be 0.
    values[100] ^= 1;
    EXPECT_NE(0, SmartSectorChecksum(values.data()));
    unsigned char word[2] = {0x12, 0x34};
    SmartByteSwap16(word);
    EXPECT_EQ(0x34, word[0]);
    // Holds on little-endian machines only.
    EXPECT_EQ(0, SmartIsBigEndian());
}

struct PageCase {
    std::vector<uint8_t> page;
    // Kept apart from the page, which the test pads to 512 bytes: the parser has to go by this
    // count and not by what lies in the buffer.
    int received;
    int celsius;
};

class SasTemperaturePage : public ::testing::TestWithParam<PageCase> {};

TEST_P(SasTemperaturePage, ByteNineWithinWhatArrived)
{
    const PageCase &c = GetParam();
    std::vector<uint8_t> page = c.page;
    page.resize(512, 0);
    EXPECT_EQ(c.celsius, SmartSasTemperaturePageParse(page.data(), c.received));
}

// Byte 3 gives the length after a header of four bytes: 12 ends the page at 16, so byte 9 is
// inside, while 4 ends it at 8. With nine bytes received the last one is byte 8. A reading of 0 is
// believed only on page 0x0D.
INSTANTIATE_TEST_SUITE_P(Pages, SasTemperaturePage, ::testing::Values(
    PageCase{{0x0D, 0, 0, 12, 0, 0, 3, 2, 0, 38, 0, 1, 3, 2, 0, 60}, 16, 38},
    PageCase{{0x0D, 0, 0, 12, 0, 0, 3, 2, 0, 0}, 16, 0},           // 0 degrees on the temperature page
    PageCase{{0x2F, 0, 0, 12, 0, 0, 3, 2, 0, 0}, 16, -1},          // 0 on another page
    PageCase{{0x2F, 0, 0, 12, 0, 0, 3, 2, 0, 45}, 16, 45},
    PageCase{{0x0D, 0, 0, 12, 0, 0, 3, 2, 0, 38}, 9, -1},          // byte 9 did not arrive
    PageCase{{0x0D, 0, 0, 4, 0, 0, 3, 2, 0, 38}, 16, -1}));        // the page ends before it

// ---- SCT dumps

int TemperatureOf(const std::string &dump)
{
    // The stream is opened for reading only, so casting the const away lets nothing write to the
    // dump.
    FILE *fp = fmemopen(const_cast<char *>(dump.data()), dump.size(), "r");
    int celsius = ORBADiskSctStatusDumpTemperature(fp);
    // The reader leaves the stream open, and closing it is up to the caller.
    fclose(fp);
    return celsius;
}

int SupportOf(const std::string &dump)
{
    FILE *fp = fmemopen(const_cast<char *>(dump.data()), dump.size(), "r");
    int supported = ORBADiskSctIdentifyDumpSupport(fp);
    fclose(fp);
    return supported;
}

// A line of sg_raw's dump: the offset, sixteen bytes, their text.
std::string RawLine(int offset, int ninth)
{
    // The value given as ninth stands at offset + 8, the place the status reader looks at. The
    // other bytes equal their own column, so a wrong column gives a different number.
    char line[128];
    snprintf(line, sizeof line, " %02x     00 01 02 03 04 05 06 07  %02x 09 0a 0b 0c 0d 0e 0f    ................\n",
             offset, ninth);
    return line;
}

struct DumpCase {
    const char *name;
    std::string dump;
    int celsius;
};

void PrintTo(const DumpCase &c, std::ostream *os) { *os << c.name; }

class SctStatusDump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(SctStatusDump, GivesTheByteAtTheOffsetOfTheFirstLinePastB8PlusEight)
{
    EXPECT_EQ(GetParam().celsius, TemperatureOf(GetParam().dump));
}

// The line at c0 is the first past b8, and its ninth byte 0x2a gives 42. Values up to 100 are
// accepted, 101 is not. "Data" begins with the hex digits "Da", which is past b8, yet must not
// pass for an offset. In LongLineTail the c0 text continues an overlong line, so the d0 line is
// the first to count and gives 0x2b.
INSTANTIATE_TEST_SUITE_P(Dumps, SctStatusDump, ::testing::Values(
    DumpCase{"FortyTwo", "Received 512 bytes of data:\n" + RawLine(0xa0, 1) + RawLine(0xb0, 2) + RawLine(0xc0, 0x2a) +
                             RawLine(0xd0, 3), 42},
    DumpCase{"Hundred", RawLine(0xc0, 100), 100},
    DumpCase{"HundredAndOne", RawLine(0xc0, 101), -1},
    DumpCase{"NoSuchLine", RawLine(0xa0, 1) + RawLine(0xb0, 2), -1},
    DumpCase{"Empty", "", -1},
    DumpCase{"ShortLine", " c0     00 01 02\n", -1},
    DumpCase{"WordThatLooksHex", "Data follows\n" + RawLine(0xc0, 33), 33},
    // The tail of a line too long for the reader is no line of its own.
    DumpCase{"LongLineTail", RawLine(0xa0, 1).substr(0, 60) + std::string(300, ' ') + RawLine(0xc0, 7) +
                                 RawLine(0xd0, 0x2b), 0x2b},
    DumpCase{"ByteTooWide", " c0     00 01 02 03 04 05 06 07  12a 09\n", -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SctIdentifyDump, WordTwoHundredSixBitZeroAfterTheResponseLine)
{
    const std::string head = "Response for IDENTIFY DEVICE ATA command:\n";
    // Offsets count words here, eight to a line, and the seventh is filled in: on line c8, which
    // is 200, that is word 206.
    auto line = [](int offset, int word206) {
        char text[128];
        snprintf(text, sizeof text, " %02x     0000 0000 0000 0000 0000 0000 %04x 0000   ................\n", offset,
                 word206);
        return std::string(text);
    };
    // The neighbouring lines carry the opposite bit, so reading the wrong line would give the
    // wrong answer. 0x3d has bit 0 set and 0x3c has not, while their other bits are the same.
    EXPECT_EQ(1, SupportOf(head + line(0xc0, 0) + line(0xc8, 0x003d) + line(0xd0, 0)));
    EXPECT_EQ(0, SupportOf(head + line(0xc0, 1) + line(0xc8, 0x003c)));
    EXPECT_EQ(0, SupportOf(line(0xc8, 0x003d))) << "no response line";
    // A dump without the c8 line, or with that line cut short, counts as no support and not as an
    // error.
    EXPECT_EQ(0, SupportOf(head + line(0xc0, 1)));
    EXPECT_EQ(0, SupportOf(head + " c8     0000 0000\n"));
}

}  // namespace
