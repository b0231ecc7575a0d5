#include "core/ha_route.h"
#include "ha/ha.h"
#include "ha/ha_host.h"

#include <gtest/gtest.h>

// A program that links the HA library finds the route filled before main, with nothing called.
TEST(HaRouteRegistered, LinkingTheHaLibraryRegistersItsAnswers)
{
    const OLIBC_HA_ROUTE *route = OLIBCHaRouteRegister(nullptr);
    ASSERT_NE(nullptr, route);
    EXPECT_EQ(&HAIsRunning, route->pfnIsRunning);
    EXPECT_EQ(&HAGetSN, route->pfnSerialGet);
    OLIBCHaRouteRegister(route);
}
