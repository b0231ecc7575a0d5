// The platform's devices against a scripted BIOS device: the expansion-unit support query, the
// power-on schedule across time zones, front-panel commands and MTD geometry.
#include "hardware/system/platform.h"

#include "core/error.h"
#include "tests/fakes/fake_platform_dev.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct ShiftCase {
    // The sign is that of the C library's timezone: UTC is local time plus shift, so zones east of
    // UTC are negative.
    long shift;  // seconds west of UTC
    // weekday is a mask with one bit for each day, 0x01 for the first and 0x40 for the last, so
    // one entry can name several days.
    int minute, hour, weekday;
    int utcMinute, utcHour, utcWeekday;
};
class ScheduleToUtc : public ::testing::TestWithParam<ShiftCase> {};
TEST_P(ScheduleToUtc, MovesTimeAndWeekdays)
{
    const ShiftCase &c = GetParam();
    ORBA_POWER_SCHEDULE local{};
    local.count = 2;
    local.enabled = 1;
    local.entries[0] = {static_cast<uint8_t>(c.minute), static_cast<uint8_t>(c.hour), static_cast<uint8_t>(c.weekday)};
    local.entries[2] = {1, 2, 3};  // past the count: not converted, not sent
    // utc starts unset, so the zero expected in entries[2] must be written by the conversion
    // itself.
    ORBA_POWER_SCHEDULE utc;
    ORBAPowerScheduleToUtc(&local, &utc, c.shift);
    EXPECT_EQ(c.utcMinute, utc.entries[0].minute);
    EXPECT_EQ(c.utcHour, utc.entries[0].hour);
    EXPECT_EQ(c.utcWeekday, utc.entries[0].weekday);
    EXPECT_EQ(0, utc.entries[2].hour);
    EXPECT_EQ(2, utc.count);
}
// A change of day rotates the mask within seven bits: one day back takes 0x01 to 0x40, and 0x7F
// stays as it is whatever the shift. With -34200, 23:45 less 9:30 is 14:15 on the same day, so the
// mask does not move.
INSTANTIATE_TEST_SUITE_P(Zones, ScheduleToUtc, ::testing::Values(
    ShiftCase{-18000, 10, 3, 0x02, 10, 22, 0x01},   // five hours east: the day before
    ShiftCase{-18000, 10, 3, 0x01, 10, 22, 0x40},   // the first day wraps to the last
    ShiftCase{18000, 10, 22, 0x40, 10, 3, 0x01},    // five hours west: the day after, wrapping
    ShiftCase{-19800, 20, 0, 0x08, 50, 18, 0x04},   // half an hour borrowed from the hour
    ShiftCase{-34200, 45, 23, 0x40, 15, 14, 0x40},
    ShiftCase{12600, 40, 23, 0x7F, 10, 3, 0x7F},    // 3:30 west: minutes carry into the hour
    ShiftCase{0, 59, 23, 0x15, 59, 23, 0x15},
    ShiftCase{-88200, 10, 0, 0x04, 40, 23, 0x01},   // 24:30 east: 23:40 two days before
    ShiftCase{89940, 59, 23, 0x01, 58, 0, 0x04}));  // 24:59 west: 00:58 two days after

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        savedTz_ = nullptr != tz ? tz : "";
        // An unset TZ and an empty one mean different zones to the C library, so the text alone is
        // not enough to restore it.
        hadTz_ = nullptr != tz;
    }
    void TearDown() override
    {
        if (hadTz_) {
            setenv("TZ", savedTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The C library keeps the zone it last read, so it has to read TZ again or the next test
        // would run in this one's zone.
        tzset();
    }
    FakePlatformDev dev_;

private:
    std::string savedTz_;
    bool hadTz_ = false;
};

TEST_F(PlatformTest, ADisabledScheduleReachesTheDeviceUnchanged)
{
    ORBA_POWER_SCHEDULE s{};
    s.count = 1;
    s.enabled = 0;
    s.entries[0] = {10, 3, 0x02};
    ASSERT_EQ(0, ORBAAutoPowerOnSet(&s));
    ASSERT_EQ(1u, dev_.schedules.size());
    EXPECT_EQ(0, memcmp(&s, &dev_.schedules[0], sizeof s));
    ASSERT_EQ(1u, dev_.commands.size());
    // The code tells the device whether the schedule is on: 0x5701 here for a disabled one, 0x5700
    // for an enabled one.
    EXPECT_EQ(0x5701, dev_.commands[0].code);
    // OpenCount() is what is still open, while opens keeps a record of each open, so 0 means that
    // the device was closed again.
    EXPECT_EQ(0, dev_.OpenCount());
}

TEST_F(PlatformTest, AnEnabledScheduleIsSentInUtc)
{
    // POSIX zone strings count hours west as positive, so "UTC-5" is ahead of UTC. 03:10 local
    // time is then 22:10 the day before, and the mask goes from 0x02 to 0x01.
    setenv("TZ", "UTC-5", 1);  // five hours east, no daylight saving
    EXPECT_EQ(-18000, ORBAPowerScheduleShiftGet());
    ORBA_POWER_SCHEDULE s{};
    s.count = 1;
    s.enabled = 1;
    s.entries[0] = {10, 3, 0x02};
    ASSERT_EQ(0, ORBAAutoPowerOnSet(&s));
    ASSERT_EQ(1u, dev_.schedules.size());
    EXPECT_EQ(22, dev_.schedules[0].entries[0].hour);
    EXPECT_EQ(0x01, dev_.schedules[0].entries[0].weekday);
    ASSERT_EQ(1u, dev_.commands.size());
    EXPECT_EQ(0x5700, dev_.commands[0].code);
}

TEST_F(PlatformTest, ACountOutsideTheRecordIsRefusedBeforeAnythingIsOpened)
{
    ORBA_POWER_SCHEDULE s{};
    s.enabled = 1;
    // The record has 100 entries, so a count of 101 would already take the conversion past its
    // end. 100 itself is accepted at the end of the test.
    for (int count : {101, -1, 1000000}) {
        s.count = count;
        // Clears the error of the previous round, so the code read below was set by this call.
        OLIBCErrSet(0, "", 0);
        EXPECT_EQ(-1, ORBAAutoPowerOnSet(&s)) << count;
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETER, OLIBCErrGet());
    }
    EXPECT_EQ(-1, ORBAAutoPowerOnSet(nullptr));
    EXPECT_TRUE(dev_.opens.empty());
    s.count = 100;
    EXPECT_EQ(0, ORBAAutoPowerOnSet(&s));
}

TEST_F(PlatformTest, AFailedScheduleSendsNoCommand)
{
    // The schedule goes to the device before the command. If it fails, the command must not
    // follow, or the device would act on a schedule it never received, and the device is closed on
    // this way out too.
    dev_.scheduleErrno = EIO;
    ORBA_POWER_SCHEDULE s{};
    EXPECT_EQ(-1, ORBAAutoPowerOnSet(&s));
    EXPECT_TRUE(dev_.commands.empty());
    EXPECT_EQ(0, dev_.OpenCount());
    dev_.missing.insert(ORBA_BIOS_DEVICE);
    EXPECT_EQ(-1, ORBAAutoPowerOnSet(&s));
    EXPECT_EQ(-1, ORBABiosDevOpen());
}

TEST_F(PlatformTest, FrontPanelCommandsCarryAtMost127BytesOfData)
{
    std::string data(200, 'x');
    dev_.frontPanelAnswer = 5;
    // The result is the panel's own answer, not just 0 or -1.
    EXPECT_EQ(5, ORBAHWExternalControl(0x4002, 200, data.data(), 1));
    ASSERT_EQ(1u, dev_.commands.size());
    const ORBA_FRONT_PANEL_CMD &cmd = dev_.commands[0];
    EXPECT_EQ(0x4002, cmd.code);
    // value keeps the full 200 although only 127 bytes and a terminator fit in data, so it does
    // not tell how much data arrived.
    EXPECT_EQ(200, cmd.value);
    EXPECT_EQ(std::string(127, 'x'), std::string(cmd.data, strnlen(cmd.data, sizeof cmd.data)));
    EXPECT_EQ('\0', cmd.data[127]);

    dev_.frontPanelAnswer = 0;
    EXPECT_EQ(0, ORBAHWExternalControl(-0x10, 0, nullptr, 104)) << "sign-extended code";
    EXPECT_EQ(-0x10, dev_.commands.back().code);
    EXPECT_EQ(0, dev_.OpenCount());
}

TEST_F(PlatformTest, BadControlTypesAndArgumentsOpenNothing)
{
    EXPECT_EQ(-1, ORBAHWExternalControl(0x5200, 0, nullptr, 9));
    EXPECT_EQ(-1, ORBAHWExternalControl(0x5200, 0, nullptr, 100));
    EXPECT_EQ(-1, ORBAHWExternalControl(0x5200, 0, nullptr, 0));
    EXPECT_EQ(-1, ORBAHWExternalControl(0x5200, 3, nullptr, 1)) << "a length without data";
    EXPECT_EQ(-1, ORBAHWExternalControl(0x5200, -1, nullptr, 1)) << "a negative length is no length";
    char data[4] = "abc";
    // The same negative length was refused just above without data. With data it succeeds, but the
    // device is still not opened.
    EXPECT_EQ(0, ORBAHWExternalControl(0x5200, -1, data, 1)) << "a negative length sends nothing";
    EXPECT_TRUE(dev_.opens.empty());
}

struct UartCase {
    int code;
    const char *text;
    int length;
};
class UartText : public ::testing::TestWithParam<UartCase> {};
TEST_P(UartText, IsTheCodeTablesCharacters)
{
    int length = -1;
    const char *text = ORBAFrontPanelUartText(GetParam().code, &length);
    EXPECT_EQ(GetParam().length, length);
    // The text is compared by its length because it can be a NUL byte itself, which a string
    // comparison would take for an empty text.
    EXPECT_EQ(0, memcmp(GetParam().text, text, length));
}
// 0x5207 is "LA3", but 0x5208 has no text. A code without an entry gives one NUL byte with length
// 1, not a null pointer or a length of 0.
INSTANTIATE_TEST_SUITE_P(Codes, UartText, ::testing::Values(
    UartCase{0x4002, "4", 1}, UartCase{0x5101, "@", 1}, UartCase{0x5205, "LA1", 3}, UartCase{0x5207, "LA3", 3},
    UartCase{0x5301, "3", 1}, UartCase{0x5701, "r", 1}, UartCase{0x5801, "t", 1},
    UartCase{0x0901, ";", 1}, UartCase{0x1155, ";", 1}, UartCase{0x0800, "8", 1}, UartCase{0x10FF, "8", 1},
    UartCase{0x1234, "\0", 1}, UartCase{0x5208, "\0", 1}));

TEST_F(PlatformTest, MtdGeometryIsMemGetInfo)
{
    // The bytes run from 1 to 32, all different and none zero, so a shifted or short copy does not
    // compare equal.
    for (int i = 0; i < 32; ++i) {
        dev_.mtdInfo[i] = static_cast<unsigned char>(i + 1);
    }
    unsigned char info[40];
    memset(info, 0xEE, sizeof info);
    ASSERT_EQ(0, ORBAMTDGetDeviceInfo("/dev/mtd0", info, sizeof info));
    EXPECT_EQ(0, memcmp(dev_.mtdInfo, info, 32));
    EXPECT_EQ(0, info[35]) << "the rest of the buffer is cleared";
    // The geometry takes 32 bytes, so a buffer of 31 is refused instead of being filled in part.
    EXPECT_EQ(-1, ORBAMTDGetDeviceInfo("/dev/mtd0", info, 31));
    EXPECT_EQ(-1, ORBAMTDGetDeviceInfo("/dev/mtd9", info, sizeof info));
    EXPECT_EQ(-1, ORBAMTDGetDeviceInfo(nullptr, info, sizeof info));
    EXPECT_EQ(0, dev_.OpenCount());
}

// The support answer is kept for the process, so it is checked in a fresh one.
TEST(EboxSupport, OnlyAYesIsKept)
{
    // The threadsafe style runs the test program again for the child, which therefore starts
    // without an answer kept from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An answer of 3 is no yes and is not kept, nor is 0, so the device is asked again each time.
    // The 1 is kept, and the fourth call succeeds although the device is now missing. That makes
    // three opens for four calls, and the child reports the outcome through its exit code.
    EXPECT_EXIT(
        {
            FakePlatformDev dev;
            dev.supportAnswer = 3;
            int first = ORBAEBoxIsSupport();
            dev.supportAnswer = 0;
            int second = ORBAEBoxIsSupport();
            dev.supportAnswer = 1;
            int third = ORBAEBoxIsSupport();
            dev.missing.insert(ORBA_BIOS_DEVICE);
            int fourth = ORBAEBoxIsSupport();  // answered without asking
            size_t asked = dev.opens.size();
            _exit(0 == first && 0 == second && 1 == third && 1 == fourth && 3 == asked ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
