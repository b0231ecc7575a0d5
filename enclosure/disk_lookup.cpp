// The questions the disk library asks about one disk's device, answered from sysfs and the model
// tables; a disk whose device is gone is looked up in the snapshot list.
#include "enclosure/enclosure_lookup.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <syslog.h>

#include "core/error.h"
#include "core/file.h"
#include "core/guards.h"
#include "core/kv_read.h"
#include "core/path.h"
#include "core/popen.h"
#include "core/sleep.h"
#include "enclosure/discovery.h"
#include "enclosure/enclosure_list.h"
#include "enclosure/list_cache.h"
#include "enclosure/model_tables.h"
#include "enclosure/module_sn.h"
#include "hardware/disk/dm_lookup.h"

namespace {

constexpr char kMaker[] = "Orbalith-";

const char *WithoutMaker(const char *szModel)
{
    return 0 == strncmp(szModel, kMaker, strlen(kMaker)) ? szModel + strlen(kMaker) : szModel;
}

// Step 8: the device is gone; its enclosure comes from the snapshot list.
int ModelFromSnapshot(const char *szDevice, char *szBuf, int cbBuf, int blWithEncId)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_model_get_by_dev";
    const char *p = szDevice;
    if (0 == strncmp(p, "/dev/", 5)) {
        p += 5;
    }
    if (0 == strncmp(p, "sas", 3)) {
        p += 3;
    }
    int diskId = atoi(p);
    ENCLOSURE_LIST *pList = nullptr;
    if (0 > ORBAEnclosureSnapShotGet(&pList)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "failed to find enclosure list in snap shot");
        return -1;
    }
    std::unique_ptr<ENCLOSURE_LIST, void (*)(ENCLOSURE_LIST *)> guard{pList, ORBAEnclosureListFree};
    ENCLOSURE_INFO *pInfo = nullptr;
    if (nullptr == pList || 0 > ORBAEnclosureGetByDiskId(pList, &pInfo, diskId)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "failed to find enclosure by disk id, even in snap shot :%d", diskId);
        return -1;
    }
    char szModel[128] = "";
    if (0 > ORBAEnclosureModelGet(pInfo, szModel, sizeof szModel)) {
        ORBA_LOG(LOG_ERR, "Fail to ORBAEnclosureModelGet().");
        return -1;
    }
    int id = 0;
    if (0 > ORBAEnclosureIdGet(pInfo, &id)) {
        ORBA_LOG(LOG_ERR, "Fail to get enclosure id, %llx", pInfo->enclosureUnique);
        return -1;
    }
    if (1 == pInfo->isInternal || 0 == blWithEncId) {
        snprintf(szBuf, cbBuf, "%s", WithoutMaker(szModel));
    } else {
        snprintf(szBuf, cbBuf, "%s-%d", WithoutMaker(szModel), id);
    }
    return 0;
}

}  // namespace

int ORBAEnclosureModelGetByDev(const char *szDevice, char *szBuf, int cbBuf, int blWithEncId)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_model_get_by_dev";
    if (nullptr == szDevice || nullptr == szBuf || 0 >= cbBuf) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szDisk[16] = "";
    if (0 > ORBADiskDmDiskNameGet(szDevice, szDisk, sizeof szDisk) || !OrbaPathIsSafeComponent(szDisk)) {
        ORBA_LOG(LOG_ERR, "Failed to get phyical disk of device %s", szDevice);
        return -1;
    }
    char szSys[64];
    snprintf(szSys, sizeof szSys, "/sys/block/%s", szDisk);
    if (1 != OLIBCFileCheckDir(szSys)) {
        syslog(LOG_INFO, "%s:%d Device not exist, try snap shot :%s", ORBA_UNIT, __LINE__, szDevice);
        return ModelFromSnapshot(szDevice, szBuf, cbBuf, blWithEncId);
    }
    char szHost[4096] = "";
    char szExpander[4096] = "";
    if (0 > ORBAEnclosureDiskHostExpanderNameGet(szDisk, szHost, sizeof szHost, szExpander, sizeof szExpander)) {
        ORBA_LOG(LOG_ERR, "Failed to get host and expander name of %s", szDisk);
        return -1;
    }
    int model = '\0' != szExpander[0]
                    ? ORBAEnclosureModelIdGetByExpanderId(ORBAEnclosureExpanderModelIdGet(szExpander))
                    : ORBAEnclosureModelIdGetByHBAId(ORBAEnclosureDirectHostModelIdGet(szHost));
    if (0 == model) {
        ORBA_LOG(LOG_ERR, "Unknown enclosure model ID");
        return -1;
    }
    ENCLOSURE_MODEL_SPEC *pSpec = nullptr;
    if (0 > ORBAEnclosureModelSpecGet(model, &pSpec)) {
        ORBA_LOG(LOG_ERR, "Failed to get model spec of %d", model);
        return -1;
    }
    std::unique_ptr<ENCLOSURE_MODEL_SPEC, void (*)(ENCLOSURE_MODEL_SPEC *)> guard{pSpec, ORBAEnclosureModelSpecFree};
    const char *szName = WithoutMaker(pSpec->szModelName);
    if (1 == pSpec->isInternal || 0 == blWithEncId) {
        snprintf(szBuf, cbBuf, "%s", szName);
        return 0;
    }
    char szSg[64] = "";
    if (0 > ORBASESExpanderDevNodeGet(szExpander, szSg, sizeof szSg)) {
        ORBA_LOG(LOG_ERR, "ORBASESExpanderDevNodeGet() failed. expandername:%s ", szExpander);
        return -1;
    }
    char szKey[128];
    snprintf(szKey, sizeof szKey, "/dev/%s", szSg);
    char szId[32] = "";
    for (int attempt = 1;; ++attempt) {
        if (0 < OLIBCFileGetKeyValue(ORBA_SAS_ENCLOSURE_ID_MAPPING, szKey, szId, sizeof szId, 0)) {
            break;
        }
        OrbaSleepSeconds(2);
        if (31 <= attempt) {
            ORBA_LOG(LOG_ERR, "Get enclosure ID(%s) failed exceed max times", szKey);
            return -1;
        }
    }
    snprintf(szBuf, cbBuf, "%s-%s", szName, szId);
    return 0;
}

int ORBAEnclosureModelNameGetByDev(const char *szDevice, char *szBuf, int cbBuf)
{
    return ORBAEnclosureModelGetByDev(szDevice, szBuf, cbBuf, 0);
}

int ORBAEnclosureEncNameGetByDev(const char *szDevice, char *szBuf, int cbBuf)
{
    return ORBAEnclosureModelGetByDev(szDevice, szBuf, cbBuf, 1);
}

int ORBAEnclosureDiskHostExpanderNameGet(const char *szDisk, char *szHost, int cbHost, char *szExpander,
                                         int cbExpander)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_disk_host_expander_name_get";
    if (nullptr == szDisk || nullptr == szHost || nullptr == szExpander || 0 >= cbHost || 0 >= cbExpander ||
        !OrbaPathIsSafeComponent(szDisk)) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szPath[4096];
    snprintf(szPath, sizeof szPath, "%s%s", "/sys/block/", szDisk);
    char szReal[PATH_MAX];
    if (nullptr == realpath(szPath, szReal)) {
        ORBA_LOG(LOG_ERR, "failed to find realpath of %s", szPath);
        return -1;
    }
    szExpander[0] = '\0';
    szHost[0] = '\0';
    bool blHost = false;
    for (char *pSave = nullptr, *pPart = strtok_r(szReal, "/", &pSave); nullptr != pPart;
         pPart = strtok_r(nullptr, "/", &pSave)) {
        if (nullptr != strstr(pPart, "expander")) {
            snprintf(szExpander, cbExpander, "%s", pPart);
        }
        if (nullptr != strstr(pPart, "host")) {
            snprintf(szHost, cbHost, "%s", pPart);
            blHost = true;
        }
    }
    if (!blHost) {
        ORBA_LOG(LOG_ERR, "Failed to find %s's host", szDisk);
        return -1;
    }
    return 0;
}

int ORBAEnclosureSASSysfsAttrGetFromDisk(int type, const char *szDisk, char *szBuf, int cbBuf)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_sas_sysfs_attr_get_from_disk";
    static constexpr const char *kPatterns[] = {
        "/sys/block/%s/device/../../../phy-*",
        "/sys/block/%s/device/../../../../../expander-*",
        "/sys/block/%s/device/../../../../../host*",
    };
    if (0 > type || 2 < type || nullptr == szDisk || nullptr == szBuf || 0 >= cbBuf ||
        !OrbaPathIsSafeComponent(szDisk)) {
        return -1;
    }
    char szPattern[4096];
    snprintf(szPattern, sizeof szPattern, kPatterns[type], szDisk);
    OrbaGlob found;
    if (0 != glob(szPattern, 0, nullptr, &found.g) || 0 == found.g.gl_pathc) {
        ORBA_LOG(LOG_ERR, "failed to use glob to find disk path:%s", szPattern);
        return -1;
    }
    const char *p = strrchr(found.g.gl_pathv[0], '/');
    snprintf(szBuf, cbBuf, "%s", nullptr == p ? found.g.gl_pathv[0] : p + 1);
    return 0;
}

int ORBAEnclosureSASProtocolGet(const char *szDevice)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_sas_protocol_get";
    if (nullptr == szDevice) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return ORBA_SAS_PROTOCOL_UNKNOWN;
    }
    char szDisk[16] = "";
    if (0 > ORBADiskDmDiskNameGet(szDevice, szDisk, sizeof szDisk) || !OrbaPathIsSafeComponent(szDisk)) {
        ORBA_LOG(LOG_ERR, "Failed to get phyical disk of device %s", szDevice);
        return ORBA_SAS_PROTOCOL_UNKNOWN;
    }
    char szPath[128];
    snprintf(szPath, sizeof szPath, "/sys/block/%s/device", szDisk);
    char szReal[PATH_MAX];
    if (nullptr == realpath(szPath, szReal)) {
        return ORBA_SAS_PROTOCOL_UNKNOWN;
    }
    char *pTarget = strstr(szReal, "/target");
    if (nullptr == pTarget) {
        return ORBA_SAS_PROTOCOL_UNKNOWN;
    }
    *pTarget = '\0';
    const char *szEnd = strrchr(szReal, '/');
    if (nullptr == szEnd || !OrbaPathIsSafeComponent(szEnd + 1)) {
        return ORBA_SAS_PROTOCOL_UNKNOWN;
    }
    char szAttr[PATH_MAX + 64];
    snprintf(szAttr, sizeof szAttr, "/sys/class/sas_device/%s/%s", szEnd + 1, "target_port_protocols");
    char szProtocol[64] = "";
    OrbaUniqueFile fp{fopen(szAttr, "re")};
    if (!fp || nullptr == fgets(szProtocol, sizeof szProtocol, fp.get())) {
        return ORBA_SAS_PROTOCOL_UNKNOWN;
    }
    szProtocol[strcspn(szProtocol, "\n")] = '\0';
    struct Name {
        const char *sz;
        int code;
    };
    static constexpr Name kNames[] = {{"ssp", ORBA_SAS_PROTOCOL_SSP}, {"sata", ORBA_SAS_PROTOCOL_SATA},
                                      {"smp", ORBA_SAS_PROTOCOL_SMP}, {"stp", ORBA_SAS_PROTOCOL_STP}};
    for (const Name &name : kNames) {
        if (0 == strcmp(szProtocol, name.sz)) {
            return name.code;
        }
    }
    return ORBA_SAS_PROTOCOL_UNKNOWN;
}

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
    snprintf(szCommand, sizeof szCommand, "%s --page sn %s", kSgVpd, szDevice);
    FILE *fp = OLIBCPopen(kSgVpd, "r", "--page", "sn", szDevice, nullptr);
    if (nullptr == fp) {
        ORBA_LOG(LOG_ERR, "Popen failed. Command = %s", szCommand);
        return -1;
    }
    char szLine[512];
    char szFormat[32];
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
    OLIBCPclose(fp);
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
    for (const EXPANDER_INFO_LIST *pExp = pInfo->expanderInfoList; nullptr != pExp; pExp = pExp->pNext) {
        if (pExp->master) {
            return ORBAEnclosureExpanderModuleSNGet(pExp->szExpanderDevNode, szBuf, cbBuf);
        }
    }
    return -1;
}
