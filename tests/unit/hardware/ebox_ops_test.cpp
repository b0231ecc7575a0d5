// LED, fan, power and buzzer operations of both chip families against modelled chips, and the unit
// handle that spreads them over a unit's port multipliers.
#include "tests/unit/hardware/ebox_fixture.h"

#include "core/error.h"

#include <sys/sem.h>

namespace {

using ebox_test::EboxTest;
using ebox_test::Sleeps;

// Runs LED, fan, power and power supply operations against modelled chips of both families and
// checks the answer, the bits left in the chip and the recorded pauses. A 3xxx change is seen in
// the chip's output word, a 9705 change in its registers, with register 20 shared by fans,
// RAID-ready LEDs and the power button. Later tests chain three chips under a unit handle, which
// adds up their disks and passes a disk number on to the right one. The last test swaps a handle's
// Wait and Signal slots to show what happens when the host lock cannot be had or given back.
struct ModeCase {
    int mode;
    int rc;
    int bits3xxx;  // output word bits 5 and 10, or 11-12
    int bits9705;  // register 20 bits 1-0, or 3-2
};

class FanControl : public EboxTest, public ::testing::WithParamInterface<ModeCase> {};
TEST_P(FanControl, SetsTheFanBitsOfBothFamilies)
{
    const ModeCase &c = GetParam();
    std::string h3 = Host("host1", "3726", "0", "QK735");
    FakePmChip &chip3 = Chip(h3, false);
    // No output word has this value, so -1 at the end means nothing was written.
    chip3.output = -1;
    std::string h9 = Host("host2", "9705", "0", "QK762");
    FakePmChip &chip9 = Chip(h9, true);
    chip9.registers[20] = 0x2C;  // RAID-ready and the button disable stay
    EXPECT_EQ(c.rc, ORBAEBox3xxxFanControl(Handle(h3, 1), c.mode));
    EXPECT_EQ(c.rc, ORBAEBox9705FanControl(Handle(h9, 2), c.mode));
    if (1 == c.rc) {
        // All inputs of this chip are 0, so the word rebuilt from them adds nothing and the output
        // is the fan bits alone.
        EXPECT_EQ(c.bits3xxx, chip3.output);
        EXPECT_EQ(0x2C | c.bits9705, chip9.registers[20]);
    } else {
        EXPECT_EQ(-1, chip3.output);
        EXPECT_EQ(0x2C, chip9.registers[20]);
    }
}
// Modes 1 to 9 are accepted, 0 and 10 refused. Several modes share a pattern: 2 and 4 both set the
// upper bit only, 6 and 9 clear both. On the 9705, mode 1 turns 0x2C into 0x2F.
INSTANTIATE_TEST_SUITE_P(Modes, FanControl, ::testing::Values(
    ModeCase{1, 1, 0x420, 3}, ModeCase{2, 1, 0x400, 2}, ModeCase{4, 1, 0x400, 2}, ModeCase{5, 1, 0x20, 1},
    ModeCase{6, 1, 0, 0}, ModeCase{9, 1, 0, 0}, ModeCase{0, 0, 0, 0}, ModeCase{10, 0, 0, 0}));

class RaidReady : public EboxTest, public ::testing::WithParamInterface<ModeCase> {};
TEST_P(RaidReady, SetsTheLedBitsOfBothFamilies)
{
    const ModeCase &c = GetParam();
    std::string h3 = Host("host1", "3726", "0", "QK735");
    FakePmChip &chip3 = Chip(h3, false);
    chip3.output = -1;
    std::string h9 = Host("host2", "9705", "0", "QK762");
    FakePmChip &chip9 = Chip(h9, true);
    int rc3 = ORBAEBox3xxxLedRaidReadyControl(Handle(h3, 1), c.mode);
    int rc9 = ORBAEBox9705LedRaidReadyControl(Handle(h9, 2), c.mode);
    // This test goes by the sign of the expected bits and not by rc, because one mode can be good
    // for one family and refused by the other.
    EXPECT_EQ(c.bits3xxx >= 0 ? 1 : 0, rc3);
    EXPECT_EQ(c.bits9705 >= 0 ? 1 : 0, rc9);
    EXPECT_EQ(c.bits3xxx >= 0 ? c.bits3xxx : -1, chip3.output);
    EXPECT_EQ(c.bits9705 >= 0 ? c.bits9705 : 0, chip9.registers[20]);
}
// On the 9705 mode 5 sets both LED bits, 0x4 | 0x8 = 0xC; the 3xxx refuses it and its output stays
// untouched.
INSTANTIATE_TEST_SUITE_P(Modes, RaidReady, ::testing::Values(
    ModeCase{0, 1, 0, 0}, ModeCase{1, 1, 0x800, 0x4}, ModeCase{2, 1, 0x1000, 0x8},
    ModeCase{5, 0, -1, 0xC},   // only the 9705 has mode 5
    ModeCase{3, 0, -1, -1}));

TEST_F(EboxTest, UnitsInErrorHandlingAreNotDriven)
{
    std::map<std::string, std::string> info{{"EMID", "0"}, {"orba_device_list", "/dev/sdc"}, {"error_handle", "yes"}};
    info["deviceid"] = "3726";
    info["Unique"] = "QK735";
    std::string h3 = Host("host1", info);
    info["deviceid"] = "9705";
    info["Unique"] = "QK762";
    std::string h9 = Host("host2", info);
    FakePmChip &chip3 = Chip(h3, false);
    FakePmChip &chip9 = Chip(h9, true);
    ORBA_EBOX_HANDLE *a = Handle(h3, 1);
    ORBA_EBOX_HANDLE *b = Handle(h9, 2);
    // The answers are fixed ones and differ by member: fan speed 6, power control 1 as if it were
    // done, LED calls 0, the switch mode -2. None of them says anything about the hardware.
    EXPECT_EQ(6, a->FanSpeedGet(a));
    EXPECT_EQ(6, b->FanSpeedGet(b));
    EXPECT_EQ(1, a->PowerControl(a, 0));
    EXPECT_EQ(1, b->PowerControl(b, 1));
    EXPECT_EQ(1, a->IsPowerOn(a, nullptr));
    EXPECT_EQ(0, ORBAEBox9705LedDiskLight(b, 1));
    EXPECT_EQ(0, ORBAEBox9705DeepSleepLedCtl(b, 1));
    EXPECT_EQ(-2, ORBAEBox9705SwitchModeGet(b));
    // Starts at 9 to show that the mask is cleared even when the supplies are not read.
    int mask = 9;
    EXPECT_EQ(255, ORBAEBox9705RedundantPowerStatGet(b, &mask));
    EXPECT_EQ(0, mask);
    EXPECT_TRUE(chip3.words.empty());
    EXPECT_TRUE(chip9.words.empty());
}

TEST_F(EboxTest, SwitchingA9705UnitOffHoldsTheButtonSevenSeconds)
{
    std::string host = Host("host2", "9705", "0", "QK762");
    FakePmChip &chip = Chip(host, true);
    chip.registers[18] = 0x20;  // powered on
    chip.registers[20] = 0x2F;  // fan, RAID-ready and button-disable bits, all cleared by the release
    ORBA_EBOX_HANDLE *h = Handle(host, 2);
    ASSERT_EQ(1, ORBAEBox9705PowerControl(h, 0));
    EXPECT_EQ(std::vector<uint64_t>{7000000}, Sleeps());
    std::vector<unsigned int> stores;
    for (unsigned int w : chip.words) {
        // Each write sends three words and only the middle one has 0x100 low. Reads keep that line
        // high, so this picks out the stores.
        if (0 == (w & 0x100)) {
            stores.push_back(w);
        }
    }
    // 0x1210 is register 20 (0x1000) with the read line high (0x200) and the press bit 0x10. The
    // release stores 0, which is why the 0x2F set above is gone afterwards.
    EXPECT_EQ((std::vector<unsigned int>{0x1210, 0x1200}), stores) << "press bit 4 alone, release with data 0";
    EXPECT_EQ(0, chip.registers[20]);
    EXPECT_EQ(1, semctl(h->semId, 0, GETVAL)) << "the lock is given back";

    chip.words.clear();
    // Register 18 still holds 0x20 because the model does not react to the press, so the unit
    // reads as on.
    EXPECT_EQ(0, ORBAEBox9705PowerControl(h, 1)) << "already on: nothing to do";
    for (unsigned int w : chip.words) {
        EXPECT_NE(0u, w & 0x100) << "no store when the state already matches";
    }
}

TEST_F(EboxTest, SwitchingA3xxxUnitOnIsAShortPress)
{
    std::string host = Host("host1", "3726", "0", "QK735");
    FakePmChip &chip = Chip(host, false);
    chip.inputs[4] = 0x2;  // off
    ORBA_EBOX_HANDLE *h = Handle(host, 1);
    ASSERT_EQ(1, ORBAEBox3xxxPowerControl(h, 1));
    EXPECT_EQ(std::vector<uint64_t>{5000}, Sleeps());
    // 0x200 selects input 4 to read the power state, 0x40 presses the button and 0x0 releases it 5
    // ms later.
    EXPECT_EQ((std::vector<unsigned int>{0x200, 0x40, 0x0}), chip.words);
    EXPECT_EQ(0, ORBAEBox3xxxPowerControl(h, 0)) << "already off";
}

TEST_F(EboxTest, A9705WriteOfRegister20NeverKeepsThePress)
{
    std::string host = Host("host2", "9705", "0", "QK762");
    FakePmChip &chip = Chip(host, true);
    // 0x13 is the press bit 0x10 with both fan bits. Mode 5 leaves fan bit 0 and the press bit is
    // dropped, giving 0x01; written back, it would press the button again.
    chip.registers[20] = 0x13;
    ASSERT_EQ(1, ORBAEBox9705FanControl(Handle(host, 2), 5));
    EXPECT_EQ(0x01, chip.registers[20]);
}

TEST_F(EboxTest, DiskLedsStayInsideTheChipsDisks)
{
    std::string h3 = Host("host1", "3726", "0", "QK735");  // four disks
    FakePmChip &chip3 = Chip(h3, false);
    ORBA_EBOX_HANDLE *a = Handle(h3, 1);
    ASSERT_EQ(1, ORBAEBox3xxxLedDiskStatusControl(a, EBOX_LED_SET, 3));
    EXPECT_EQ(0x8, chip3.output);
    // Disks count from 0, so 4 is the first number past a four-disk unit. The last call has a good
    // disk but an unknown action.
    EXPECT_EQ(0, ORBAEBox3xxxLedDiskStatusControl(a, EBOX_LED_SET, 4));
    EXPECT_EQ(0, ORBAEBox3xxxLedDiskStatusControl(a, EBOX_LED_SET, -1));
    EXPECT_EQ(0, ORBAEBox3xxxLedDiskStatusControl(a, 5, 0));

    std::string h9 = Host("host2", "9705", "0", "QK762");
    FakePmChip &chip9 = Chip(h9, true);
    ORBA_EBOX_HANDLE *b = Handle(h9, 2);
    chip9.registers[17] = 0xFF;
    // Disk 4 is bit 4: 0xFF without 0x10 is 0xEF. Clearing all five disks later takes bits 0 to 4
    // and leaves 0xE0, so the upper three bits are not the LEDs' to change.
    ASSERT_EQ(1, ORBAEBox9705LedDiskStatusControl(b, EBOX_LED_CLEAR, 4));
    EXPECT_EQ(0xEF, chip9.registers[17]);
    OLIBCErrSet(0, "", 0);
    EXPECT_EQ(0, ORBAEBox9705LedDiskStatusControl(b, EBOX_LED_SET, 5));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    ASSERT_EQ(1, ORBAEBox9705LedDiskStatusAllControl(b, EBOX_LED_CLEAR));
    EXPECT_EQ(0xE0, chip9.registers[17]);
}

TEST_F(EboxTest, PowerSuppliesAreCountedFromTheirBits)
{
    std::string host = Host("host2", "9705", "0", "QK4867qz");
    FakePmChip &chip = Chip(host, true);
    ORBA_EBOX_HANDLE *h = Handle(host, 2);
    int mask = -1;
    // 0x20 says the unit is on and 0x80 is the second supply, so the count is 1 and the mask 2.
    // The return value counts supplies; the mask tells which ones.
    chip.registers[18] = 0x20 | 0x80;
    EXPECT_EQ(1, ORBAEBox9705RedundantPowerStatGet(h, &mask));
    EXPECT_EQ(2, mask);
    chip.registers[18] = 0x40 | 0x80;  // off: the power answer is returned
    EXPECT_EQ(0, ORBAEBox9705RedundantPowerStatGet(h, &mask));
    EXPECT_EQ(0, mask);

    std::string h3 = Host("host1", "3726", "0", "QK4836qz");
    FakePmChip &chip3 = Chip(h3, false);
    // On the 3xxx the supplies are bits 5 and 6 of input 4: 0x60 gives mask 3 and count 2.
    chip3.inputs[4] = 0x20 | 0x40;
    EXPECT_EQ(2, ORBAEBox3xxxRedundantPowerStatGet(Handle(h3, 1), &mask));
    EXPECT_EQ(3, mask);
}

TEST_F(EboxTest, RackUnitFansAreReadFromInput6WithFans0And2Swapped)
{
    std::string host = Host("host1", "3726", "0", "QK4836");
    FakePmChip &chip = Chip(host, false);
    // 0x4 shifted right by 2 is 0x1, fan 0. Fans 0 and 2 change places, so the answer is 0x4.
    chip.inputs[6] = 0x4;  // fan 0 after the shift
    ORBA_EBOX_HANDLE *h = Handle(host, 1);
    EXPECT_EQ(4, h->WhichFanErr(h, nullptr));
    EXPECT_EQ((std::vector<uint64_t>{100000, 100000}), Sleeps()) << "three samples 100 ms apart";
    chip.inputs[6] = 0x2;  // off: no fan counts as failed
    EXPECT_EQ(0, h->WhichFanErr(h, nullptr));
}

TEST_F(EboxTest, SingleFanUnitsReportAFailureOnlyWhilePowered)
{
    std::string host = Host("host1", "3726", "0", "QK735");
    FakePmChip &chip = Chip(host, false);
    ORBA_EBOX_HANDLE *h = Handle(host, 1);
    // Bit 0 reports the fan and bit 1 says the unit is off. 0x1 is a failure, 0x3 is not, since a
    // fan at rest in a unit that is off is normal. A failed reading gives -1, so callers must not
    // treat every non-zero answer as a bad fan.
    chip.inputs[4] = 0x1;
    EXPECT_EQ(1, ORBAEBox3xxxWhichFanErrSingle(h, nullptr));
    chip.inputs[4] = 0x3;
    EXPECT_EQ(0, ORBAEBox3xxxWhichFanErrSingle(h, nullptr));
    chip.failRead = true;
    EXPECT_EQ(-1, ORBAEBox3xxxWhichFanErrSingle(h, nullptr));
}

TEST_F(EboxTest, FanSpeedsReadBackAsTheLowestModeOfTheirGroup)
{
    std::string h9 = Host("host2", "9705", "0", "QK762");
    FakePmChip &chip = Chip(h9, true);
    ORBA_EBOX_HANDLE *h = Handle(h9, 2);
    chip.registers[18] = 0x20;
    // Reading cannot give back the exact mode that was set: modes 2 and 4 both store 2, which
    // reads as 4, and modes 6 and 9 both store 0, which reads as 6.
    const int expected[] = {6, 5, 4, 1};
    for (int bits = 0; bits < 4; ++bits) {
        chip.registers[20] = bits;
        EXPECT_EQ(expected[bits], ORBAEBox9705FanSpeedGet(h)) << bits;
    }
    chip.registers[18] = 0x21;  // a failed fan
    EXPECT_EQ(1, ORBAEBox9705FanSpeedGet(h));
}

TEST_F(EboxTest, AUnitSpreadsDiskLedsOverItsChips)
{
    // Three port multipliers of three disks each: disk 7 is the third chip's disk 1.
    std::string hosts[3];
    FakePmChip *chips[3];
    for (int i = 0; i < 3; ++i) {
        hosts[i] = Host("host" + std::to_string(i + 1), "3726", std::to_string(i).c_str(), "QK4836");
        chips[i] = &Chip(hosts[i], false);
        chips[i]->output = -1;
    }
    ORBA_EBOX_HANDLE unit;
    ASSERT_EQ(1, ORBAEBoxUnitHandleGet(hosts[0].c_str(), &unit, 1));
    // The unit handle comes with a first list member that still has to be filled for its own chip;
    // the others are appended behind it.
    ASSERT_EQ(1, ORBAEBoxHandleGet(hosts[0].c_str(), unit.pNext, 1));
    ORBA_EBOX_HANDLE *tail = unit.pNext;
    for (int i = 1; i < 3; ++i) {
        // Zeroed memory leaves pNext null, which ends the list until another member is hung on.
        tail->pNext = static_cast<ORBA_EBOX_HANDLE *>(calloc(1, sizeof(ORBA_EBOX_HANDLE)));
        ASSERT_EQ(1, ORBAEBoxHandleGet(hosts[i].c_str(), tail->pNext, i + 1));
        tail = tail->pNext;
    }
    EXPECT_EQ(9, unit.MaxDiskGet(&unit));
    // The first two chips take disks 0 to 5, so 7 - 6 = 1 is left for the third and its output is
    // 1 << 1 = 0x2.
    EXPECT_EQ(1, unit.LedDiskStatusControl(&unit, EBOX_LED_SET, 7));
    EXPECT_EQ(-1, chips[0]->output);
    EXPECT_EQ(-1, chips[1]->output);
    EXPECT_EQ(0x2, chips[2]->output);
    // Nine disks are numbered 0 to 8, so 9 belongs to no chip.
    EXPECT_EQ(0, unit.LedDiskStatusControl(&unit, EBOX_LED_SET, 9));
    EXPECT_STREQ("Orbalith-QK4836", unit.UniqueGet(&unit));
    char list[512] = "";
    EXPECT_EQ(1, unit.DeviceListGet(&unit, list, sizeof list));
    EXPECT_STREQ("/dev/sdca,/dev/sdcb/dev/sdca,/dev/sdcb/dev/sdca,/dev/sdcb", list);
    EXPECT_EQ(1, unit.Wait(&unit)) << "never locks: its chips take their own locks";
    // unit itself is on the stack; only the members behind it are freed.
    ORBAEBoxHandleListFree(unit.pNext);
}

TEST(UnitHandle, AnswersWithoutChips)
{
    // With no list behind it the unit has nobody to ask, and the fallback depends on the member:
    // power state -1 for unknown, fan speed 1, the model "Unknown". Two of the LED calls answer 1
    // with nothing to do, while the one for all disk LEDs answers 0.
    ORBA_EBOX_HANDLE unit{};
    EXPECT_EQ(17, ORBAEBoxUnitGpioAddrGet(&unit, 17));
    EXPECT_EQ(-1, ORBAEBoxUnitIsPowerOn(&unit, nullptr));
    EXPECT_EQ(1, ORBAEBoxUnitFanSpeedGet(&unit));
    EXPECT_STREQ("Unknown", ORBAEBoxUnitUniqueGet(&unit));
    EXPECT_EQ(-1, ORBAEBoxUnitIsSupportPowerBtnDisable(&unit));
    EXPECT_EQ(1, ORBAEBoxUnitDeepSleepLedCtl(&unit, 1));
    EXPECT_EQ(1, ORBAEBoxUnitLedDiskLight(&unit, 1));
    EXPECT_EQ(0, ORBAEBoxUnitLedDiskStatusAllControl(&unit, EBOX_LED_SET));
    int mask = 0;
    EXPECT_EQ(-1, ORBAEBoxUnitRedundantPowerStatGet(&unit, &mask));
    EXPECT_EQ(-1, ORBAEBoxUnitRedundantPowerStatGet(nullptr, &mask));
    OLIBCErrSet(0, "", 0);
    EXPECT_EQ(-1, ORBAEBoxUnitSwitchModeGet(nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
}

}  // namespace

namespace {

// Takes the place of a handle's Wait; 0 means the lock was not had.
int LockRefused(ORBA_EBOX_HANDLE *)
{
    return 0;
}

// Gives the lock back but reports a failure.
int SignalReportsFailure(ORBA_EBOX_HANDLE *h)
{
    // The semaphore is really released, so a later wait on this host does not block.
    ORBAEBox3xxxSignal(h);
    return 0;
}

// A chip whose host lock cannot be had is never written; one whose lock cannot be given back keeps
// the change made under it. Only the 3826 members store the failure as a code.
TEST_F(EboxTest, A3xxxChangeRunsOnlyUnderItsHostLock)
{
    std::string plain = Host("host1", "3726", "0", "QK735");
    FakePmChip &plainChip = Chip(plain, false);
    std::string button = Host("host2", "3826", "0", "NK853");
    FakePmChip &buttonChip = Chip(button, false);

    ORBA_EBOX_HANDLE *h = Handle(plain, 1);
    h->Wait = LockRefused;
    OLIBCErrSet(0, "", 0);
    // Each change calls Wait through the handle's slot, which is how the replacement takes effect,
    // and gives up before its first word.
    EXPECT_EQ(0, ORBAEBox3xxxFanControl(h, 1));
    EXPECT_EQ(0, ORBAEBox3xxxPowerControl(h, 1));
    EXPECT_EQ(0, ORBAEBox3xxxPsuBuzzerMute(h));
    EXPECT_TRUE(plainChip.words.empty()) << "nothing reaches the chip without the lock";
    EXPECT_EQ(0, OLIBCErrGet()) << "the 3726 members only log";

    ORBA_EBOX_HANDLE *b = Handle(button, 2);
    b->Wait = LockRefused;
    buttonChip.inputs[5] = 0;  // the button is enabled
    // Words already sent are left out of the count, so the check below covers this call only.
    size_t before = buttonChip.words.size();
    EXPECT_EQ(0, ORBAEBox3826PowerBtnDisableSet(b, 1));
    EXPECT_EQ(OLIBC_ERR_EXEC, OLIBCErrGet());
    for (size_t i = before; i < buttonChip.words.size(); ++i) {
        // 0x380 is 7 << 7, the bits that select an input. The button state is read before the lock
        // is asked for, so such words may appear, but any other bit would be an output word.
        EXPECT_EQ(0u, buttonChip.words[i] & ~0x380u) << "only input selections, no output word";
    }

    // A real wait again, so that the change goes through and only giving the lock back goes wrong.
    b->Wait = ORBAEBox3xxxWait;
    b->Signal = SignalReportsFailure;
    OLIBCErrSet(0, "", 0);
    // A success with an error code set: the return value speaks for the change, the stored code
    // for the lock.
    EXPECT_EQ(1, ORBAEBox3826PowerBtnDisableSet(b, 1)) << "the change was made under the lock";
    EXPECT_EQ(0x8000, buttonChip.output & 0x8000);
    EXPECT_EQ(OLIBC_ERR_EXEC, OLIBCErrGet()) << "the lock not given back is reported";
}

}  // namespace
