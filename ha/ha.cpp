#include "ha/ha.h"

#include <cerrno>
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

int HARunningAnswerIn(const HA_STATE_FILES *pFiles)
{
    // Any local user can create files in /tmp: a flag counts only as root's own regular file.
    if (OrbaMarkerIsTrusted(pFiles->szRunning)) {
        return 1;
    }
    if (OrbaMarkerIsTrusted(pFiles->szNotRunning)) {
        return 0;
    }
    // HA runs only when both keys say "yes": one that says otherwise decides alone, even when the
    // other file could not be read; the run file is read only when the support file did not say no.
    const int supported = OrbaFileKeyAnswer(pFiles->szSupportConf, "support_ha", "yes");
    const int err = errno;
    const int run = 0 == supported ? 0 : OrbaFileKeyAnswer(pFiles->szRunConf, "runha", "yes");
    if (1 == supported && 1 == run) {
        return 1;
    }
    if (0 != supported && 0 != run) {
        if (0 > supported) {
            errno = err;
        }
        return -1;
    }
    // The negative answer is cached for every later process until the HA package removes the marker.
    OLIBCFileTouch(pFiles->szNotRunning);
    return 0;
}

int HAIsRunningIn(const HA_STATE_FILES *pFiles)
{
    return 1 == HARunningAnswerIn(pFiles) ? 1 : 0;
}

int HAActiveNodeAnswerIn(const HA_STATE_FILES *pFiles)
{
    // The role file is looked at only when HA runs.
    const int running = HARunningAnswerIn(pFiles);
    if (1 != running) {
        return running;
    }
    return OrbaMarkerAnswer(pFiles->szRoleActive);
}

int HAPassiveNodeAnswerIn(const HA_STATE_FILES *pFiles)
{
    const int running = HARunningAnswerIn(pFiles);
    if (1 != running) {
        return running;
    }
    const int active = OrbaMarkerAnswer(pFiles->szRoleActive);
    return 0 > active ? -1 : 1 - active;
}

int HAIsActiveNodeIn(const HA_STATE_FILES *pFiles)
{
    return 1 == HAActiveNodeAnswerIn(pFiles) ? 1 : 0;
}

int HAIsRunning()
{
    return HAIsRunningIn(&gHAStateFiles);
}

int HARunningAnswer()
{
    return HARunningAnswerIn(&gHAStateFiles);
}

int HAActiveNodeAnswer()
{
    return HAActiveNodeAnswerIn(&gHAStateFiles);
}

int HAPassiveNodeAnswer()
{
    return HAPassiveNodeAnswerIn(&gHAStateFiles);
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
