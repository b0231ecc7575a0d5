/*
 * Checks the clock arithmetic that yields a power-on hour and minute, and how the reboot command
 * runner answers null and names it does not take.
 */
#include "updater/updater_reboot.h"

#include <gtest/gtest.h>

namespace {

struct TimeCase {
    const char *label;
    int second, minute, hour, add;
    int onMinute, onHour;
};

class PowerOnTime : public testing::TestWithParam<TimeCase> {};

TEST_P(PowerOnTime, AddsMinutesRoundsSecondsAndWraps)
{
    const TimeCase &c = GetParam();
    const UPDT_POWER_ON_TIME on = UPDTPowerOnTime(c.second, c.minute, c.hour, c.add);
    EXPECT_EQ(c.onMinute, on.minute);
    EXPECT_EQ(c.onHour, on.hour);
}

// Thirty seconds or more count as a further minute: 10:15:30 plus 2 gives 10:18, while 10:15:29
// gives 10:17. The carry can pass midnight: 23:58:59 plus 1 gives 00:00.
INSTANTIATE_TEST_SUITE_P(
    Reboot, PowerOnTime,
    testing::Values(TimeCase{"running_half_past", 30, 15, 10, 2, 18, 10},
                    TimeCase{"running_seconds_29", 29, 15, 10, 2, 17, 10},
                    TimeCase{"running_midnight", 10, 58, 23, 2, 0, 0},
                    TimeCase{"running_hour_carry", 45, 57, 9, 2, 0, 10},
                    TimeCase{"installer_one_minute", 0, 0, 0, 1, 1, 0},
                    TimeCase{"installer_carry_and_wrap", 59, 58, 23, 1, 0, 0},
                    TimeCase{"installer_half_past_59", 30, 59, 12, 1, 1, 13}),
    [](const testing::TestParamInfo<TimeCase> &info) { return info.param.label; });

TEST(Reboot, RunAnswersByName)
{
    EXPECT_EQ(-1, UPDTRebootCmdRun(nullptr));
    // A name that only contains the word gets the same 1 as another program.
    EXPECT_EQ(1, UPDTRebootCmdRun("/sbin/halt"));
    EXPECT_EQ(1, UPDTRebootCmdRun("/sbin/reboot.bak"));
    EXPECT_EQ(1, UPDTRebootCmdRun("reboot/x"));
}

}  // namespace
