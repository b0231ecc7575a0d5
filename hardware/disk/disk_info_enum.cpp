// The disks of chosen locations, one port type after the other, enumerated live or served from the
// hardware daemon's cached detail list while the daemon runs.
//
// The cached list lies in /tmp, where anyone may plant a file of that name, and the records it holds
// name the device paths root then opens: it is read only as root's own regular file that nobody else
// may write (core/marker.h), else the disks are enumerated live. It is rewritten by a durable replace.
#include "hardware/disk/disk_info.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/atomic_file.h"
#include "core/capability.h"
#include "core/error.h"
#include "core/list.h"
#include "core/marker.h"
#include "core/proc_lookup.h"
#include "hardware/disk/disk_identity.h"
#include "hardware/disk/disk_port.h"
#include "hardware/disk/disk_protocol.h"
#include "hardware/disk/disk_sas.h"
#include "hardware/system/platform.h"

namespace {

constexpr const char ORBA_UNIT[] = "disk/disk_info_enum";

bool Listed(const HIBERNATION_NODE *pList, const char *szText)
{
    for (; nullptr != pList; pList = pList->pNext) {
        if (0 == strcmp(pList->szText, szText)) {
            return true;
        }
    }
    return false;
}

bool UnitListed(const HIBERNATION_NODE *pList, int unit)
{
    for (; nullptr != pList; pList = pList->pNext) {
        if (atoi(pList->szText) == unit) {
            return true;
        }
    }
    return false;
}

// Whether the disk sleeps by the hibernation info, so that its temperature is not read.
bool Hibernating(const DISK_INFO *pInfo, int portType, const EUNIT_HIBERNATION_INFO *pHib)
{
    if (nullptr == pHib) {
        return false;
    }
    if (1 == pHib->blAllHibernating) {
        return true;
    }
    if (ORBA_DISK_PORT_EUNIT == portType) {
        return 1 == OLIBCConfSupportSas() ? UnitListed(pHib->pSasUnitList, pInfo->sasUnitNo)
                                          : Listed(pHib->pEunitDiskList, pInfo->szPath);
    }
    return ORBA_DISK_PORT_USB == portType && Listed(pHib->pUsbDiskList, pInfo->szPath);
}

// Appends the record after *ppTail (the link to fill) and moves the link on: false when no node could
// be made, the record then still the caller's.
bool Append(DISK_INFO_LIST **&ppTail, DISK_INFO *pInfo)
{
    DiskInfoListPush(ppTail, pInfo);
    if (nullptr == *ppTail) {
        return false;
    }
    ppTail = &(*ppTail)->pNext;
    return true;
}

DISK_INFO_LIST **TailLink(DISK_INFO_LIST **ppList)
{
    while (nullptr != *ppList) {
        ppList = &(*ppList)->pNext;
    }
    return ppList;
}

int Live(DISK_ENUM_FILTER *pFilter, DISK_INFO_LIST **ppOut, const char *szFailure)
{
    int rc = DiskInfoEnum(pFilter, ppOut);
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "%s", szFailure);
    }
    return rc;
}

}  // namespace

int DiskInfoEnumByPortType(DISK_INFO_LIST **ppList, int portType, EUNIT_HIBERNATION_INFO *pHib)
{
    if (nullptr == ppList) {
        return -1;
    }
    if (ORBA_DISK_PORT_EUNIT == portType && 1 != ORBAEBoxIsSupport() && 1 != OLIBCConfSupportSas()) {
        return 0;
    }
    OrbaSzList names{OLIBCSzListAlloc(1024)};
    if (!names || 0 > ORBADiskPortEnum(portType, names.Out())) {
        ORBA_LOG(LOG_ERR, "unable to enum internal sata devices, errno=0x%X", OLIBCErrGet());
        return -1;
    }
    const bool blVirtual = 1 == OLIBCConfIsVirtualPlatform();
    const bool blDualHeadSas = 1 == OLIBCConfSupportDualHead() && 1 == OLIBCConfSupportSas();
    DISK_INFO_LIST **ppTail = TailLink(ppList);
    int count = 0;
    for (int i = 0; i < names.get()->nItem; ++i) {
        const char *szName = OLIBCSzListGet(names.get(), i);
        DISK_INFO *pInfo = nullptr;
        if (0 >= DiskInfoGet(szName, &pInfo)) {
            ORBA_LOG(LOG_ERR, "Failed to get disk information %s", szName);
            continue;
        }
        // Sleeping disks, USB and other removable disks, and every disk of a virtual platform keep 0:
        // reading it would wake the disk.
        pInfo->temperature = 0;
        if (!blVirtual && !Hibernating(pInfo, portType, pHib) && ORBA_DISK_PORT_USB != portType &&
            ORBA_DISK_PORT_OTHER != portType) {
            pInfo->temperature = ORBADiskTemperatureGet(pInfo->szPath);
        }
        if (blDualHeadSas && ORBA_DISK_PROTOCOL_SATA == ORBADiskScsiProtocolGet(pInfo->szPath)) {
            DiskInfoFree(pInfo);
            continue;
        }
        if (!Append(ppTail, pInfo)) {
            DiskInfoFree(pInfo);
            continue;
        }
        ++count;
    }
    return count;
}

int DiskInfoEnum(DISK_ENUM_FILTER *pFilter, DISK_INFO_LIST **ppOut)
{
    if (nullptr == ppOut) {
        ORBA_LOG(LOG_ERR, "bad parameters");
        return -1;
    }
    struct Step {
        int bit;
        int portType;
    };
    static constexpr Step kSteps[] = {
        {ORBA_DISK_CONTAINER_INTERNAL, ORBA_DISK_PORT_INTERNAL}, {ORBA_DISK_CONTAINER_EUNIT, ORBA_DISK_PORT_EUNIT},
        {ORBA_DISK_CONTAINER_CACHE, ORBA_DISK_PORT_CACHE},       {ORBA_DISK_CONTAINER_USB, ORBA_DISK_PORT_USB},
        {ORBA_DISK_CONTAINER_ESATA, ORBA_DISK_PORT_ESATA},       {ORBA_DISK_CONTAINER_SYSTEM, ORBA_DISK_PORT_SYSTEM},
    };
    // Every SAS disk of this enumeration is placed in the one enclosure list read for it.
    OrbaDiskSasListHold hold;
    DISK_INFO_LIST *pList = nullptr;
    int total = 0;
    for (const Step &step : kSteps) {
        if (nullptr != pFilter && nullptr != pFilter->pContainerMask && 0 == (*pFilter->pContainerMask & step.bit)) {
            continue;
        }
        int count = DiskInfoEnumByPortType(&pList, step.portType, nullptr);
        if (0 > count) {
            DiskInfoListFree(pList);
            return -1;
        }
        total += count;
    }
    *ppOut = pList;
    return total;
}

int DiskInfoDetailListRead(FILE *fp, long long records, const int *pMask, DISK_INFO_LIST **ppList)
{
    if (nullptr == fp || nullptr == ppList) {
        return -1;
    }
    DISK_INFO_LIST *pList = nullptr;
    DISK_INFO_LIST **ppTail = &pList;
    int kept = 0;
    for (long long n = 0; n < records; ++n) {
        unsigned char record[DISK_INFO_RECORD_SIZE];
        if (1 != fread(record, sizeof record, 1, fp)) {
            if (ferror(fp)) {
                ORBA_LOG(LOG_ERR, "fread fail");
                DiskInfoListFree(pList);
                return -1;
            }
            // The file shrank while it was read: what is left of a record is no record.
            break;
        }
        DISK_INFO *pInfo = static_cast<DISK_INFO *>(calloc(1, sizeof *pInfo));
        if (nullptr == pInfo) {
            ORBA_LOG(LOG_ERR, "Failed to allocate, errno=%m");
            DiskInfoListFree(pList);
            return -1;
        }
        DiskInfoRecordDecode(record, pInfo);
        if (nullptr != pMask && 0 == (pInfo->container & *pMask)) {
            DiskInfoFree(pInfo);
            continue;
        }
        pInfo->blSecureErasing = ORBADiskIsSecureErasing(pInfo->szPath);
        if (!Append(ppTail, pInfo)) {
            DiskInfoFree(pInfo);
            DiskInfoListFree(pList);
            return -1;
        }
        ++kept;
    }
    *ppList = pList;
    return kept;
}

int DiskInfoEnumCached(DISK_ENUM_FILTER *pFilter, DISK_INFO_LIST **ppOut)
{
    if (nullptr == ppOut) {
        ORBA_LOG(LOG_ERR, "Bad parameters");
        return -1;
    }
    if (0 >= OLIBCProcIsProcAlive("vornd")) {
        return Live(pFilter, ppOut, "DiskInfoEnum failed");
    }
    UniqueFile fp = OrbaTrustedFileOpen(SZF_ENUM_DETAIL_LIST);
    if (!fp) {
        if (ENOENT != errno) {
            ORBA_LOG(LOG_ERR, "%s is no regular file of root's alone, enumerate the disks", SZF_ENUM_DETAIL_LIST);
        }
        return Live(pFilter, ppOut, "can't find enumlist_det, try to diskInfoEnum failed");
    }
    constexpr const char szEmpty[] = "SZF_ENUM_DETAIL_LIST disk count is 0, and try to diskInfoEnum failed";
    struct stat st{};
    if (0 != fstat(fileno(fp.get()), &st) || 0 == st.st_size / DISK_INFO_RECORD_SIZE) {
        return Live(pFilter, ppOut, szEmpty);
    }
    const int *pMask = nullptr != pFilter ? pFilter->pContainerMask : nullptr;
    DISK_INFO_LIST *pList = nullptr;
    int kept = DiskInfoDetailListRead(fp.get(), st.st_size / DISK_INFO_RECORD_SIZE, pMask, &pList);
    if (0 > kept) {
        return -1;
    }
    if (0 == kept) {
        return Live(pFilter, ppOut, szEmpty);
    }
    *ppOut = pList;
    return kept;
}

int DiskInfoEnumDetailListSave(EUNIT_HIBERNATION_INFO *pHib)
{
    static constexpr int kPortTypes[] = {ORBA_DISK_PORT_INTERNAL, ORBA_DISK_PORT_EUNIT, ORBA_DISK_PORT_CACHE,
                                         ORBA_DISK_PORT_SYSTEM,   ORBA_DISK_PORT_USB,   ORBA_DISK_PORT_ESATA};
    DISK_INFO_LIST *pList = nullptr;
    int total = 0;
    {
        OrbaDiskSasListHold hold;
        for (int portType : kPortTypes) {
            int count = DiskInfoEnumByPortType(&pList, portType, pHib);
            if (0 > count) {
                DiskInfoListFree(pList);
                return -1;
            }
            total += count;
        }
    }
    std::unique_ptr<DISK_INFO_LIST, void (*)(DISK_INFO_LIST *)> owner{pList, DiskInfoListFree};
    OrbaAtomicFile file;
    FILE *fp = file.Open(SZF_ENUM_DETAIL_LIST) ? file.Stream() : nullptr;
    if (nullptr == fp) {
        ORBA_LOG(LOG_ERR, "fail to save enumlist, device is busy....\n");
        return total;
    }
    for (const DISK_INFO_LIST *p = pList; nullptr != p; p = p->pNext) {
        if (1 != DiskInfoRecordWrite(fp, p->pInfo)) {
            // The temporary goes with the file's owner: a short list never takes the list's name.
            ORBA_LOG(LOG_ERR, "Failed to write %s, errno=%m", file.TempPath());
            return -1;
        }
    }
    switch (file.Commit(0644)) {
    case OrbaCommit::Done:
    case OrbaCommit::DirSyncFailed:
        return 0;
    case OrbaCommit::RenameFailed:
        syslog(LOG_WARNING, "%s:%d Failed to rename %s into %s.", ORBA_UNIT, __LINE__, file.TempPath(),
               SZF_ENUM_DETAIL_LIST);
        return -1;
    default:
        ORBA_LOG(LOG_ERR, "Failed to write %s, errno=%m", file.TempPath());
        return -1;
    }
}
