// The SCSI generic handle and the scripted SCSI device behind it: what each call sends (the command
// block as sg3_utils builds it, direction, length, time-out, data out), the SES pages over both the
// sg3_utils calls and a raw SG_IO, the faults in the shape each call reports them, the handlers the
// disk code's commands will be answered by, and the fixture file and record of the probe and the
// test build.
#include "dev/sg_dev_testing.h"
#include "tests/fakes/fake_scsi_dev.h"
#include "tests/unit/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <json-c/json.h>
#include <string>
#include <vector>

namespace {

using fake_scsi::Command;
using fake_scsi::Device;
using fake_scsi::Fault;

// Starts each test with a scripted enclosure at /dev/sg3 and takes the fake away afterwards. The
// tests open real handles on that name, send commands, and then look at the recorded commands or
// at the enclosure's element state.
class FakeScsi : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_scsi::Reset();
        // Without this an open would need a matching device node on the machine that runs the
        // tests.
        fake_scsi::RequireNode(false);
        Device &d = fake_scsi::AddSes("/dev/sg3");
        // Two element types are scripted, the first with two elements and the second with one. The
        // status page puts an overall entry before each group, so it has 8 + 4 * 3 + 4 * 2 = 28
        // bytes, a size that several tests count on.
        d.ses.push_back({0x03, {{1, 0x01, 0x2C, 3}, {1, 0x02, 0x58, 4}}});
        d.ses.push_back({0x17, {{1, 0, 0, 0}}});
    }
    void TearDown() override { fake_scsi::Uninstall(); }

    // Looks the device up on each call and dereferences the result unchecked, so it may be used
    // only while /dev/sg3 is registered.
    static Device &Ses() { return *fake_scsi::Find("/dev/sg3"); }
    // The commands after the opens and closes.
    static std::vector<Command> Sent()
    {
        std::vector<Command> out;
        for (const Command &c : fake_scsi::Commands()) {
            // Leaving out opens and closes lets a test index the commands by the order in which it
            // sent them, however many handles it used.
            if ("open" != c.call && "close" != c.call) {
                out.push_back(c);
            }
        }
        return out;
    }
};

std::string Hex(const std::vector<uint8_t> &bytes)
{
    std::string out;
    // Two hex digits and the terminator.
    char sz[3];
    for (uint8_t b : bytes) {
        snprintf(sz, sizeof sz, "%02x", b);
        out += sz;
    }
    return out;
}

// A raw SG_IO of cdb moving cb bytes in direction (SG_DXFER_*).
struct RawIo {
    // Filled with 0xEE before the call, so bytes that the device did not write can be told from
    // zeros it did write.
    std::vector<uint8_t> data;
    unsigned char sense[32] = {};
    sg_io_hdr_t hdr{};
    int rc = 0;
    int err = 0;

    // Sends the command while constructing; the results are then read from the members. The header
    // points at the by-value cdb, which ends with the constructor, so hdr must not be sent again.
    // It also points into this object, so a copy would still refer to the first one's sense bytes.
    RawIo(const SgDev &dev, std::vector<uint8_t> cdb, int direction, size_t cb, unsigned timeoutMs = 20000)
        : data(cb, 0xEE)
    {
        hdr.dxfer_direction = direction;
        hdr.cmd_len = static_cast<unsigned char>(cdb.size());
        hdr.cmdp = cdb.data();
        hdr.dxfer_len = static_cast<unsigned>(cb);
        hdr.dxferp = data.data();
        hdr.mx_sb_len = sizeof sense;
        hdr.sbp = sense;
        hdr.timeout = timeoutMs;
        // Cleared before the call and saved right after it, so err belongs to this ioctl and later
        // calls can't change it.
        errno = 0;
        rc = dev.Io(&hdr);
        err = errno;
    }
};

TEST_F(FakeScsi, TheSg3UtilsCallsSendTheirCommandBlocksWithTheLibraryTimeOut)
{
    SgDev dev{"/dev/sg3"};
    ASSERT_TRUE(dev);
    unsigned char page[300];
    ASSERT_EQ(0, dev.ReceiveDiag(true, 1, page, sizeof page, false, 0));
    // The page length in the last two header bytes leaves out the first four bytes: 24 - 4 = 20.
    // No element has its select bit set, so the enclosure's state stays as it was.
    unsigned char control[24] = {2, 0, 0, 20};
    ASSERT_EQ(0, dev.SendDiag(0, true, control, sizeof control, false, 0));
    unsigned char image[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(0, dev.WriteBuffer(0x0E, 1, 0x012345, image, sizeof image, true, 0));
    std::vector<Command> sent = Sent();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ("receive_diag", sent[0].call);
    // The allocation length is big-endian: 300 is 0x012c, the fourth and fifth bytes of the block.
    EXPECT_EQ("1c0101012c00", Hex(sent[0].cdb)) << "PCV, page 1, allocation length 300";
    EXPECT_EQ(fake_scsi::DIR_FROM_DEV, sent[0].direction);
    EXPECT_EQ(300, sent[0].length);
    // None of these calls takes a time-out argument; 60000 ms comes from the library side, unlike
    // the 20000 ms that RawIo sets itself.
    EXPECT_EQ(60000u, sent[0].timeoutMs);
    EXPECT_EQ("1d1000001800", Hex(sent[1].cdb)) << "PF set, no self-test";
    EXPECT_EQ(std::vector<uint8_t>(control, control + sizeof control), sent[1].dataOut);
    EXPECT_EQ(fake_scsi::DIR_TO_DEV, sent[1].direction);
    EXPECT_EQ("3b0e0101234500000500", Hex(sent[2].cdb)) << "mode, buffer id, 3-byte offset and length";
    EXPECT_EQ("0102030405", Hex(sent[2].dataOut));
    EXPECT_EQ(60000u, sent[2].timeoutMs);
    EXPECT_EQ("/dev/sg3", sent[2].node);
}

// Follows a control page into the scripted state: an element changes only if its select bit is
// set.
TEST_F(FakeScsi, AControlPageTakesOnlyTheSelectedElementsIntoTheStatusImage)
{
    SgDev dev{"/dev/sg3"};
    // Header, cooling overall, two fans (the second selected), slot overall, one slot (not selected).
    std::vector<uint8_t> control(8 + 4 * 5, 0);
    // Entries are 4 bytes each after the 8-byte header: cooling overall at 8, the fans at 12 and
    // 16, slot overall at 20 and the slot at 24. So 8 + 8 is the second fan and 8 + 16 the slot.
    control[0] = 2;
    // The top bit of an entry's first byte selects it.
    control[8 + 8] = 0x80;
    control[8 + 8 + 3] = 0x25;
    // This value has no select bit beside it and must be ignored, which the last expectation
    // checks.
    control[8 + 16 + 3] = 0x77;
    ASSERT_EQ(0, dev.SendDiag(0, true, control.data(), static_cast<int>(control.size()), false, 0));
    EXPECT_EQ((std::array<uint8_t, 4>{1, 0x01, 0x2C, 3}), Ses().ses[0].elements[0]);
    // The first byte becomes status 1, not the 0x80 that was sent. The others are taken from the
    // control entry, so the old 0x02 and 0x58 turn to 0.
    EXPECT_EQ((std::array<uint8_t, 4>{1, 0, 0, 0x25}), Ses().ses[0].elements[1]);
    EXPECT_EQ((std::array<uint8_t, 4>{1, 0, 0, 0}), Ses().ses[1].elements[0]);
}

TEST_F(FakeScsi, ARawReceiveDiagnosticGetsTheSamePageWithItsResidual)
{
    SgDev dev{"/dev/sg3"};
    RawIo io(dev, {0x1C, 1, 2, 0, 64, 0}, SG_DXFER_FROM_DEV, 64);
    ASSERT_EQ(0, io.rc);
    std::vector<uint8_t> page = fake_scsi::SesStatusPage(Ses());
    // Must hold before the comparison and the index below, which use this size to reach into the
    // 64 bytes received.
    ASSERT_EQ(8u + 12 + 8, page.size());
    EXPECT_EQ(page, std::vector<uint8_t>(io.data.begin(), io.data.begin() + page.size()));
    EXPECT_EQ(0xEE, io.data[page.size()]) << "bytes that did not move are left alone";
    // The residual is what was asked for less what moved: 64 - 28 = 36.
    EXPECT_EQ(64 - static_cast<int>(page.size()), io.hdr.resid);
    EXPECT_EQ(0, io.hdr.status);
    EXPECT_EQ(0, io.hdr.sb_len_wr);
    EXPECT_EQ(20000u, Sent().back().timeoutMs);
}

TEST_F(FakeScsi, ACommandNothingServesIsAnInvalidOpcode)
{
    SgDev dev{"/dev/sg3"};
    // Opcode 0x12 has no handler here, so the device answers with sense data. The ioctl itself
    // succeeds, and a caller that checks only its return value would miss the refusal.
    RawIo io(dev, {0x12, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, 36);
    ASSERT_EQ(0, io.rc) << "the ioctl ran; the device refused";
    EXPECT_EQ(fake_scsi::STATUS_CHECK_CONDITION, io.hdr.status);
    EXPECT_EQ(fake_scsi::DRIVER_SENSE, io.hdr.driver_status);
    ASSERT_EQ(18, io.hdr.sb_len_wr);
    // In fixed-format sense the low four bits of byte 2 are the key, here illegal request, and
    // byte 12 is the additional code, here invalid opcode.
    EXPECT_EQ(0x05, io.sense[2] & 0x0F);
    EXPECT_EQ(0x20, io.sense[12]);
    EXPECT_EQ(36, io.hdr.resid);
    // A device that is no enclosure refuses the diagnostic pages the same way.
    fake_scsi::Add("/dev/sg4");
    SgDev disk{"/dev/sg4"};
    unsigned char page[64];
    EXPECT_EQ(ORBA_SG_CAT_INVALID_OP, disk.ReceiveDiag(true, 2, page, sizeof page, false, 0));
    // Four register bytes, then room for the one 512-byte sector that the last of them asks for.
    unsigned char args[4 + 512] = {0xEC, 0, 0, 1};
    errno = 0;
    // This pass-through has no sense data to report with, so an unserved command fails as the
    // ioctl would on a node that doesn't know it.
    EXPECT_EQ(-1, disk.DriveCmd(args));
    EXPECT_EQ(ENOTTY, errno);
}

// One fault, seen through an sg3_utils call and through SG_IO.
struct FaultCase {
    const char *name;
    Fault fault;
    int libResult;     // what ReceiveDiag returns
    int ioRc;          // SG_IO's ioctl result
    int ioErrno;
    int status;        // SG_IO's SCSI status
    int hostStatus;
    int senseKey;      // -1: no sense
    int moved;         // data bytes that came back over SG_IO
};

// googletest finds this by overload lookup and prints the case name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FaultShapes : public FakeScsi, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultShapes, EachCallReportsTheFaultInItsOwnShape)
{
    const FaultCase &c = GetParam();
    Fault f = c.fault;
    f.times = 1;
    // Each copy serves one command. The library call uses up the first and the raw call the
    // second, so both see the same fault and the last call of the test succeeds.
    Ses().faults = {f, f};
    SgDev dev{"/dev/sg3"};
    unsigned char page[64] = {};
    EXPECT_EQ(c.libResult, dev.ReceiveDiag(true, 2, page, sizeof page, false, 0));
    RawIo io(dev, {0x1C, 1, 2, 0, 64, 0}, SG_DXFER_FROM_DEV, 64);
    EXPECT_EQ(c.ioRc, io.rc);
    // When the ioctl itself fails, the header holds no result, so only errno is compared.
    if (0 != c.ioRc) {
        EXPECT_EQ(c.ioErrno, io.err);
        return;
    }
    EXPECT_EQ(c.status, io.hdr.status);
    EXPECT_EQ(c.hostStatus, io.hdr.host_status);
    if (0 > c.senseKey) {
        EXPECT_EQ(0, io.hdr.sb_len_wr);
    } else {
        ASSERT_LT(0, io.hdr.sb_len_wr);
        EXPECT_EQ(c.senseKey, io.sense[2] & 0x0F);
    }
    EXPECT_EQ(64 - c.moved, io.hdr.resid);
    EXPECT_EQ(0, dev.ReceiveDiag(true, 2, page, sizeof page, false, 0)) << "both faults are spent";
}

// Sense faults come back from the library call as a category equal to the sense key, 2, 5 or 11,
// and over SG_IO as status 2 with sense data. Two faults are easy to miss: a time-out leaves the
// SCSI status at 0 and shows only in the host status, and a short transfer counts as success in
// both calls, with only the residual 64 - 10 = 54 to tell of it.
INSTANTIATE_TEST_SUITE_P(Kinds, FaultShapes, ::testing::Values(
    FaultCase{"NotReady", {.opcode = 0x1C, .category = ORBA_SG_CAT_NOT_READY}, 2, 0, 0, 2, 0, 0x02, 0},
    FaultCase{"IllegalRequest", {.opcode = 0x1C, .category = ORBA_SG_CAT_ILLEGAL_REQ}, 5, 0, 0, 2, 0, 0x05, 0},
    FaultCase{"AbortedCommand", {.opcode = 0x1C, .category = ORBA_SG_CAT_ABORTED_COMMAND}, 11, 0, 0, 2, 0, 0x0B, 0},
    FaultCase{"TimeOut", {.opcode = 0x1C, .timeout = true}, ORBA_SG_CAT_TIMEOUT, 0, 0, 0, fake_scsi::HOST_TIME_OUT,
              -1, 0},
    FaultCase{"ShortTransfer", {.opcode = 0x1C, .transfer = 10}, 0, 0, 0, 0, 0, -1, 10},
    FaultCase{"IoctlFails", {.opcode = 0x1C, .errnum = EIO}, ORBA_SG_CAT_OTHER, -1, EIO, 0, 0, -1, 0}));

TEST_F(FakeScsi, FaultsMatchByCallPageAndWriteBufferOffset)
{
    // The first fault gives no count and so strikes each time it matches; the second is used up
    // after two. Fields that are left out don't restrict the match.
    Ses().faults = {{.call = "write_buffer", .offset = 0x8000, .category = ORBA_SG_CAT_UNIT_ATTENTION},
                    {.page = 1, .times = 2, .category = ORBA_SG_CAT_NOT_READY}};
    SgDev dev{"/dev/sg3"};
    std::vector<uint8_t> chunk(0x8000, 0x5A);
    std::vector<int> results;
    // The offset 0x8000 comes twice, to show that the fault is still there after it has struck
    // once.
    for (int offset : {0, 0x8000, 0x10000, 0x8000}) {
        results.push_back(dev.WriteBuffer(0x07, 0, offset, chunk.data(), static_cast<int>(chunk.size()), true, 0));
    }
    EXPECT_EQ((std::vector<int>{0, 6, 0, 6}), results) << "only the chunk at that offset, each time";
    // Offset 0x008000 again, but sent through SG_IO. The offset matches while the call name does
    // not, so no fault strikes.
    RawIo raw(dev, {0x3B, 0x07, 0, 0x00, 0x80, 0x00, 0, 0, 4, 0}, SG_DXFER_TO_DEV, 4);
    EXPECT_EQ(0, raw.hdr.status) << "a fault for one call leaves SG_IO alone";
    unsigned char page[64];
    results.clear();
    // Page 2 goes through and uses up nothing. Page 1 then fails twice, and its third read
    // succeeds.
    for (int code : {2, 1, 1, 1}) {
        results.push_back(dev.ReceiveDiag(true, code, page, sizeof page, false, 0));
    }
    EXPECT_EQ((std::vector<int>{0, 2, 2, 0}), results) << "two reads of page 1 fail";
    // Index 1 is the second write, the first one to fail.
    EXPECT_EQ(0x8000, Sent()[1].length);
    EXPECT_EQ(chunk, Sent()[1].dataOut) << "a failed command is recorded with what it sent";
}

TEST_F(FakeScsi, AShortTransferOutGivesTheDeviceOnlyWhatMoved)
{
    // Twelve bytes cover the header and the cooling overall entry. The second fan starts at byte
    // 16 and never arrives.
    Ses().faults = {{.opcode = 0x1D, .transfer = 12}};
    SgDev dev{"/dev/sg3"};
    std::vector<uint8_t> control(8 + 4 * 5, 0);
    control[0] = 2;
    control[8 + 8] = 0x80;  // the second fan, beyond the 12 bytes that arrive
    control[8 + 8 + 3] = 0x25;
    // The call still returns 0, so the sender is not told that part of its page was lost.
    EXPECT_EQ(0, dev.SendDiag(0, true, control.data(), static_cast<int>(control.size()), false, 0));
    // Still the 4 from SetUp, not the 0x25 that was sent.
    EXPECT_EQ(4, Ses().ses[0].elements[1][3]);
    EXPECT_EQ(control, Sent().back().dataOut) << "the record keeps what the caller sent";
}

// Shows how a test supplies answers for commands the fake doesn't serve itself. A handler is
// registered by kind and command byte, gets the device and the exchange, and fills in the data or
// the registers.
TEST_F(FakeScsi, RegisteredHandlersServeTheOtherPassThroughs)
{
    Device &disk = fake_scsi::Add("/dev/sda");
    fake_scsi::Handle(fake_scsi::Kind::Scsi, 0x12, [](Device &d, fake_scsi::Exchange &ex) {
        std::string text = "ORBA    " + d.node;
        // Never more than the caller's buffer holds. Here the text has 8 + 8 = 16 bytes of the 36
        // asked for, which gives the residual of 20 below.
        ex.transferred = std::min<int>(ex.cbData, static_cast<int>(text.size()));
        memcpy(ex.pData, text.data(), ex.transferred);
    });
    fake_scsi::Handle(fake_scsi::Kind::DriveCmd, 0xE5, [](Device &, fake_scsi::Exchange &ex) {
        // These four bytes replace the caller's argument block, so the 0xFF shows up as args[2].
        ex.registers = {0x50, 0, 0xFF, 0};
    });
    fake_scsi::Handle(fake_scsi::Kind::Identity, 0, [](Device &, fake_scsi::Exchange &ex) { ex.pData[0] = 0x40; });
    fake_scsi::Handle(fake_scsi::Kind::SendCommand, 0x0C, [](Device &, fake_scsi::Exchange &ex) {
        // The handler leaves ex.transferred alone, and still the whole answer of cbData bytes
        // reaches the caller.
        for (int i = 0; i < ex.cbData; ++i) {
            ex.pData[i] = static_cast<uint8_t>(i);
        }
    });
    SgDev dev{"/dev/sda"};
    RawIo inquiry(dev, {0x12, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, 36);
    EXPECT_EQ("ORBA    /dev/sda", std::string(inquiry.data.begin(), inquiry.data.begin() + 16));
    EXPECT_EQ(20, inquiry.hdr.resid);
    unsigned char args[4] = {0xE5, 0, 0, 0};
    ASSERT_EQ(0, dev.DriveCmd(args));
    EXPECT_EQ(0xFF, args[2]) << "the count register comes back";
    unsigned char identity[512] = {};
    ASSERT_EQ(0, dev.IdentityGet(identity));
    EXPECT_EQ(0x40, identity[0]);
    // {in 4, out 8}: six command bytes, then four bytes sent; the answer comes back over the command.
    unsigned char block[8 + 16] = {};
    // The first number counts the data bytes that follow the command, the second the room for the
    // answer.
    ORBA_SCSI_SEND_COMMAND_HDR hdr{4, 8};
    memcpy(block, &hdr, sizeof hdr);
    unsigned char command[10] = {0x0C, 0, 0, 0, 6, 0, 0xAA, 0xBB, 0xCC, 0xDD};
    memcpy(block + 8, command, sizeof command);
    ASSERT_EQ(0, dev.ScsiSendCommand(block));
    // The answer starts where the command stood, so the command bytes are gone after the call. A
    // caller that wants to repeat the command must write it again.
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}), std::vector<uint8_t>(block + 8, block + 16));
    std::vector<Command> sent = Sent();
    ASSERT_EQ(4u, sent.size());
    // The sector count in the last register byte is 0, so the recorded length is 0.
    EXPECT_EQ("drive_cmd e5000000 0", sent[1].call + " " + Hex(sent[1].cdb) + " " + std::to_string(sent[1].length));
    EXPECT_EQ("get_identity 512", sent[2].call + " " + std::to_string(sent[2].length));
    // The record splits the ten bytes into a six-byte command and four bytes of data, while the
    // length is that of the answer.
    EXPECT_EQ("send_command 0c0000000600 aabbccdd 8", sent[3].call + " " + Hex(sent[3].cdb) + " " +
                                                         Hex(sent[3].dataOut) + " " + std::to_string(sent[3].length));
    disk.faults = {{.call = "drive_cmd", .category = ORBA_SG_CAT_ABORTED_COMMAND}};
    errno = 0;
    // The category that gives a return code in the sg3_utils calls can only appear as -1 with EIO
    // here.
    EXPECT_EQ(-1, dev.DriveCmd(args));
    EXPECT_EQ(EIO, errno);
    fake_scsi::Reset();
    fake_scsi::Add("/dev/sda");
    SgDev again{"/dev/sda"};
    EXPECT_EQ(-1, again.IdentityGet(identity)) << "a reset forgets the registered handlers";
}

// At namespace scope because the lambda that counts becomes a plain function pointer and therefore
// can't capture a local.
int gOtherCloses = 0;

TEST_F(FakeScsi, TheHandleClosesThroughTheTableItOpenedWith)
{
    // A copy of the current table with only its close replaced, so a close through the wrong table
    // would be counted instead of recorded.
    ORBA_SG_DEV_OPS other = *ORBASgDevOps();
    other.pfnClose = [](int) {
        ++gOtherCloses;
        return 0;
    };
    {
        SgDev dev{"/dev/sg3"};
        ASSERT_TRUE(dev);
        // Installed while dev is still open. Its destructor, at the end of this block, must still
        // use the close of the fake it was opened with.
        ORBASgDevOpsInstall(&other);
    }
    // Puts the fake back before the local table goes out of scope. The record survives this, as
    // the next check but one reads the close from it.
    fake_scsi::Install();
    EXPECT_EQ(0, gOtherCloses);
    EXPECT_EQ("close", fake_scsi::Commands().back().call);
    SgDev missing{"/dev/sg9"};
    EXPECT_FALSE(missing);
    unsigned char page[8];
    errno = 0;
    // A handle that failed to open can still be called: it reports an error with EBADF and sends
    // nothing on.
    EXPECT_EQ(ORBA_SG_CAT_OTHER, missing.ReceiveDiag(true, 2, page, sizeof page, false, 0));
    EXPECT_EQ(EBADF, errno);
    sg_io_hdr_t hdr{};
    EXPECT_EQ(-1, missing.Io(&hdr));
    SgDev none{nullptr};
    EXPECT_FALSE(none);
    EXPECT_TRUE(Sent().empty()) << "nothing reached a device";
}

TEST_F(FakeScsi, AnOpenNeedsTheNodeWithTheScriptedNumbers)
{
    fake_scsi::RequireNode(true);
    Device &null = fake_scsi::Add("/dev/null");
    // Linux gives /dev/null the numbers 1 and 3, so a node with known numbers exists without any
    // SCSI hardware.
    null.major = 1;
    null.minor = 3;
    EXPECT_TRUE(SgDev("/dev/null"));
    // The node exists but no longer has the scripted numbers, and the open fails as if it were
    // missing.
    null.minor = 4;
    errno = 0;
    EXPECT_FALSE(SgDev("/dev/null"));
    EXPECT_EQ(ENOENT, errno);
    // The device's own flag can lift the requirement for this node alone.
    null.blRequireNode = false;
    EXPECT_TRUE(SgDev("/dev/null"));
    // This device was added in SetUp while nodes were not needed, and the switch made here still
    // applies to it.
    EXPECT_FALSE(SgDev("/dev/sg3")) << "no node there";
}

using FakeScsiFiles = testsupport::ScratchDir;

// Uses the scratch directory fixture and not FakeScsi, so no enclosure is set up beforehand and
// the fake is uninstalled by hand at the end. The devices come from the JSON file alone.
TEST_F(FakeScsiFiles, TheFixtureLoadsAndTheRecordComesBack)
{
    // JSON has no hex numbers: opcode 59 is 0x3B, the write buffer command, and type 129 is 0x81.
    std::string fixture = Write("scsi.json", R"([
        {"node": "/dev/sg7", "require_node": false, "ses": [{"type": 129, "status": [[0, 0, 0, 1]]}],
         "faults": [{"call": "receive_diag", "page": 1, "times": 1, "category": 2},
                    {"opcode": 59, "offset": 4, "timeout": true}]},
        {"node": "/dev/sdb", "require_node": false}])");
    ASSERT_EQ(0, fake_scsi::Load(fixture.c_str()));
    ASSERT_EQ(2u, fake_scsi::Devices().size());
    {
        // The handle lives in an inner block so that its close is already recorded when the record
        // is written.
        SgDev dev{"/dev/sg7"};
        unsigned char page[64];
        // The fault for page 1 has a count of one, so the same read succeeds on the next line.
        EXPECT_EQ(2, dev.ReceiveDiag(true, 1, page, sizeof page, false, 0));
        EXPECT_EQ(0, dev.ReceiveDiag(true, 1, page, sizeof page, false, 0));
        unsigned char image[2] = {0xAB, 0xCD};
        EXPECT_EQ(ORBA_SG_CAT_TIMEOUT, dev.WriteBuffer(0x0E, 0, 4, image, 2, true, 0));
        EXPECT_EQ(0, dev.WriteBuffer(0x0E, 0, 0, image, 2, true, 0));
        // The second device has no pages to give. The temporary handle adds an open, a command and
        // a close of its own to the record.
        EXPECT_FALSE(SgDev("/dev/sdb").ReceiveDiag(true, 1, page, sizeof page, false, 0) == 0);
    }
    ASSERT_EQ(0, fake_scsi::RecordWrite(Path("scsi.record.json").c_str()));
    json_object *pRecord = json_object_from_file(Path("scsi.record.json").c_str());
    ASSERT_NE(nullptr, pRecord);
    std::vector<std::string> lines;
    for (size_t i = 0; i < json_object_array_length(pRecord); ++i) {
        json_object *pC = json_object_array_get_idx(pRecord, i);
        std::string line;
        for (const char *szKey : {"node", "call", "cdb", "direction", "length", "timeout", "data_out"}) {
            json_object *pValue = nullptr;
            // The value is only borrowed from the record. Its text is copied into the line, so the
            // single release of pRecord after the loop is enough.
            json_object_object_get_ex(pC, szKey, &pValue);
            line += std::string(json_object_get_string(pValue)) + " ";
        }
        lines.push_back(line);
    }
    json_object_put(pRecord);
    // Five entries of /dev/sg7, its open and four commands, then three of /dev/sdb, then the close
    // of /dev/sg7.
    ASSERT_EQ(9u, lines.size());
    // An open has no command block and no data, so those two fields are empty and leave doubled
    // blanks.
    EXPECT_EQ("/dev/sg7 open  none 0 0  ", lines[0]);
    EXPECT_EQ("/dev/sg7 receive_diag 1c0101004000 from_dev 64 60000  ", lines[1]);
    EXPECT_EQ("/dev/sg7 write_buffer 3b0e0000000400000200 to_dev 2 60000 abcd ", lines[3]);
    EXPECT_EQ("/dev/sg7 close  none 0 0  ", lines[8]);
    // Counted before bad.json is written: the fixture and the record are the two files.
    EXPECT_EQ(2u, Entries()) << "the record replaced in one step, no temporary left";
    EXPECT_EQ(-1, fake_scsi::Load(Write("bad.json", "{\"node\": 1}").c_str())) << "not an array";
    EXPECT_EQ(-1, fake_scsi::Load(Path("none.json").c_str()));
    fake_scsi::Uninstall();
}

}  // namespace
