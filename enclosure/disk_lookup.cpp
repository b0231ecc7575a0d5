// The questions the disk library asks about one disk's device, answered from sysfs and the model
// tables; a disk whose device is gone is looked up in the snapshot list.
#include "enclosure/enclosure_lookup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>
#include <vector>

#include "core/error.h"
#include "core/kv_read.h"
#include "core/path.h"
#include "core/sleep.h"
#include "dev/sys_roots.h"
#include "enclosure/discovery.h"
#include "enclosure/enclosure_list.h"
#include "enclosure/list_cache.h"
#include "enclosure/model_lookup.h"
#include "enclosure/model_tables.h"
#include "enclosure/sys_readers.h"
#include "hardware/disk/dm_lookup.h"

namespace {

// Prefix that is cut from model names before they are returned to callers.
constexpr char kMaker[] = "Orbalith-";

// Returns a pointer into the argument, not a copy, so the result lives only as long as szModel
// does.
const char *WithoutMaker(const char *szModel)
{
    return 0 == strncmp(szModel, kMaker, strlen(kMaker)) ? szModel + strlen(kMaker) : szModel;
}

// Step 8: the device is gone; its enclosure comes from the snapshot list.
int ModelFromSnapshot(const char *szDevice, char *szBuf, int cbBuf, int blWithEncId)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_model_get_by_dev";
    // Reduces the name to its disk number: /dev/sas12, sas12 and 12 all give 12. atoi stops at the
    // first other character, so sas3p1 gives 3, and a name without leading digits gives 0.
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
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "failed to find enclosure list in snap shot");
        return -1;
    }
    // Frees the list on every return below; pInfo points into it, so the model and the id are read
    // while the guard is alive.
    std::unique_ptr<ENCLOSURE_LIST, void (*)(ENCLOSURE_LIST *)> guard{pList, ORBAEnclosureListFree};
    ENCLOSURE_INFO *pInfo = nullptr;
    if (nullptr == pList || 0 > ORBAEnclosureGetByDiskId(pList, &pInfo, diskId)) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "failed to find enclosure by disk id, even in snap shot :%d", diskId);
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
    // Internal enclosures get the bare model name even when the id was asked for. Otherwise the id
    // is appended, so id 2 gives the name followed by -2.
    if (1 == pInfo->isInternal || 0 == blWithEncId) {
        snprintf(szBuf, cbBuf, "%s", WithoutMaker(szModel));
    } else {
        snprintf(szBuf, cbBuf, "%s-%d", WithoutMaker(szModel), id);
    }
    return 0;
}

}  // namespace

// Resolves the device to its disk, then the disk to the expander or controller above it, and that
// to an enclosure model. The snapshot is used only when the disk has no directory under
// /sys/block; a failure in a later step returns -1 and does not fall back to it.
int ORBAEnclosureModelGetByDev(const char *szDevice, char *szBuf, int cbBuf, int blWithEncId)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_model_get_by_dev";
    if (nullptr == szDevice || nullptr == szBuf || 0 >= cbBuf) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szDisk[16] = "";
    // The name becomes part of a sysfs path, so it has to be a single path component.
    if (0 > ORBADiskDmDiskNameGet(szDevice, szDisk, sizeof szDisk) || !OrbaPathIsSafeComponent(szDisk)) {
        ORBA_LOG(LOG_ERR, "Failed to get phyical disk of device %s", szDevice);
        return -1;
    }
    char szSys[64];
    snprintf(szSys, sizeof szSys, "block/%s", szDisk);
    if (!ORBASysfsOpen().IsDir(szSys)) {
        syslog(LOG_INFO, "%s:%d Device not exist, try snap shot :%s", ORBA_UNIT, __LINE__, szDevice);
        return ModelFromSnapshot(szDevice, szBuf, cbBuf, blWithEncId);
    }
    char szHost[4096] = "";
    char szExpander[4096] = "";
    if (0 > ORBAEnclosureDiskHostExpanderNameGet(szDisk, szHost, sizeof szHost, szExpander, sizeof szExpander)) {
        ORBA_LOG(LOG_ERR, "Failed to get host and expander name of %s", szDisk);
        return -1;
    }
    // An expander in the path decides the model. An empty expander name means the disk hangs
    // directly on a controller, and then the host's model is used.
    int model = '\0' != szExpander[0]
                    ? ORBAEnclosureModelIdGetByExpanderId(ORBAEnclosureExpanderModelIdGet(szExpander))
                    : ORBAEnclosureModelIdGetByHBAId(ORBAEnclosureDirectHostModelIdGet(szHost));
    if (0 == model) {
        ORBA_LOG(LOG_ERR, "Unknown enclosure model ID");
        return -1;
    }
    ENCLOSURE_MODEL_SPEC *pModelRow = nullptr;
    if (0 > ORBAEnclosureModelSpecGet(model, &pModelRow)) {
        ORBA_LOG(LOG_ERR, "Failed to get model spec of %d", model);
        return -1;
    }
    // szName points into this row, so the guard has to stay alive until the name has been written
    // to szBuf.
    std::unique_ptr<ENCLOSURE_MODEL_SPEC, void (*)(ENCLOSURE_MODEL_SPEC *)> guard{pModelRow, ORBAEnclosureModelSpecFree};
    const char *szName = WithoutMaker(pModelRow->szModelName);
    if (1 == pModelRow->isInternal || 0 == blWithEncId) {
        snprintf(szBuf, cbBuf, "%s", szName);
        return 0;
    }
    char szSg[64] = "";
    // The enclosure id is filed under the SES device node of the expander, so the sg name is
    // needed to build the key.
    if (0 > ORBASESExpanderDevNodeGet(szExpander, szSg, sizeof szSg)) {
        ORBA_LOG(LOG_ERR, "ORBASESExpanderDevNodeGet() failed. expandername:%s ", szExpander);
        return -1;
    }
    char szKey[128];
    snprintf(szKey, sizeof szKey, "/dev/%s", szSg);
    char szId[32] = "";
    // The id may not be in the mapping file yet, so the lookup is repeated with a 2-second pause
    // after each miss. The 31st miss gives up, which means this call can block for about 62
    // seconds.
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
    // The id is appended as the text found in the file, whereas the snapshot path formats a
    // number.
    snprintf(szBuf, cbBuf, "%s-%s", szName, szId);
    return 0;
}

int ORBAEnclosureModelNameGetByDev(const char *szDevice, char *szBuf, int cbBuf)
{
    // Passes 0 for blWithEncId, so the mapping file is not read and the call does not wait for an
    // id.
    return ORBAEnclosureModelGetByDev(szDevice, szBuf, cbBuf, 0);
}

int ORBAEnclosureEncNameGetByDev(const char *szDevice, char *szBuf, int cbBuf)
{
    // Asks for the id as well, so for an external enclosure this can wait as long as the retry
    // loop in ORBAEnclosureModelGetByDev.
    return ORBAEnclosureModelGetByDev(szDevice, szBuf, cbBuf, 1);
}

// Reads the disk's place in the topology from the components of its resolved sysfs path. A host is
// required, an expander is not: a directly attached disk returns 0 with szExpander empty, which
// ORBAEnclosureModelGetByDev relies on.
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
    snprintf(szPath, sizeof szPath, "%s%s", "block/", szDisk);
    // Written from the root of /sys; its first component, "sys" in realpath(3)'s answer, names
    // neither a host nor an expander.
    char szReal[4096];
    if (0 > ORBASysfsOpen().RealPath(szPath, szReal, sizeof szReal)) {
        ORBA_LOG(LOG_ERR, "failed to find realpath of /sys/%s", szPath);
        return -1;
    }
    // Cleared before the walk so that a missing component shows as an empty string and not as the
    // caller's old content.
    szExpander[0] = '\0';
    szHost[0] = '\0';
    bool blHost = false;
    // A later match overwrites an earlier one, so with chained expanders the one nearest the disk
    // is kept: for host0/port-0:0/expander-0:0/port-0:0:2/expander-0:1 the results are host0 and
    // expander-0:1. strtok_r cuts up szReal, which is not used afterwards.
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

// Returns the name of a phy (type 0), an expander (1) or a host (2) found at a fixed distance
// above the disk's device directory.
int ORBAEnclosureSASSysfsAttrGetFromDisk(int type, const char *szDisk, char *szBuf, int cbBuf)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_sas_sysfs_attr_get_from_disk";
    // Indexed by type, so the range check below must follow any change here. device is a symbolic
    // link, and the .. steps count from its target: with end_device-0:0:1/target0:0:1/0:0:1:0,
    // three steps up is the port directory, which holds the phys. Five steps up holds the expander
    // of a disk behind one, or the host of a directly attached disk.
    static constexpr const char *kPatterns[] = {
        "block/%s/device/../../../phy-*",
        "block/%s/device/../../../../../expander-*",
        "block/%s/device/../../../../../host*",
    };
    if (0 > type || 2 < type || nullptr == szDisk || nullptr == szBuf || 0 >= cbBuf ||
        !OrbaPathIsSafeComponent(szDisk)) {
        return -1;
    }
    char szPattern[4096];
    snprintf(szPattern, sizeof szPattern, kPatterns[type], szDisk);
    std::vector<std::string> found;
    // found[0] is read below, so a return of 0 has to mean at least one match. Further matches,
    // such as other phys of the port, are ignored.
    if (0 != ORBAEnclosureSysGlob(ORBASysfsOpen(), szPattern, &found)) {
        ORBA_LOG(LOG_ERR, "failed to use glob to find disk path:/sys/%s", szPattern);
        return -1;
    }
    // Keeps only the last path component, for example phy-0:0:3.
    const char *p = strrchr(found[0].c_str(), '/');
    snprintf(szBuf, cbBuf, "%s", nullptr == p ? found[0].c_str() : p + 1);
    return 0;
}

// Finds the SAS end device above the disk and maps its target_port_protocols attribute to a code.
// Failures give ORBA_SAS_PROTOCOL_UNKNOWN and not -1.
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
    snprintf(szPath, sizeof szPath, "block/%s/device", szDisk);
    const SysPathContext sys = ORBASysfsOpen();
    char szReal[4096];
    if (0 > sys.RealPath(szPath, szReal, sizeof szReal)) {
        return ORBA_SAS_PROTOCOL_UNKNOWN;
    }
    // Cutting the path before the SCSI target leaves the end device as its last component:
    // .../end_device-0:0:1/target0:0:1/0:0:1:0 yields end_device-0:0:1, the name the kernel also
    // uses under class/sas_device. A disk without a target in its path is not handled as SAS.
    char *pTarget = strstr(szReal, "/target");
    if (nullptr == pTarget) {
        return ORBA_SAS_PROTOCOL_UNKNOWN;
    }
    *pTarget = '\0';
    const char *szEnd = strrchr(szReal, '/');
    if (nullptr == szEnd || !OrbaPathIsSafeComponent(szEnd + 1)) {
        return ORBA_SAS_PROTOCOL_UNKNOWN;
    }
    char szAttr[4096 + 64];
    snprintf(szAttr, sizeof szAttr, "class/sas_device/%s/%s", szEnd + 1, "target_port_protocols");
    // The first line, as fgets(3) takes it into 64 bytes.
    char szPage[4096];
    // An empty attribute is treated like one that cannot be read.
    if (0 >= sys.ReadRaw(szAttr, szPage, sizeof szPage)) {
        return ORBA_SAS_PROTOCOL_UNKNOWN;
    }
    char szProtocol[64] = "";
    // The newline has to go, since the names are compared whole; text beyond 63 characters is cut
    // off.
    snprintf(szProtocol, sizeof szProtocol, "%.*s", static_cast<int>(strcspn(szPage, "\n")), szPage);
    struct Name {
        const char *sz;
        int code;
    };
    static constexpr Name kNames[] = {{"ssp", ORBA_SAS_PROTOCOL_SSP}, {"sata", ORBA_SAS_PROTOCOL_SATA},
                                      {"smp", ORBA_SAS_PROTOCOL_SMP}, {"stp", ORBA_SAS_PROTOCOL_STP}};
    // Only an exact match counts, so a line that lists several protocols falls through to unknown.
    for (const Name &name : kNames) {
        if (0 == strcmp(szProtocol, name.sz)) {
            return name.code;
        }
    }
    return ORBA_SAS_PROTOCOL_UNKNOWN;
}
