/*
 * Checks the HA route, a shared slot for a table of function pointers that the OLIBCHaRoute calls
 * go through. The fakes Running and Serial take their answers from globals, so a test sets a
 * global and then asks the route. A registration outlives the test that made it, so tests that
 * register a table end by registering null.
 */
#include "core/ha_route.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// This binary links no HA library, so the route starts empty.
TEST(HaRoute, WithoutAnHaLibraryHaDoesNotRun)
{
    char buf[36] = "untouched";
    EXPECT_EQ(0, OLIBCHaRouteIsRunning());
    EXPECT_EQ(-1, OLIBCHaRouteSerialGet(1, buf, sizeof buf));
    EXPECT_STREQ("untouched", buf);
}

int gRunning = 0;
int gSerialResult = 0;
int gLastCustom = -1;

int Running() { return gRunning; }
int Serial(int custom, char *buf, int cbBuf)
{
    // Recorded to show that the route passes the argument through.
    gLastCustom = custom;
    if (0 == gSerialResult) {
        snprintf(buf, cbBuf, "%s", 0 == custom ? "HA0001" : "HACUSTOM1");
    }
    return gSerialResult;
}

TEST(HaRoute, ARegisteredTableAnswersUntilItIsTakenBack)
{
    // Static because the route keeps the pointer itself: the later null registration returns this
    // same address.
    static const OLIBC_HA_ROUTE route = {Running, Serial};
    ASSERT_EQ(nullptr, OLIBCHaRouteRegister(&route));
    char buf[36] = "";
    gRunning = 1;
    EXPECT_EQ(1, OLIBCHaRouteIsRunning());
    gRunning = 0;
    EXPECT_EQ(0, OLIBCHaRouteIsRunning());
    gRunning = -1;  // a failed test is no "running"
    EXPECT_EQ(0, OLIBCHaRouteIsRunning());

    gSerialResult = 0;
    EXPECT_EQ(0, OLIBCHaRouteSerialGet(1, buf, sizeof buf));
    EXPECT_STREQ("HACUSTOM1", buf);
    EXPECT_EQ(1, gLastCustom);
    EXPECT_EQ(0, OLIBCHaRouteSerialGet(0, buf, sizeof buf));
    EXPECT_STREQ("HA0001", buf);
    gSerialResult = -1;
    EXPECT_EQ(-1, OLIBCHaRouteSerialGet(1, buf, sizeof buf));

    EXPECT_EQ(&route, OLIBCHaRouteRegister(nullptr));
    gRunning = 1;
    EXPECT_EQ(0, OLIBCHaRouteIsRunning());
}

// A table without a serial reader still answers whether HA runs.
TEST(HaRoute, AMissingEntryAnswersAsNothingRegistered)
{
    static const OLIBC_HA_ROUTE route = {Running, nullptr};
    OLIBCHaRouteRegister(&route);
    gRunning = 1;
    char buf[36] = "";
    EXPECT_EQ(1, OLIBCHaRouteIsRunning());
    EXPECT_EQ(-1, OLIBCHaRouteSerialGet(1, buf, sizeof buf));
    OLIBCHaRouteRegister(nullptr);
}

}  // namespace
