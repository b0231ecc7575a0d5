#include "core/ha_route.h"

namespace {

// Constant-initialised, so a registration from another library's constructor finds it ready
// whatever the order in which the constructors run.
constinit const OLIBC_HA_ROUTE *gpRoute = nullptr;

}  // namespace

const OLIBC_HA_ROUTE *OLIBCHaRouteRegister(const OLIBC_HA_ROUTE *pRoute)
{
    const OLIBC_HA_ROUTE *previous = gpRoute;
    gpRoute = pRoute;
    return previous;
}

int OLIBCHaRouteIsRunning()
{
    if (nullptr == gpRoute || nullptr == gpRoute->pfnIsRunning) {
        return 0;
    }
    return 1 == gpRoute->pfnIsRunning() ? 1 : 0;
}

int OLIBCHaRouteSerialGet(int custom, char *buf, int cbBuf)
{
    if (nullptr == gpRoute || nullptr == gpRoute->pfnSerialGet) {
        return -1;
    }
    return 0 == gpRoute->pfnSerialGet(custom, buf, cbBuf) ? 0 : -1;
}
