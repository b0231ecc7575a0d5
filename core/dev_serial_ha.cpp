#include "core/dev_serial_ha.h"

#include "core/capability.h"
#include "core/dev_serial.h"
#include "core/ha_route.h"

int ORBADevSerialReaderHaAware(char *buf, int cbBuf)
{
    if (1 == OLIBCHaRouteIsRunning()) {
        return OLIBCHaRouteSerialGet(1, buf, cbBuf);
    }
    // The two heads of a dual-head model share one chassis and have no custom serial of their own.
    if (1 == OLIBCConfSupportDualHead()) {
        return -1;
    }
    return ORBADevSerialNumberGet(buf, cbBuf, ORBA_DEV_SERIAL_CUSTOM);
}
