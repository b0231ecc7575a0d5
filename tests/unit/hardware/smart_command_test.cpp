// The four disk command interfaces on the scripted disk: what each sends for a command, what comes
// back, and which failures of the disk or its transport they take for failures.
#include "hardware/smart/smart_command.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "dev/sg_dev.h"
#include "tests/fakes/fake_json.h"
#include "tests/fakes/fake_scsi_dev.h"
#include "tests/fakes/fake_scsi_disk.h"

namespace {

using fake_scsi_disk::Disk;
using fake_scsi_disk::Failure;

// Lets a table row name its interface as plain data. InterfaceOf turns the value into the function
// to call, and NameOf into the text shown when a failure row does not hold.
enum class Via { Ata, Sat, Sas, Marvell };

SMART_COMMAND_INTERFACE InterfaceOf(Via via)
{
    // There is no default case, so a compiler that warns about switches can point at an enumerator
    // without a case. Such a value would fall through to the null pointer below, and the tests
    // call the result at once, so a new interface needs its case here first.
    switch (via) {
    case Via::Ata: return ata_command_interface;
    case Via::Sat: return sat_command_interface;
    case Via::Sas: return sas_command_interface;
    case Via::Marvell: return marvell_command_interface;
    }
    return nullptr;
}

const char *NameOf(Via via)
{
    switch (via) {
    case Via::Ata: return "ata";
    case Via::Sat: return "sat";
    case Via::Sas: return "sas";
    case Via::Marvell: return "marvell";
    }
    return "?";
}

// The commands the disk received after the open, as "<call> <block>": the command block for SG_IO,
// the four register bytes of HDIO_DRIVE_CMD, and the four register bytes that follow the six
// command bytes of the Marvell block.
std::vector<std::string> Sent()
{
    std::vector<std::string> sent;
    for (const fake_scsi::Command &c : fake_scsi::Commands()) {
        // SgDev opens and closes the device around each test's calls, so these two entries say
        // nothing about the interface and are left out of the expected lists.
        if ("open" == c.call || "close" == c.call) {
            continue;
        }
        // For SG_IO and HDIO_DRIVE_CMD the recorded block is used as it stands. The kernel's
        // identify copy and the probes are expected with an empty one.
        std::vector<uint8_t> block = c.cdb;
        // The Marvell registers travel in the data sent to the device, not in a command block. The
        // probe sends no such data, so it keeps the block from above and is expected as
        // "send_command " with nothing after the blank.
        if ("send_command" == c.call && !c.dataOut.empty()) {
            // Only the first four bytes are compared, so a send_command with data must carry at
            // least four. Idle with a count of 5 gives e3 00 00 05.
            block.assign(c.dataOut.begin(), c.dataOut.begin() + 4);
        }
        // The blank is added even before an empty block, which is why the tables expect "drive_cmd
        // " and "get_identity " with a blank at the end.
        sent.push_back(c.call + " " + fake_json::Hex(block));
    }
    return sent;
}

// The scripted disks and the list of received commands are reached through free functions and so
// are shared by all tests in the process. Resetting on both sides of a test keeps one test's disk,
// failures and commands out of the next. Sata() and Sas() both add /dev/sda, so a test calls one
// of them, before it opens the device.
class SmartInterface : public ::testing::Test {
protected:
    void SetUp() override { fake_scsi_disk::Reset(); }
    void TearDown() override { fake_scsi_disk::Reset(); }

    // Returns the fake's own disk by reference, so a test can still script failures on it after
    // this call.
    Disk &Sata(bool packet = false)
    {
        Disk &d = fake_scsi_disk::Add("/dev/sda", false);
        d.packet = packet;
        // A value other than zero, because the command table presets data[0] to 0 by default: a
        // power mode call that wrote nothing would otherwise pass as a correct answer.
        d.powerMode = 0x80;
        return d;
    }
    Disk &Sas()
    {
        Disk &d = fake_scsi_disk::Add("/dev/sda", true);
        d.firmware = "A3C0";
        return d;
    }
};

// One call of one interface: the disk to set up, the command, and the result, traffic and data
// byte to expect.
struct CommandCase {
    // Becomes part of the test's name, so it must be unique within the table and hold letters and
    // digits only.
    const char *name;
    Via via;
    // Chosen apart from the interface, so that a row can point an interface at the wrong kind of
    // disk: the ata probe of a SAS disk is sent and fails.
    bool sas;
    // Counts only when sas is false, since Sas() takes no such setting.
    bool packet;
    int command;
    int result;
    std::vector<std::string> sent;  // every command the disk received
    int at;                         // a data byte to check, -1: none
    int value;
    // Some commands read their argument from here: 5 is the Marvell idle count, and 1 ends up in
    // the fifth byte of the START STOP block. The unit ready row presets 0x77 to show that the
    // call overwrites it with 0.
    unsigned char data0 = 0;        // data[0] before the call
};

// GoogleTest finds this by argument lookup and prints the row's name in its messages. Without it,
// a row would be shown as raw bytes.
void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

// The fixture already derives from ::testing::Test, so only the parameter part is added.
// TestWithParam would bring in a second Test base.
class InterfaceCommands : public SmartInterface, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(InterfaceCommands, SendTheirCommandBlockAndCopyTheAnswer)
{
    const CommandCase &c = GetParam();
    if (c.sas) {
        Sas();
    } else {
        Sata(c.packet);
    }
    SgDev dev("/dev/sda");
    ASSERT_TRUE(dev);
    unsigned char data[SMART_SECTOR_SIZE];
    // The fill makes untouched bytes visible. The AtaEnable row expects data[1] to be 0xEE still,
    // which shows that a command without data leaves the buffer alone past its first byte.
    memset(data, 0xEE, sizeof data);
    // Must follow the fill, which would overwrite it.
    data[0] = c.data0;
    // Clears the error left by earlier calls, so that the check at the end can only see one set by
    // this call.
    OLIBCErrSet(0, "", 0);
    EXPECT_EQ(c.result, InterfaceOf(c.via)(dev.fd(), c.command, data));
    // Compares the whole list, so order and number count as well. An empty list in a row means
    // that the interface turned the command down, or answered it, without asking the disk.
    EXPECT_EQ(c.sent, Sent());
    if (0 <= c.at) {
        EXPECT_EQ(c.value, data[c.at]);
    }
    // The error code is checked only where the disk was really asked. Commands that the ata
    // interface does not know, such as idle and inquiry, fail before anything is sent, and their
    // error is left open here.
    if (Via::Ata == c.via && 0 > c.result && !c.sent.empty()) {
        EXPECT_EQ(OLIBC_ERR_ATA_COMMAND, OLIBCErrGet());
    }
}

// In the ATA PASS-THROUGH rows the feature is byte 4, the count byte 6, the LBA bytes 8, 10 and 12
// and the command byte 14: thresholds carry d1, 01, then 01 4f c2, then b0. In the ata rows a
// packet device swaps the two identify commands: plain identify sends a1 and succeeds, packet
// identify sends ec and fails. Byte 510 is checked for identify because it lies near the end of
// the sector, so an answer copied only in part would show.
INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceCommands,
    ::testing::Values(
        // HDIO_DRIVE_CMD: command, sector number, feature, count; identify asks the kernel's copy first.
        CommandCase{"AtaIdentify", Via::Ata, false, false, SMART_CMD_IDENTIFY, 0,
                    {"get_identity ", "drive_cmd ec000001"}, 510, 0xA5},
        CommandCase{"AtaIdentifyOfAPacketDevice", Via::Ata, false, true, SMART_CMD_IDENTIFY, 0,
                    {"get_identity ", "drive_cmd a1000001"}, 510, 0xA5},
        CommandCase{"AtaPacketIdentifyOfAPacketDevice", Via::Ata, false, true, SMART_CMD_PIDENTIFY, -1,
                    {"get_identity ", "drive_cmd ec000001"}, -1, 0},
        CommandCase{"AtaPacketIdentifyOfADisk", Via::Ata, false, false, SMART_CMD_PIDENTIFY, -1,
                    {"get_identity ", "drive_cmd a1000001"}, -1, 0},
        CommandCase{"AtaValues", Via::Ata, false, false, SMART_CMD_READ_VALUES, 0, {"drive_cmd b000d001"}, 0, 0x10},
        CommandCase{"AtaThresholds", Via::Ata, false, false, SMART_CMD_READ_THRESHOLDS, 0, {"drive_cmd b001d101"}, 0,
                    0x10},
        CommandCase{"AtaSelfTestLog", Via::Ata, false, false, SMART_CMD_READ_SELFTEST_LOG, 0, {"drive_cmd b006d501"},
                    0, 0},
        CommandCase{"AtaLogDirectory", Via::Ata, false, false, SMART_CMD_READ_LOG_DIRECTORY, 0, {"drive_cmd b000d501"},
                    1, 0},
        CommandCase{"AtaEnable", Via::Ata, false, false, SMART_CMD_ENABLE, 0, {"drive_cmd b001d800"}, 1, 0xEE},
        CommandCase{"AtaPowerMode", Via::Ata, false, false, SMART_CMD_CHECK_POWER_MODE, 0, {"drive_cmd e5000000"}, 0,
                    0x80},
        CommandCase{"AtaStandby", Via::Ata, false, false, SMART_CMD_STANDBY, 0, {"drive_cmd e0000000"}, -1, 0},
        CommandCase{"AtaProbe", Via::Ata, false, false, SMART_CMD_PROBE, 0, {"drive_cmd "}, -1, 0},
        CommandCase{"AtaProbeOfASasDisk", Via::Ata, true, false, SMART_CMD_PROBE, -1, {"drive_cmd "}, -1, 0},
        CommandCase{"AtaIdleIsMarvellOnly", Via::Ata, false, false, SMART_CMD_IDLE, -1, {}, -1, 0},
        CommandCase{"AtaInquiry", Via::Ata, false, false, SMART_CMD_INQUIRY, -1, {}, -1, 0},
        // ATA PASS-THROUGH(16): protocol, flags, feature, count, LBA low/mid/high, command.
        CommandCase{"SatIdentify", Via::Sat, false, false, SMART_CMD_IDENTIFY, 0,
                    {"sg_io 85080e0000000100000000000000ec00"}, 510, 0xA5},
        CommandCase{"SatValues", Via::Sat, false, false, SMART_CMD_READ_VALUES, 0,
                    {"sg_io 85080e00d000010000004f00c200b000"}, 0, 0x10},
        CommandCase{"SatThresholds", Via::Sat, false, false, SMART_CMD_READ_THRESHOLDS, 0,
                    {"sg_io 85080e00d100010001004f00c200b000"}, 0, 0x10},
        CommandCase{"SatEnable", Via::Sat, false, false, SMART_CMD_ENABLE, 0,
                    {"sg_io 85060c00d800000001004f00c200b000"}, 0, 0x00},
        CommandCase{"SatPowerModeFromTheReturnedRegisters", Via::Sat, false, false, SMART_CMD_CHECK_POWER_MODE, 0,
                    {"sg_io 85062c0000000000000000000000e500"}, 0, 0x80},
        CommandCase{"SatPacketIdentifyOfADisk", Via::Sat, false, false, SMART_CMD_PIDENTIFY, -1,
                    {"sg_io 85080e0000000100000000000000a100"}, -1, 0},
        CommandCase{"SatProbeSendsNothing", Via::Sat, false, false, SMART_CMD_PROBE, 0, {}, -1, 0},
        CommandCase{"SatIdle", Via::Sat, false, false, SMART_CMD_IDLE, -1, {}, -1, 0},
        // The Marvell block: its registers follow six command bytes; the data comes back from byte 6.
        CommandCase{"MarvellIdentify", Via::Marvell, false, false, SMART_CMD_IDENTIFY, 0, {"send_command ec000001"},
                    510, 0xA5},
        CommandCase{"MarvellValues", Via::Marvell, false, false, SMART_CMD_READ_VALUES, 0, {"send_command b000d001"},
                    0, 0x10},
        CommandCase{"MarvellPowerMode", Via::Marvell, false, false, SMART_CMD_CHECK_POWER_MODE, 0,
                    {"send_command e5000000"}, 0, 0x80},
        CommandCase{"MarvellIdleCountFromData", Via::Marvell, false, false, SMART_CMD_IDLE, 0,
                    {"send_command e3000005"}, -1, 0, 5},
        CommandCase{"MarvellProbe", Via::Marvell, false, false, SMART_CMD_PROBE, 0, {"send_command "}, -1, 0},
        CommandCase{"MarvellLogDirectory", Via::Marvell, false, false, SMART_CMD_READ_LOG_DIRECTORY, -1, {}, -1, 0},
        // SCSI commands, ten command bytes each.
        CommandCase{"SasInquiry", Via::Sas, true, false, SMART_CMD_INQUIRY, 0, {"sg_io 12000000240000000000"}, 32, 'A'},
        CommandCase{"SasSerialPage", Via::Sas, true, false, SMART_CMD_INQUIRY_SERIAL, 0,
                    {"sg_io 12018000fc0000000000"}, 1, 0x80},
        CommandCase{"SasTemperaturePage", Via::Sas, true, false, SMART_CMD_LOG_TEMPERATURE, 0,
                    {"sg_io 4d004d00000000001000"}, 9, 40},
        CommandCase{"SasSelfTestPage", Via::Sas, true, false, SMART_CMD_LOG_SELFTEST, 0,
                    {"sg_io 4d005000000000019400"}, 0, 0x10},
        CommandCase{"SasWriteErrorPage", Via::Sas, true, false, SMART_CMD_LOG_WRITE_ERRORS, 0,
                    {"sg_io 4d004200000000003800"}, 0, 0x02},
        CommandCase{"SasModeSenseIec", Via::Sas, true, false, SMART_CMD_MODE_SENSE_IEC, 0,
                    {"sg_io 1a001c00400000000000"}, 4, 0x1C},
        CommandCase{"SasModeSenseChangeable", Via::Sas, true, false, SMART_CMD_MODE_SENSE_IEC_CHANGEABLE, 0,
                    {"sg_io 1a005c00400000000000"}, 4, 0x1C},
        CommandCase{"SasStartUnit", Via::Sas, true, false, SMART_CMD_START_STOP, 0, {"sg_io 1b010000010000000000"}, -1,
                    0, 1},
        CommandCase{"SasUnitReady", Via::Sas, true, false, SMART_CMD_TEST_UNIT_READY, 0,
                    {"sg_io 00000000000000000000"}, 0, 0, 0x77},
        CommandCase{"SasValues", Via::Sas, true, false, SMART_CMD_READ_VALUES, -1, {}, -1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SmartInterface, SasCommandsMoveTheirDirectionAndTimeOut)
{
    Sas();
    SgDev dev("/dev/sda");
    unsigned char data[SMART_SECTOR_SIZE] = {};
    ASSERT_EQ(0, sas_command_interface(dev.fd(), SMART_CMD_MODE_SELECT, data));
    // A command that moves no data accepts a null buffer.
    ASSERT_EQ(0, sas_command_interface(dev.fd(), SMART_CMD_SYNC_CACHE, nullptr));
    // The sat probe succeeds even with a bad descriptor, because it sends nothing. The count below
    // would be 4 if it did.
    ASSERT_EQ(0, sat_command_interface(-1, SMART_CMD_PROBE, nullptr));
    const std::vector<fake_scsi::Command> &sent = fake_scsi::Commands();
    // The open is entry 0, so the two SAS commands are entries 1 and 2. SgDev is still in scope,
    // so no close has been recorded yet.
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(fake_scsi::DIR_TO_DEV, sent[1].direction);
    EXPECT_EQ(24, sent[1].length);
    EXPECT_EQ(30000u, sent[1].timeoutMs);
    EXPECT_EQ(fake_scsi::DIR_NONE, sent[2].direction);
    // A number outside the command set is refused.
    EXPECT_EQ(-1, sas_command_interface(dev.fd(), 99, data));
}

TEST_F(SmartInterface, SatCommandsTakeTwentySeconds)
{
    Sata();
    SgDev dev("/dev/sda");
    unsigned char data[SMART_SECTOR_SIZE] = {};
    ASSERT_EQ(0, sat_command_interface(dev.fd(), SMART_CMD_IDENTIFY, data));
    // The last entry is the identify itself, because the device is closed only when dev goes out
    // of scope.
    EXPECT_EQ(20000u, fake_scsi::Commands().back().timeoutMs);
    EXPECT_EQ(512, fake_scsi::Commands().back().length);
}

// What a failure of the disk or of its transport does to each interface.
struct FailureCase {
    const char *name;
    Via via;
    bool sas;
    int command;
    // Rows set only the parts that go wrong and name no command, so the failure meets whatever the
    // row sends.
    Failure failure;
    int result;
    // Unlike the field of the same name in CommandCase, this is an expected result and not an
    // input.
    int data0 = -1;  // data[0] afterwards, -1: not checked
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class InterfaceFailures : public SmartInterface, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InterfaceFailures, AreFailuresUnlessTheyCarryTheAnswer)
{
    const FailureCase &c = GetParam();
    // Both helpers return references, so this binds to the fake's disk itself. A copy would take
    // the failure below and leave the disk that answers unchanged.
    Disk &disk = c.sas ? Sas() : Sata();
    disk.failures = {c.failure};
    SgDev dev("/dev/sda");
    unsigned char data[SMART_SECTOR_SIZE];
    // The expected values 0 and 2 differ from the fill, so a call that reports success without
    // writing its answer does not pass.
    memset(data, 0xEE, sizeof data);
    EXPECT_EQ(c.result, InterfaceOf(c.via)(dev.fd(), c.command, data)) << NameOf(c.via);
    if (0 <= c.data0) {
        EXPECT_EQ(c.data0, data[0]);
    }
}

// In the ATA status byte 0x80 is busy, 0x20 device fault and 0x08 data request: 0xD0 has the
// first, 0x70 the second, 0x58 the third and 0x50 none of them, so only 0x50 lets CHECK POWER MODE
// succeed. An invalid argument still proves to the Marvell probe that the device knows the call,
// while ENOTTY does not. For TEST UNIT READY sense data is the answer, given as 2 in data[0], but
// a broken link is a failure.
INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceFailures,
    ::testing::Values(
        FailureCase{"AtaErrno", Via::Ata, false, SMART_CMD_READ_VALUES, {.errnum = EIO}, -1},
        FailureCase{"AtaAborted", Via::Ata, false, SMART_CMD_READ_VALUES, {.sense = "fixed"}, -1},
        FailureCase{"MarvellErrno", Via::Marvell, false, SMART_CMD_IDENTIFY, {.errnum = EIO}, -1},
        FailureCase{"MarvellInvalid", Via::Marvell, false, SMART_CMD_IDENTIFY, {.errnum = EINVAL}, -1},
        FailureCase{"MarvellProbeInvalidIsThere", Via::Marvell, false, SMART_CMD_PROBE, {.errnum = EINVAL}, 0},
        FailureCase{"MarvellProbeNotThere", Via::Marvell, false, SMART_CMD_PROBE, {.errnum = ENOTTY}, -1},
        FailureCase{"SatErrno", Via::Sat, false, SMART_CMD_IDENTIFY, {.errnum = EIO}, -1},
        FailureCase{"SatFixedSense", Via::Sat, false, SMART_CMD_IDENTIFY, {.sense = "fixed"}, -1},
        FailureCase{"SatRegistersWithErr", Via::Sat, false, SMART_CMD_CHECK_POWER_MODE, {.sense = "descriptor"}, -1},
        // Returned registers stand for the answer only to CHECK POWER MODE, which asks for them, and
        // only from a disk that is neither busy, nor faulted, nor still waiting to move data.
        FailureCase{"SatIdentifyAbortedBusy", Via::Sat, false, SMART_CMD_IDENTIFY,
                    {.sense = "descriptor", .ataStatus = 0xD0}, -1},
        FailureCase{"SatValuesHardwareErrorBusy", Via::Sat, false, SMART_CMD_READ_VALUES,
                    {.sense = "descriptor", .senseKey = 0x04, .ataStatus = 0xD0}, -1},
        FailureCase{"SatThresholdsDeviceFault", Via::Sat, false, SMART_CMD_READ_THRESHOLDS,
                    {.sense = "descriptor", .ataStatus = 0x70}, -1},
        FailureCase{"SatIdentifyWithCleanRegisters", Via::Sat, false, SMART_CMD_IDENTIFY,
                    {.sense = "descriptor", .senseKey = 0x01, .ataStatus = 0x50}, -1},
        FailureCase{"SatPowerModeBusy", Via::Sat, false, SMART_CMD_CHECK_POWER_MODE,
                    {.sense = "descriptor", .ataStatus = 0xD0}, -1},
        FailureCase{"SatPowerModeDataRequest", Via::Sat, false, SMART_CMD_CHECK_POWER_MODE,
                    {.sense = "descriptor", .senseKey = 0x01, .ataStatus = 0x58}, -1},
        FailureCase{"SatPowerModeDeviceFault", Via::Sat, false, SMART_CMD_CHECK_POWER_MODE,
                    {.sense = "descriptor", .senseKey = 0x01, .ataStatus = 0x70}, -1},
        FailureCase{"SatPowerModeCleanRegisters", Via::Sat, false, SMART_CMD_CHECK_POWER_MODE,
                    {.sense = "descriptor", .senseKey = 0x01, .ataStatus = 0x50}, 0, 0},
        FailureCase{"SatHostStatus", Via::Sat, false, SMART_CMD_READ_VALUES, {.host = 0x07}, -1},
        FailureCase{"SatDriverStatus", Via::Sat, false, SMART_CMD_READ_VALUES, {.driver = 0x04}, -1},
        FailureCase{"SasErrno", Via::Sas, true, SMART_CMD_INQUIRY, {.errnum = EIO}, -1},
        FailureCase{"SasFixedSense", Via::Sas, true, SMART_CMD_LOG_TEMPERATURE, {.sense = "fixed"}, -1},
        FailureCase{"SasDescriptorSense", Via::Sas, true, SMART_CMD_INQUIRY_SERIAL, {.sense = "descriptor"}, -1},
        FailureCase{"SasHostStatus", Via::Sas, true, SMART_CMD_INQUIRY, {.host = 0x01}, -1},
        FailureCase{"SasDriverStatus", Via::Sas, true, SMART_CMD_MODE_SENSE_IEC, {.driver = 0x06}, -1},
        FailureCase{"SasUnitNotReadyIsAnAnswer", Via::Sas, true, SMART_CMD_TEST_UNIT_READY, {.sense = "fixed"}, 0, 2},
        FailureCase{"SasUnitReadyOverABrokenLink", Via::Sas, true, SMART_CMD_TEST_UNIT_READY, {.host = 0x01}, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SmartInterface, ASasAnswerCutShortIsNotReadBeyondWhatArrived)
{
    Disk &disk = Sas();
    // Four header bytes and three of serial make seven, while byte 3 claims 200 more.
    disk.vpd80 = {0, 0x80, 0, 200, 'S', 'N', '1'};  // a length far beyond the page
    SgDev dev("/dev/sda");
    unsigned char data[SMART_SECTOR_SIZE];
    memset(data, 0xEE, sizeof data);
    // Starts at a value that no call should report, so that a count left unset would show.
    int received = -1;
    ASSERT_EQ(0, SmartSasCommand(dev.fd(), SMART_CMD_INQUIRY_SERIAL, data, &received));
    EXPECT_EQ(7, received);
    // This byte held 0xEE before the call, so 0 means that the rest was cleared and not merely
    // left alone.
    EXPECT_EQ(0, data[7]) << "the bytes that did not arrive read as zeros";
    // A command without data must set the count to 0 and not leave the 7 of the call before.
    ASSERT_EQ(0, SmartSasCommand(dev.fd(), SMART_CMD_TEST_UNIT_READY, data, &received));
    EXPECT_EQ(0, received);
}

}  // namespace
