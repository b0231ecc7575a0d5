// A SAS disk placed in its enclosure: through the enclosure list (the cache file, else the snapshot)
// on single-head models, through the phy it is cabled to on dual-head models; and the name of the
// unit that holds a disk.
#include "hardware/disk/disk_sas.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/capability.h"
#include "core/credentials.h"
#include "core/error.h"
#include "core/kv_read.h"
#include "core/path.h"
#include "core/sleep.h"
#include "dev/sys_roots.h"
#include "hardware/disk/disk_dm.h"
#include "hardware/disk/disk_name.h"
#include "hardware/disk/disk_port.h"
#include "hardware/ebox/ebox.h"

namespace {

constexpr const char ORBA_UNIT[] = "disk/disk_sas_path_parse";

// usbportnum of the system info file, kept once it was read.
int gUsbPorts = 0;
bool gUsbPortsKnown = false;

// The lists of an enumeration's hold: read on first need, freed by the outermost hold. A list that
// could not be read is not asked for again under the same hold: a cache that cannot be made would
// otherwise be enumerated and serialized afresh for every disk.
int gHolds = 0;
ENCLOSURE_LIST *gpHeldCache = nullptr;
ENCLOSURE_LIST *gpHeldSnapShot = nullptr;
bool gHeldCacheFailed = false;
bool gHeldSnapShotFailed = false;

using ListOwner = std::unique_ptr<ENCLOSURE_LIST, void (*)(ENCLOSURE_LIST *)>;

// Deleter for a list that a hold owns: the caller's ListOwner lets go without freeing it.
void NoFree(ENCLOSURE_LIST *) {}

// The list of one road: the held copy, else a fresh read (kept by a hold, else owned by the caller).
ListOwner ListGet(bool blSnapShot)
{
    // Both references alias the globals of the chosen road, so the cache and the snapshot are kept
    // and marked as failed independently.
    ENCLOSURE_LIST *&held = blSnapShot ? gpHeldSnapShot : gpHeldCache;
    bool &failed = blSnapShot ? gHeldSnapShotFailed : gHeldCacheFailed;
    if (nullptr != held || failed) {
        return ListOwner{held, NoFree};
    }
    ENCLOSURE_LIST *pList = nullptr;
    int rc;
    {
        // The section ends with this block, so it covers the read alone and not the work on the
        // result.
        OrbaPrivilegedSection privileged(ORBA_UNIT, __LINE__);
        rc = blSnapShot ? ORBAEnclosureSnapShotGet(&pList) : ORBAEnclosureListCacheGet(&pList);
    }
    if (0 > rc || nullptr == pList) {
        ORBAEnclosureListFree(pList);
        // A failure is remembered just under a hold; without one the next call reads afresh.
        failed = 0 < gHolds;
        return ListOwner{nullptr, NoFree};
    }
    if (0 < gHolds) {
        held = pList;
        return ListOwner{pList, NoFree};
    }
    return ListOwner{pList, ORBAEnclosureListFree};
}

// Places a disk through one of the two lists: the number in "sas12" is 12, the enclosure holding
// that id is looked up, then the slot within it and, if asked for, the unit.
int FromList(const char *szBase, int *pSlot, int *pUnit, int *pDiskType, bool blSnapShot)
{
    int diskId = 0;
    if (nullptr == szBase || 1 != sscanf(szBase, "sas%d", &diskId)) {
        ORBA_LOG(LOG_ERR, "Can't get disk number %s", nullptr == szBase ? "(null)" : szBase);
        return -1;
    }
    ListOwner list = ListGet(blSnapShot);
    if (!list) {
        if (blSnapShot) {
            ORBA_LOG(LOG_ERR, "failed to get enclosure snap shot list, %s", szBase);
        } else {
            ORBA_LOG(LOG_ERR, "failed to get enclosure lists");
        }
        return -1;
    }
    ENCLOSURE_INFO *pEnc = nullptr;
    if (0 > ORBAEnclosureGetByDiskId(list.get(), &pEnc, diskId) || nullptr == pEnc) {
        ORBA_LOG(LOG_ERR, "failed to get enclosure info by disk id, %s%s", szBase, blSnapShot ? ", from snapshot" : "");
        return -1;
    }
    if (0 > ORBADiskSasPathSlotLookup(pEnc, diskId, pSlot, pDiskType)) {
        ORBA_LOG(LOG_ERR, "failed to get diskId in enclosure:%llx, disk name:%s", pEnc->enclosureUnique, szBase);
        return -1;
    }
    // Each road numbers units through its own function; a null pUnit skips this step, as on
    // dual-head models.
    if (nullptr != pUnit) {
        *pUnit = 0;
        int rc = blSnapShot ? ORBAEnclosureEncIdGet(pEnc, pUnit) : ORBAEnclosureIdGet(pEnc, pUnit);
        if (0 > rc) {
            ORBA_LOG(LOG_ERR, "failed to get enclosure id:%llx, disk name:%s", pEnc->enclosureUnique, szBase);
            return -1;
        }
    }
    return 0;
}

// Models whose disks count as INTERNAL or CACHE. Together with ExpansionModel it covers 1 to 27
// without overlap; a number put in both lists would be taken as a head model, as
// ORBADiskSasPhyClassify tests that first.
bool HeadModel(int model)
{
    return 1 == model || 4 == model || 5 == model || 7 == model || 8 == model || (12 <= model && 23 >= model) ||
           27 == model;
}

bool ExpansionModel(int model)
{
    return 2 == model || 3 == model || 6 == model || (9 <= model && 11 >= model) || (24 <= model && 26 >= model);
}

// The phy type of the disk from the host controller it hangs on: 0, or -1 (road of the expander next).
int HostPhyType(const char *szDisk, int phy, int *pEncModel, int *pPhyType)
{
    char szHost[64] = "";
    if (0 > ORBAEnclosureSASSysfsAttrGetFromDisk(ORBA_SAS_ATTR_HOST, szDisk, szHost, sizeof szHost)) {
        ORBA_LOG(LOG_ERR, "Not a internal disk, try to check if it's a external disk");
        return -1;
    }
    int hba = ORBAEnclosureDirectHostModelIdGet(szHost);
    if (0 >= hba) {
        ORBA_LOG(LOG_ERR, "Cannot recognized the host controller, check again for expander");
        return -1;
    }
    *pEncModel = ORBAEnclosureModelIdGetByHBAId(hba);
    *pPhyType = ORBAEnclosureDirectHostPhyMapping(hba, phy);
    return 0;
}

// The phy type of the disk from the expander above it, which may not be shown yet: 0, or -1.
int ExpanderPhyType(const char *szDisk, int phy, int *pEncModel, int *pPhyType)
{
    char szExpander[64] = "";
    // Makes up to six tries with two seconds between them, so a missing expander costs about ten
    // seconds before -1.
    for (int attempt = 1;; ++attempt) {
        if (0 == ORBAEnclosureSASSysfsAttrGetFromDisk(ORBA_SAS_ATTR_EXPANDER, szDisk, szExpander, sizeof szExpander)) {
            break;
        }
        if (6 <= attempt) {
            return -1;
        }
        ORBA_LOG(LOG_ERR, "Try to wait for enclosure ready.");
        OrbaSleepSeconds(2);
    }
    // Neither result is checked here; ORBADiskSasPhyClassify rejects a negative phy type for the
    // models it knows.
    int expander = ORBAEnclosureExpanderModelIdGet(szExpander);
    *pEncModel = ORBAEnclosureModelIdGetByExpanderId(expander);
    *pPhyType = ORBAEnclosureExpanderPhyMapping(expander, phy);
    return 0;
}

// Dual-head models: the slot and kind from the phy the disk is cabled to. The unit is not written.
int PhysicalRoad(const char *szBase, int *pSlot, int *pDiskType)
{
    char szDisk[16] = "";
    char szPhysical[16] = "";
    // The lookup runs twice, the second time on the name the first one gave, and that last name is
    // used for the queries below.
    if (0 > ORBADiskDmDiskNameGet(szBase, szDisk, sizeof szDisk) ||
        0 > ORBADiskDmDiskNameGet(szDisk, szPhysical, sizeof szPhysical) || !OrbaPathIsSafeComponent(szPhysical)) {
        ORBA_LOG(LOG_ERR, "Failed to get phyical disk of device %s", szBase);
        return -1;
    }
    char szHost[32] = "";
    char szExpander[32] = "";
    if (0 > ORBAEnclosureDiskHostExpanderNameGet(szPhysical, szHost, sizeof szHost, szExpander, sizeof szExpander)) {
        ORBA_LOG(LOG_ERR, "Failed to get host and expander name of %s", szPhysical);
        return -1;
    }
    char szPhy[64] = "";
    char szFile[128];
    if (0 > ORBAEnclosureSASSysfsAttrGetFromDisk(ORBA_SAS_ATTR_PHY, szPhysical, szPhy, sizeof szPhy) ||
        !OrbaPathIsSafeComponent(szPhy)) {
        ORBA_LOG(LOG_ERR, "failed to get phy id file:%s", szPhysical);
        return -1;
    }
    // The path is relative to the sysfs root, so it carries no /sys prefix.
    snprintf(szFile, sizeof szFile, "class/sas_phy/%s/phy_identifier", szPhy);
    char szValue[64] = "";
    int phy = -1;
    if (0 >= ORBASysfsOpen().ReadRaw(szFile, szValue, sizeof szValue) || 1 != sscanf(szValue, "%d", &phy)) {
        ORBA_LOG(LOG_ERR, "failed to read phy idx from:%s", szFile);
        return -1;
    }
    int model = 0;
    int phyType = -1;
    // A disk with an expander name goes straight to the expander. Without one the host controller
    // is tried first and the expander after it, so -1 comes when the expander lookup has failed.
    if (('\0' != szExpander[0] || 0 > HostPhyType(szPhysical, phy, &model, &phyType)) &&
        0 > ExpanderPhyType(szPhysical, phy, &model, &phyType)) {
        return -1;
    }
    return ORBADiskSasPhyClassify(model, phyType, pSlot, pDiskType);
}

}  // namespace

// Holds nest by a counter: while at least one object lives, a list read by ListGet is shared by
// later lookups instead of being read for each disk.
OrbaDiskSasListHold::OrbaDiskSasListHold()
{
    ++gHolds;
}

// Clearing the pointers and failure flags matters as much as the freeing: ListGet would otherwise
// hand out freed lists or go on refusing to read.
OrbaDiskSasListHold::~OrbaDiskSasListHold()
{
    if (0 == --gHolds) {
        ORBAEnclosureListFree(gpHeldCache);
        ORBAEnclosureListFree(gpHeldSnapShot);
        gpHeldCache = nullptr;
        gpHeldSnapShot = nullptr;
        gHeldCacheFailed = false;
        gHeldSnapShotFailed = false;
    }
}

// Settles the names that need no enclosure lookup. 1 tells the caller that a sas disk still has to
// be placed; 0 means done, and for an unknown prefix *pDiskType keeps the value it came with.
int ORBADiskSasPrefixParse(const char *szBase, int usbPorts, int *pSlot, int *pDiskType)
{
    if (0 == strncmp(szBase, "sas", 3)) {
        return 1;
    }
    if (0 == strncmp(szBase, "usb", 3)) {
        int number = 0;
        // With usbPorts 2, "usb2" is USB and "usb3" is OTHER. A name without a number counts as 0
        // and is thus USB for a port count from 0 up.
        if (1 != sscanf(szBase + 3, "%d", &number)) {
            ORBA_LOG(LOG_ERR, "sscanf failed. [%m]");
            number = 0;
        }
        if (nullptr != pSlot) {
            *pSlot = number;
        }
        *pDiskType = number > usbPorts ? ORBA_DISK_PORT_OTHER : ORBA_DISK_PORT_USB;
    } else if (0 == strncmp(szBase, "iscsi", 5)) {
        *pDiskType = ORBA_DISK_PORT_ISCSI;
    } else if (0 == strncmp(szBase, "orbaboot", 8)) {
        *pDiskType = ORBA_DISK_PORT_BOOT;
    }
    return 0;
}

int ORBADiskSasPhyClassify(int encModel, int phyType, int *pSlot, int *pDiskType)
{
    int slot;
    int type;
    // A phy the model's table does not map places the disk nowhere.
    if ((HeadModel(encModel) || ExpansionModel(encModel)) && 0 > phyType) {
        return -1;
    }
    if (HeadModel(encModel)) {
        if (ORBA_SAS_PHY_SSD_CACHE1 <= phyType && ORBA_SAS_PHY_TO_SLAVE >= phyType) {
            int diskMax = ORBAEnclosureModelDiskMaxGet(encModel);
            if (0 > diskMax) {
                return -1;
            }
            // Cache slots are numbered after the disk slots: with 12 disks, the phy type one above
            // ORBA_SAS_PHY_SSD_CACHE_NONE gives slot 13, the same as ORBADiskSasPathSlotLookup
            // gives for cacheId[0].
            slot = diskMax + phyType - ORBA_SAS_PHY_SSD_CACHE_NONE;
            type = ORBA_DISK_PORT_CACHE;
        } else {
            slot = phyType - ORBA_SAS_PHY_DISK_NONE;
            type = ORBA_DISK_PORT_INTERNAL;
        }
    } else if (ExpansionModel(encModel)) {
        slot = phyType - ORBA_SAS_PHY_DISK_NONE;
        type = ORBA_DISK_PORT_EUNIT;
    } else {
        // A model in neither list is no error: 0 comes back with both outputs unwritten, so the
        // caller's initial values stand.
        return 0;
    }
    if (nullptr != pSlot) {
        *pSlot = slot;
    }
    if (nullptr != pDiskType) {
        *pDiskType = type;
    }
    return 0;
}

int ORBADiskSasPathSlotLookup(ENCLOSURE_INFO *pEnc, int diskId, int *pSlot, int *pDiskType)
{
    if (nullptr == pEnc || nullptr == pDiskType) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    *pDiskType = 1 == pEnc->isInternal ? ORBA_DISK_PORT_INTERNAL : ORBA_DISK_PORT_EUNIT;
    // Slots count from 1, so a match in diskId[0] is slot 1. A null array or a diskMax of 0 skips
    // the search.
    for (int i = 0; nullptr != pEnc->diskId && i < pEnc->diskMax; ++i) {
        if (pEnc->diskId[i] == diskId) {
            if (nullptr != pSlot) {
                *pSlot = i + 1;
            }
            return 0;
        }
    }
    // With diskMax 12, a match in cacheId[1] is slot 12 + 1 + 1 = 14, and the type set above is
    // replaced by CACHE.
    for (int i = 0; nullptr != pEnc->cacheId && i < pEnc->cacheMax; ++i) {
        if (pEnc->cacheId[i] == diskId) {
            if (nullptr != pSlot) {
                *pSlot = pEnc->diskMax + i + 1;
            }
            *pDiskType = ORBA_DISK_PORT_CACHE;
            return 0;
        }
    }
    return -1;
}

int ORBADiskSasPathParseFromEnclosure(const char *szBase, int *pSlot, int *pUnit, int *pDiskType)
{
    return FromList(szBase, pSlot, pUnit, pDiskType, false);
}

int ORBADiskSasPathParseFromSnapShot(const char *szBase, int *pSlot, int *pUnit, int *pDiskType)
{
    return FromList(szBase, pSlot, pUnit, pDiskType, true);
}

int ORBADiskSasPathParse(const char *szDevice, int *pSlot, int *pUnit, int *pPartition, int *pDiskType)
{
    if (1 != OLIBCConfSupportSas()) {
        ORBA_LOG(LOG_ERR, "This model doesn't support SAS, don't waste your time");
        return -1;
    }
    int usbPorts = gUsbPorts;
    if (!gUsbPortsKnown) {
        char szValue[65] = "";
        // A failed read counts as 0 ports for this call, which makes usb1 and up type OTHER. It is
        // not remembered, so the next call tries again.
        if (0 >= OLIBCFileGetKeyValue(ORBA_DISK_PORT_CFG_FILE, "usbportnum", szValue, sizeof szValue, 0)) {
            ORBA_LOG(LOG_ERR, "Get %s key from %s Error", "usbportnum", ORBA_DISK_PORT_CFG_FILE);
            usbPorts = 0;
        } else {
            gUsbPorts = usbPorts = atoi(szValue);
            gUsbPortsKnown = true;
        }
    }
    if (nullptr == szDevice || '\0' == szDevice[0] || nullptr == pDiskType) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szCopy[128];
    snprintf(szCopy, sizeof szCopy, "%s", szDevice);
    const char *szName = szCopy;
    // Searching for "/dev/" lets both a full path and a bare name through; the name is whatever
    // follows the first match.
    if (const char *p = strstr(szCopy, "/dev/")) {
        szName = p + 5;
    }
    char szBase[32];
    int partition = ORBADiskPartitionNumGet(szName, szBase, sizeof szBase);
    if (0 > partition) {
        return -1;
    }
    if (nullptr != pPartition) {
        *pPartition = partition;
    }
    // Usb, iscsi and boot names are finished here, and so are unknown prefixes; *pUnit is not
    // written for them.
    if (1 != ORBADiskSasPrefixParse(szBase, usbPorts, pSlot, pDiskType)) {
        return 0;
    }
    // The unit pointer picks the road: a caller that wants the unit goes through the enclosure
    // list, while a null pointer means the phy road, which does not give the unit.
    int rc = nullptr != pUnit ? ORBADiskSasPathParseFromEnclosure(szBase, pSlot, pUnit, pDiskType)
                              : PhysicalRoad(szBase, pSlot, pDiskType);
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "failed to get disk info from current enclosure status, try snapshot, %s", szBase);
        // The snapshot backs up both roads. It takes the same pointers, so a null pUnit just
        // leaves out the unit step.
        if (0 > ORBADiskSasPathParseFromSnapShot(szBase, pSlot, pUnit, pDiskType)) {
            ORBA_LOG(LOG_ERR, "failed to get disk info from snapshot, %s", szBase);
            return -1;
        }
    }
    return 0;
}

namespace {
namespace locate_host {
constexpr const char ORBA_UNIT[] = "disk/disk_locate_host_get";

// Names the unit that holds a disk. A disk outside an expansion unit gets the upnpmodelname value,
// and just if flag is set; with flag 0 the buffer is left untouched and 0 comes back.
int Locate(const char *path, char *buf, int len, int flag, bool blModel)
{
    if (nullptr == path || nullptr == buf || 0 >= len) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    DISK_PATH_INFO info{};
    if (0 > ORBADiskPathParse(path, &info)) {
        ORBA_LOG(LOG_ERR, "Failed to parse disk path");
        return -1;
    }
    if (ORBA_DISK_CONTAINER_EUNIT == info.container) {
        if (1 == OLIBCConfSupportSas()) {
            int rc;
            {
                OrbaPrivilegedSection privileged(ORBA_UNIT, __LINE__);
                rc = blModel ? ORBAEnclosureModelNameGetByDev(path, buf, len) : ORBAEnclosureEncNameGetByDev(path, buf, len);
            }
            // A failed name lookup is not passed on: buf gets a generic name such as "Enclosure-2"
            // for unit 2, and the result is still 0.
            if (0 > rc) {
                snprintf(buf, len, "%s-%d", "Enclosure", info.unitNo);
                ORBA_LOG(LOG_ERR, "Failed to get enc name of disk: %s", path);
            }
            return 0;
        }
        // Models without SAS count their units in eunitNo, not unitNo, hence the different number
        // in the fallback name.
        int rc = blModel ? ORBAEBoxNameGetByDevNoCheck(path, buf, len) : ORBAEBoxNameGetByDev(path, buf, len);
        if (0 > rc) {
            snprintf(buf, len, "%s-%d", "Enclosure", info.eunitNo);
            ORBA_LOG(LOG_ERR, "Failed to get ebox name of disk: %s", path);
        }
        return 0;
    }
    if (0 != flag && 0 >= OLIBCFileGetKeyValue(ORBA_DISK_PORT_CFG_FILE, "upnpmodelname", buf, len, 0)) {
        ORBA_LOG(LOG_ERR, "Failed to get value of %s in %s", "upnpmodelname", ORBA_DISK_PORT_CFG_FILE);
        return -1;
    }
    return 0;
}
}  // namespace locate_host
}  // namespace

int ORBADiskLocateHostGet(const char *path, char *buf, int len, int flag)
{
    return locate_host::Locate(path, buf, len, flag, false);
}

int ORBADiskLocateHostModelGet(const char *path, char *buf, int len, int flag)
{
    return locate_host::Locate(path, buf, len, flag, true);
}
