/*
 * Turns the names of expanders and SCSI hosts into model ids by reading their descriptive strings
 * from the system and handing them to the matchers of the model tables. The expander lookups share
 * one helper that gathers both strings, and the combined lookup tries for a master id before a
 * slave id. A failed read comes back as 0, the same value as no match, so the return value alone
 * does not tell the two apart.
 */
#include "enclosure/model_lookup.h"

#include <cstdio>
#include <cstdlib>
#include <syslog.h>

#include "core/error.h"
#include "core/kv_read.h"
#include "enclosure/model_tables.h"
#include "enclosure/sys_readers.h"

namespace {

// The expander's model string and the platform string "Orbalith-<platform>": true when both read.
bool ExpanderStringsRead(const char *szExpanderName, char (&szModel)[64], char (&szPlatformString)[128])
{
    static constexpr const char ORBA_UNIT[] = "enclosure_model_id_get";
    if (nullptr == szExpanderName) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return false;
    }
    if (0 > ORBAEnclosureExpanderModelGet(szExpanderName, szModel, sizeof szModel)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "ORBAEnclosureExpanderModelGet() failed. expandername:%s", szExpanderName);
        return false;
    }
    char szPlatform[64] = "";
    if (0 > ORBAEnclosurePlatformNameRead(szPlatform, sizeof szPlatform, false)) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "ORBAEnclosureFileContentGet() failed, path /proc/%s",
                                ORBA_ENC_HW_VERSION_ENTRY);
        return false;
    }
    // The prefix adds 9 characters to at most 63 of the platform name, 72 in all, so the 128-byte
    // buffer always holds the result whole.
    snprintf(szPlatformString, sizeof szPlatformString, "%s-%s", "Orbalith", szPlatform);
    return true;
}
}  // namespace

int ORBAEnclosureMasterExpanderModelIdGet(const char *szExpanderName)
{
    char szModel[64] = "";
    char szPlatformString[128] = "";
    if (!ExpanderStringsRead(szExpanderName, szModel, szPlatformString)) {
        return 0;
    }
    return ORBAEnclosureMasterExpanderModelIdMatch(szModel, szPlatformString);
}

int ORBAEnclosureSlaveExpanderModelIdGet(const char *szExpanderName)
{
    char szModel[64] = "";
    char szPlatformString[128] = "";
    if (!ExpanderStringsRead(szExpanderName, szModel, szPlatformString)) {
        return 0;
    }
    return ORBAEnclosureSlaveExpanderModelIdMatch(szModel);
}

int ORBAEnclosureExpanderModelIdGet(const char *szExpanderName)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_model_id_get";
    if (nullptr == szExpanderName) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return 0;
    }
    // A master id wins; 0 leads to the slave lookup, which reads the strings again. For "AIC
    // 12G-4U60: Edge-L" the master step gives 0 and the slave step 11.
    int id = ORBAEnclosureMasterExpanderModelIdGet(szExpanderName);
    return 0 != id ? id : ORBAEnclosureSlaveExpanderModelIdGet(szExpanderName);
}

int ORBAEnclosureDirectHostModelIdGet(const char *szHostName)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_direct_host_model_id_get";
    char szPlatform[128] = "";
    if (nullptr == szHostName || 0 > ORBAEnclosurePlatformNameRead(szPlatform, sizeof szPlatform, true)) {
        ORBA_LOG(LOG_ERR, "Fail to get model name from /proc/%s.", ORBA_ENC_HW_VERSION_ENTRY);
        return 0;
    }
    char szBoard[491] = "";
    if (0 > ORBAEnclosureHostControllerModelGet(szHostName, szBoard, sizeof szBoard)) {
        ORBA_LOG(LOG_ERR, "ORBAEnclosureHostControllerModelGet() failed. host name:%s ", szHostName);
        return 0;
    }
    int id = ORBAEnclosureDirectHostModelIdMatch(szPlatform, szBoard);
    // The matcher's -1 for a board it cannot place becomes 0 here; its own 0, for a board string
    // beginning with "Eval Board", passes through without a log line.
    if (0 > id) {
        ORBA_LOG(LOG_ERR, "Unknown SAS controller at %s, board name: %s, model:%s", szHostName, szBoard, szPlatform);
        return 0;
    }
    return id;
}

int ORBAEnclosureEncMaxGet()
{
    char szValue[64] = "";
    if (0 < OLIBCFileGetKeyValue("/etc.defaults/orbainfo.conf", "sas_enclosure_max", szValue, sizeof szValue, 0)) {
        // atoi gives 0 for text that does not start with a number, so such a value reads the same
        // as a missing key.
        return atoi(szValue);
    }
    return 0;
}
