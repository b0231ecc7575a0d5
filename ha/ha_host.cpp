/*
 * Two lookups fill a caller's buffer, each with a preferred source and a second one. The serial
 * number comes from ha.conf, or from the chassis serial file when ha.conf gives none. The host
 * name comes from ha.conf while HA runs and from the machine otherwise.
 */
#include "ha/ha_host.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "core/fd.h"
#include "core/marker.h"
#include "core/guards.h"
#include "core/strutil.h"
#include "ha/ha.h"
#include "ha/ha_conf.h"
#include "ha/ha_hostname.h"
#include "ha/ha_priority.h"
#include "ha/ha_types.h"

namespace {
namespace unit_sn {
constexpr const char ORBA_UNIT[] = "ha_get_sn";
}
namespace unit_conf {
constexpr const char ORBA_UNIT[] = "conf";
}

constexpr const char kChassisSerial[] = "/tmp/orba-chassis-serial-number";
}  // namespace

int HAGetSN(int custom, char *buf, int len)
{
    using unit_sn::ORBA_UNIT;
    HAPriorityRaise raise;
    if (nullptr == buf || 0 >= len) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    if (0 == HAGetConfValue(custom ? HA_CONF_HA_SN_CUSTOM : HA_CONF_HA_SN, 0, buf, len)) {
        return 0;
    }
    HA_LOG(LOG_ERR, "Failed to get HA serial number from conf.");
    // Anyone may create files in /tmp: a link, a FIFO (whose open would wait for a writer for ever) or
    // another user's file at the name is not the chassis serial.
    UniqueFile fp = OrbaTrustedFileOpen(kChassisSerial);
    // Room for 35 characters and the terminator; fgets stops there or at the line's end.
    char serial[36] = {};
    if (!fp) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
    } else if (nullptr == fgets(serial, sizeof serial, fp.get())) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
    } else if (0 <= OLIBCStrTrimSpace(serial, nullptr)) {
        // A serial longer than the buffer is cut and still answered with 0: a len of 8 keeps 7
        // characters.
        snprintf(buf, static_cast<size_t>(len), "%s", serial);
        return 0;
    }
    HA_LOG(LOG_ERR, "Failed to get serial number");
    return -1;
}

int HAGetHostname(char *buf, unsigned len, int isLocal)
{
    using unit_conf::ORBA_UNIT;
    HAPriorityRaise raise;
    // HANetLnxGetHostname is not told the length and may write up to 64 bytes.
    if (HA_HOSTNAME_SIZE > len) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    // While HA runs, a failed read of ha.conf gives -1 rather than the machine's name.
    if (1 == HAIsRunning()) {
        if (0 != HAGetConfValue(isLocal ? HA_CONF_LOCAL_HOST : HA_CONF_REMOTE_HOST, 0, buf, static_cast<int>(len))) {
            HA_LOG(LOG_ERR, "Failed to get host from conf.");
            return -1;
        }
        return 0;
    }
    if (0 > HANetLnxGetHostname(buf)) {
        HA_LOG(LOG_ERR, "Failed to get hostname.[0x%04X %s:%d]", OLIBCErrGet(), OLIBCErrorGetFile(),
               OLIBCErrorGetLine());
        return -1;
    }
    return 0;
}
