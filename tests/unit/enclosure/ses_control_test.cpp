// Changing one SES element against the scripted SES device: each operation's control bytes in the
// page sent back, which element an element number names, slot power already as asked, the retries
// of SEND DIAGNOSTIC, and a device whose page length claims more (or less) than it sent.
#include "core/sleep_testing.h"
#include "dev/sg_dev_testing.h"
#include "enclosure/ses_control.h"
#include "tests/fakes/fake_scsi_dev.h"
#include "tests/unit/support/log_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using Bytes = std::array<uint8_t, 4>;

// Two fans, three slots, the enclosure, an alarm, a display and a vendor element, in that order.
// Byte offsets of each individual element in the status page (header 8, each type its overall
// element first).
constexpr int kFan[] = {12, 16};
// Fan type takes offsets 8 to 19, so the slots' overall element is at 20 and slot 1 at 24. A type
// or element added in Unit() shifts every offset after it.
constexpr int kSlot[] = {24, 28, 32};
constexpr int kEnclosure = 40;
constexpr int kAlarm = 48;
constexpr int kDisplay = 56;
constexpr int kVendor = 64;
// The vendor element at 64 is the last, so the page ends at 64 + 4 = 68 bytes.
constexpr int kPageLength = 68;

// The types must be pushed in the order the offsets above assume. The starting bytes are chosen so
// that an operation shows: slot 1 is on, slot 2 has the off bit 0x10, slot 3 has both LED patterns
// lit, and the alarm starts muted.
fake_scsi::Device &Unit()
{
    fake_scsi::Device &e = fake_scsi::AddSes("/dev/sg3");
    e.ses.push_back({0x03, {{0x41, 0x01, 0x2C, 0x03}, {0x01, 0x02, 0x58, 0x04}}});
    e.ses.push_back({0x17, {{0x01, 0, 0, 0}, {0x01, 0, 0, 0x10}, {0x01, 0x00, 0x42, 0x20}}});
    e.ses.push_back({0x0E, {{0x01, 0x00, 0x11, 0x01}}});
    e.ses.push_back({0x06, {{0x01, 0x00, 0x00, 0x41}}});
    e.ses.push_back({0x0C, {{0x01, 0x00, 0x33, 0x33}}});
    e.ses.push_back({0x80, {{0x01, 0x00, 0x17, 0x2A}}});
    return e;
}

// Picks the SEND DIAGNOSTIC commands out of the log in the order they were issued, failed attempts
// included. The pointers refer to the log's own entries, so the tests fetch the list again after
// each further operation.
std::vector<const fake_scsi::Command *> Sent()
{
    std::vector<const fake_scsi::Command *> sent;
    for (const fake_scsi::Command &c : fake_scsi::Commands()) {
        if ("send_diag" == c.call) {
            sent.push_back(&c);
        }
    }
    return sent;
}

// Counts calls of the replaced sleep function. It is global because the lambda that increments it
// captures nothing.
int gPauses = 0;

class SesControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_scsi::Reset();
        fake_scsi::RequireNode(false);
        gPauses = 0;
        // The replacement returns at once, so a pause between retries would show as a count and
        // not as a slow test.
        previous_ = OrbaSleepReplace([](uint64_t) { ++gPauses; });
    }
    void TearDown() override
    {
        // Puts back what SetUp replaced, so the counting function does not stay installed for
        // later tests in the process.
        OrbaSleepReplace(previous_);
        fake_scsi::Uninstall();
    }

private:
    OrbaSleepFn previous_ = nullptr;
};

struct ControlCase {
    const char *name;
    int operation;
    // Counted from 1 among the individual elements of the type the operation works on; the overall
    // element has no number.
    int element;
    int value;
    int at;      // byte offset of the element the operation changes
    Bytes sent;  // its bytes in the page sent back
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on failure instead
// of the struct's raw bytes.
void PrintTo(const ControlCase &c, std::ostream *os) { *os << c.name; }

class Operations : public SesControl, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(Operations, ChangeOnlyTheNamedElementAndSelectIt)
{
    const ControlCase &c = GetParam();
    fake_scsi::Device &unit = Unit();
    // Taken before the operation, because the fake applies an accepted page to its elements and
    // would report changed bytes afterwards.
    const std::vector<uint8_t> before = fake_scsi::SesStatusPage(unit);
    // Guards the offset table: if Unit() and the constants drift apart, the test stops here
    // instead of patching the wrong element.
    ASSERT_EQ(kPageLength, static_cast<int>(before.size()));
    ASSERT_EQ(0, ORBASESSendEncCtl("/dev/sg3", c.operation, c.element, c.value));
    std::vector<const fake_scsi::Command *> sent = Sent();
    ASSERT_EQ(1u, sent.size());
    std::vector<uint8_t> want = before;
    // Overlays just the four expected bytes, so a change to the header, an overall element or a
    // neighbour fails the comparison.
    std::copy(c.sent.begin(), c.sent.end(), want.begin() + c.at);
    EXPECT_EQ(want, sent[0]->dataOut) << "every other element goes back as it was read";
    // SEND DIAGNOSTIC with PF, no self-test code, the page's own length.
    EXPECT_EQ((std::vector<uint8_t>{0x1D, 0x10, 0, 0, kPageLength, 0}), sent[0]->cdb);
    EXPECT_EQ(0, gPauses);
}

// Expected bytes follow from those in Unit(). LedOrange turns slot 3's 0x42, 0x20 into 0x00, 0x20.
// Values outside the known ones are covered too: LED value 7 lights both patterns, and slot power
// 5 is sent with 0x10 although slot 2 is already off.
INSTANTIATE_TEST_SUITE_P(Table, Operations, ::testing::Values(
    // Byte 0 keeps PRDFAIL (0x40) and gets SELECT; the status code goes.
    ControlCase{"FanSpeed", 1, 1, 5, kFan[0], {0xC0, 0x01, 0x2C, 0x25}},
    ControlCase{"LedOff", 2, 3, 0, kSlot[2], {0x80, 0x00, 0x00, 0x00}},
    ControlCase{"LedGreen", 2, 3, 1, kSlot[2], {0x80, 0x00, 0x42, 0x00}},
    ControlCase{"LedOrange", 2, 3, 2, kSlot[2], {0x80, 0x00, 0x00, 0x20}},
    ControlCase{"LedAlternateGreen", 2, 3, 3, kSlot[2], {0x80, 0x00, 0x40, 0x00}},
    ControlCase{"LedOtherValue", 2, 3, 7, kSlot[2], {0x80, 0x00, 0x42, 0x20}},
    ControlCase{"SlotPowerOff", 3, 1, 0, kSlot[0], {0x80, 0x00, 0x00, 0x10}},
    ControlCase{"SlotPowerOn", 3, 2, 1, kSlot[1], {0x80, 0x00, 0x00, 0x00}},
    ControlCase{"SlotPowerOtherValue", 3, 2, 5, kSlot[1], {0x80, 0x00, 0x00, 0x10}},
    ControlCase{"FailureIndicationOn", 4, 1, 1, kEnclosure, {0x80, 0x00, 0x11, 0x03}},
    ControlCase{"FailureIndicationOff", 4, 1, 0, kEnclosure, {0x80, 0x00, 0x11, 0x01}},
    ControlCase{"AlarmSounds", 5, 1, 1, kAlarm, {0x80, 0x00, 0x00, 0x01}},
    ControlCase{"AlarmMuted", 5, 1, 0, kAlarm, {0x80, 0x00, 0x00, 0x41}},
    ControlCase{"DisplayNumber", 6, 1, 42, kDisplay, {0x80, 0x02, '4', '2'}},
    ControlCase{"FanStop", 7, 2, 0, kFan[1], {0x80, 0x02, 0x58, 0x00}},
    ControlCase{"DisplayDefault", 8, 1, 0, kDisplay, {0x80, 0x01, 0x33, 0x33}},
    ControlCase{"VendorClear", 9, 1, 0, kVendor, {0x80, 0x00, 0x00, 0x00}},
    ControlCase{"PowerCycle", 10, 1, 0, kEnclosure, {0x80, 0x00, 0x40, 0xFD}},
    ControlCase{"VendorSet", 11, 1, 3, kVendor, {0x80, 0x00, 0x00, 0x07}}));

TEST_F(SesControl, SlotPowerAlreadyAsAskedSendsNothing)
{
    Unit();
    // The result 1 is distinct from 0 (sent) and -1 (failed), so a caller can tell that nothing
    // had to change.
    EXPECT_EQ(1, ORBASESSendEncCtl("/dev/sg3", 3, 1, 1)) << "slot 1 is on";
    EXPECT_EQ(1, ORBASESSendEncCtl("/dev/sg3", 3, 2, 0)) << "slot 2 is off";
    EXPECT_TRUE(Sent().empty());
    // The early return must still close the device it opened to read the status.
    EXPECT_EQ("close", fake_scsi::Commands().back().call);
}

TEST_F(SesControl, AnElementTheDeviceLacksOrAnUnknownOperationSendsNothing)
{
    Unit();
    testsupport::LogCapture log;
    EXPECT_EQ(-1, ORBASESSendEncCtl("/dev/sg3", 2, 4, 1)) << "three slots only";
    EXPECT_EQ(-1, ORBASESSendEncCtl("/dev/sg3", 2, 0, 1));
    // The page holds three fan entries, but the first is the overall one, so fan number 3 does not
    // exist.
    EXPECT_EQ(-1, ORBASESSendEncCtl("/dev/sg3", 1, 3, 1)) << "overall elements do not count";
    EXPECT_EQ("", log.Take()) << "no matching element is not logged";
    testsupport::LogCapture opLog;
    // 0 and 12 lie just outside the operations 1 to 11 of the table above. Unlike a missing
    // element, an unknown operation is logged.
    EXPECT_EQ(-1, ORBASESSendEncCtl("/dev/sg3", 0, 1, 1));
    EXPECT_EQ(-1, ORBASESSendEncCtl("/dev/sg3", 12, 1, 1));
    std::string text = opLog.Take();
    EXPECT_NE(std::string::npos, text.find("GetElementId() failed. operation:12, idx:1[0x")) << text;
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(-1, ORBASESSendEncCtl("/dev/sg9", 2, 1, 1));
    EXPECT_EQ(-1, ORBASESSendEncCtl(nullptr, 2, 1, 1));
}

TEST_F(SesControl, SendDiagnosticIsTriedTwentyOneTimesWithoutPause)
{
    fake_scsi::Device &unit = Unit();
    // Twenty failures use up the first attempt and nineteen retries; the twentieth retry gets
    // through.
    unit.faults.push_back({.call = "send_diag", .times = 20, .category = 2});
    EXPECT_EQ(0, ORBASESSendEncCtl("/dev/sg3", 2, 1, 2));
    EXPECT_EQ(21u, Sent().size());
    EXPECT_EQ(0x20, unit.ses[1].elements[0][3]) << "the 21st attempt reached the device";

    // Starting afresh empties the command log, so the second count of 21 belongs to the failing
    // run alone.
    fake_scsi::Reset();
    fake_scsi::RequireNode(false);
    fake_scsi::Device &failing = Unit();
    // One fault more than the attempts allowed: 22 - 21 leaves one unused, which shows that the
    // loop stopped by itself.
    failing.faults.push_back({.call = "send_diag", .times = 22, .category = 2});
    testsupport::LogCapture log;
    EXPECT_EQ(-1, ORBASESSendEncCtl("/dev/sg3", 2, 1, 2));
    std::string text = log.Take();
    EXPECT_EQ(21u, Sent().size());
    EXPECT_EQ(1, failing.faults[0].times) << "no 22nd attempt";
    EXPECT_NE(std::string::npos, text.find("Retry sg_ll_send_diag().[0x")) << text;
    EXPECT_NE(std::string::npos, text.find("sg_ll_send_diag() failed.[0x")) << text;
    EXPECT_EQ("close", fake_scsi::Commands().back().call);
    EXPECT_EQ(0, gPauses);
}

// The status page's length bytes as the device claims them.
int gClaimedLength = -1;
// The fake's own operations, which the wrapper below calls through to.
const ORBA_SG_DEV_OPS *gpFake = nullptr;
ORBA_SG_DEV_OPS gClaimingOps;

// Lets the fake answer, then overwrites the length field of a successful page 2 only. Failures and
// the other pages pass through unchanged.
int ClaimingReceiveDiag(int fd, bool pcv, int pageCode, void *pResp, int cbResp, bool noisy, int verbose)
{
    int rc = gpFake->pfnReceiveDiag(fd, pcv, pageCode, pResp, cbResp, noisy, verbose);
    if (0 == rc && 2 == pageCode) {
        // The length is big-endian in bytes 2 and 3 and does not count the first four bytes: a
        // claim of 28 is written as 0x00, 0x1C and means a page of 32 bytes.
        static_cast<uint8_t *>(pResp)[2] = static_cast<uint8_t>(gClaimedLength >> 8);
        static_cast<uint8_t *>(pResp)[3] = static_cast<uint8_t>(gClaimedLength);
    }
    return rc;
}

TEST_F(SesControl, NoMoreIsSentThanWasRead)
{
    Unit();
    // Must be read before the install below; afterwards it would yield the claiming table, and the
    // wrapper would call itself without end.
    gpFake = ORBASgDevOps();
    gClaimingOps = *gpFake;
    gClaimingOps.pfnReceiveDiag = ClaimingReceiveDiag;
    ORBASgDevOpsInstall(&gClaimingOps);
    gClaimedLength = 0xFFFF;
    EXPECT_EQ(0, ORBASESSendEncCtl("/dev/sg3", 2, 1, 2));
    ASSERT_EQ(1u, Sent().size());
    EXPECT_EQ(4096u, Sent()[0]->dataOut.size()) << "the buffer, not the 65539 bytes claimed";
    // 4096 is 0x1000, so the length in the command agrees with the bytes really sent.
    EXPECT_EQ(0x10, Sent()[0]->cdb[3]);
    EXPECT_EQ(0x00, Sent()[0]->cdb[4]);
    // A page claimed to end after the second slot: the third is not there to change, the second is
    // sent with no byte beyond the claim.
    gClaimedLength = kSlot[2] - 4;
    EXPECT_EQ(-1, ORBASESSendEncCtl("/dev/sg3", 2, 3, 2));
    // Still the one command from the first part, so the refused change sent nothing.
    EXPECT_EQ(1u, Sent().size());
    EXPECT_EQ(0, ORBASESSendEncCtl("/dev/sg3", 2, 2, 2));
    ASSERT_EQ(2u, Sent().size());
    EXPECT_EQ(static_cast<size_t>(kSlot[2]), Sent()[1]->dataOut.size());
}

TEST_F(SesControl, DiskLedTakesValuesZeroToThree)
{
    fake_scsi::Device &unit = Unit();
    testsupport::LogCapture log;
    EXPECT_EQ(-1, ORBASESDiskLedSet("/dev/sg3", 1, 4));
    EXPECT_EQ(-1, ORBASESDiskLedSet("/dev/sg3", 1, -1));
    EXPECT_EQ(-1, ORBASESDiskLedSet("/dev/sg3", 0, 1));
    EXPECT_EQ(-1, ORBASESDiskLedSet(nullptr, 1, 1));
    std::string text = log.Take();
    EXPECT_NE(std::string::npos, text.find("Invalid arg:4[0x")) << text;
    EXPECT_TRUE(fake_scsi::Commands().empty()) << "refused before the device is opened";
    // Slot 3 goes through all four accepted values; each call finds the bytes the previous one
    // left in the fake.
    for (int value = 0; value <= 3; ++value) {
        EXPECT_EQ(0, ORBASESDiskLedSet("/dev/sg3", 3, value)) << value;
    }
    // The fake keeps status code 0x01 in byte 0, not the SELECT bit that was sent; value 3 leaves
    // 0x40 in byte 2.
    EXPECT_EQ((Bytes{0x01, 0x00, 0x40, 0x00}), unit.ses[1].elements[2]) << "the last value sent was 3";
    testsupport::LogCapture failed;
    // The missing fourth slot is silent in ORBASESSendEncCtl(), so this wrapper's line is the one
    // that reports it, with path, index and status.
    EXPECT_EQ(-1, ORBASESDiskLedSet("/dev/sg3", 4, 1));
    text = failed.Take();
    EXPECT_NE(std::string::npos, text.find("ORBASESSendEncCtl() failed. path:/dev/sg3, DevIdx:4, status:-1[0x"))
        << text;
}

}  // namespace
