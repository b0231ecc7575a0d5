/*
 * Reads a module's serial number by running sg_vpd on a device node and scanning its output for
 * the unit serial number line. ORBAEnclosureModuleSNGet picks the master expander from the
 * enclosure's list and passes its node to ORBAEnclosureExpanderModuleSNGet, which runs the tool
 * and fills the caller's buffer. A serial counts only if closing the tool's stream reports no
 * failure.
 */
#include "enclosure/module_sn.h"

#include <cstdio>
#include <syslog.h>

#include "core/error.h"
#include "core/popen.h"

int ORBAEnclosureExpanderModuleSNGet(const char *szNode, char *szBuf, int cbBuf)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_module_sn_get";
    static constexpr const char kSgVpd[] = "/usr/orba/sbin/sg_vpd";
    if (nullptr == szNode || nullptr == szBuf) {
        ORBA_LOG(LOG_ERR, "Bad parameters");
        return -1;
    }
    if (32 >= cbBuf) {
        ORBA_LOG(LOG_ERR, "Serial number buffer is too small");
        return -1;
    }
    char szDevice[128];
    snprintf(szDevice, sizeof szDevice, "/dev/%s", szNode);
    char szCommand[256];
    // Used in the log messages only; the tool gets its arguments one by one through OLIBCPopen,
    // whose list ends with a null pointer.
    snprintf(szCommand, sizeof szCommand, "%s --page sn %s", kSgVpd, szDevice);
    FILE *fp = OLIBCPopen(kSgVpd, "r", "--page", "sn", szDevice, nullptr);
    if (nullptr == fp) {
        ORBA_LOG(LOG_ERR, "Popen failed. Command = %s", szCommand);
        return -1;
    }
    char szLine[512];
    char szFormat[32];
    // The width keeps sscanf inside both buffers: cbBuf 64 gives %63s, and 481 or more gives
    // %480s, below the 512 bytes of szSerial. The %s stops at white space, so the newline is
    // dropped.
    snprintf(szFormat, sizeof szFormat, "  Unit serial number: %%%ds", cbBuf - 1 < 480 ? cbBuf - 1 : 480);
    int rc = -1;
    while (nullptr != fgets(szLine, sizeof szLine, fp)) {
        char szSerial[512] = "";
        if (1 == sscanf(szLine, szFormat, szSerial)) {
            snprintf(szBuf, cbBuf, "%s", szSerial);
            rc = 0;
            break;
        }
    }
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "Can't find the module sn. Command = %s", szCommand);
    }
    // A serial line from a tool that did not end by itself may be cut short: no answer.
    if (0 > OLIBCPcloseExit(fp) && 0 == rc) {
        ORBA_LOG(LOG_ERR, "Popen failed. Command = %s", szCommand);
        szBuf[0] = '\0';
        rc = -1;
    }
    return rc;
}

int ORBAEnclosureModuleSNGet(const ENCLOSURE_INFO *pInfo, char *szBuf, int cbBuf)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_module_sn_get";
    if (32 >= cbBuf) {
        ORBA_LOG(LOG_ERR, "Serial number buffer is too small");
        return -1;
    }
    if (nullptr == pInfo || nullptr == szBuf) {
        ORBA_LOG(LOG_ERR, "Incorrect parameter");
        return -1;
    }
    // The first master in list order decides; without one the result is -1 and szBuf stays
    // untouched.
    for (const EXPANDER_INFO_LIST *pExp = pInfo->expanderInfoList; nullptr != pExp; pExp = pExp->pNext) {
        if (pExp->master) {
            return ORBAEnclosureExpanderModuleSNGet(pExp->szExpanderDevNode, szBuf, cbBuf);
        }
    }
    return -1;
}
