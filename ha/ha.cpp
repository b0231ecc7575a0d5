#include "ha/ha.h"

#include <cstdarg>

#include "core/file.h"
#include "core/kv_read.h"
#include "core/kv_write.h"
#include "core/marker.h"

[[maybe_unused]] static constexpr const char ORBA_UNIT[] = "ha";

const HA_STATE_FILES gHAStateFiles = {
    "/tmp/.ha.running",
    "/tmp/.ha.not.running",
    "/etc.defaults/orbainfo.conf",
    "/etc/orbainfo.conf",
    "/tmp/ha_role_active",
};

int HAIsRunningIn(const HA_STATE_FILES *pFiles)
{
    // Any local user can create files in /tmp: a flag counts only as root's own regular file.
    if (OrbaMarkerIsTrusted(pFiles->szRunning)) {
        return 1;
    }
    if (OrbaMarkerIsTrusted(pFiles->szNotRunning)) {
        return 0;
    }
    if (1 == OLIBCFileCheckKeyValue(pFiles->szSupportConf, "support_ha", "yes", 0) &&
        1 == OLIBCFileCheckKeyValue(pFiles->szRunConf, "runha", "yes", 0)) {
        return 1;
    }
    // The negative answer is cached for every later process until the HA package removes the marker.
    OLIBCFileTouch(pFiles->szNotRunning);
    return 0;
}

int HAIsActiveNodeIn(const HA_STATE_FILES *pFiles)
{
    return 1 == HAIsRunningIn(pFiles) && OrbaMarkerIsTrusted(pFiles->szRoleActive) ? 1 : 0;
}

int HAIsRunning()
{
    return HAIsRunningIn(&gHAStateFiles);
}

int HAIsActiveNode()
{
    return HAIsActiveNodeIn(&gHAStateFiles);
}

int HAReturnFalse()
{
    return 0;
}

int HAReturnTrue()
{
    return 1;
}

const char *HALevelWord(int priority)
{
    switch (LOG_PRI(priority)) {
    case LOG_EMERG:
        return "EMERG";
    case LOG_ALERT:
        return "ALERT";
    case LOG_CRIT:
        return "CRIT";
    case LOG_ERR:
        return "ERROR";
    case LOG_WARNING:
        return "WARN";
    case LOG_NOTICE:
        return "NOTICE";
    case LOG_INFO:
        return "INFO";
    default:
        return "DEBUG";
    }
}

void HASyslog(int priority, const char *format, ...)
{
    openlog(nullptr, LOG_PID | LOG_CONS, LOG_USER);
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}
