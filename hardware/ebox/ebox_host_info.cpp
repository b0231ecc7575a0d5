// Expansion-unit hosts: one record per SCSI host that drives a port multiplier, merged into one record
// per unit whose handle spreads operations over the unit's port multipliers, numbered after the
// system's unit-sequence file.
#include "hardware/ebox/ebox.h"

#include "dev/sys_roots.h"

#include "core/error.h"
#include "core/file.h"
#include "core/guards.h"
#include "core/kv_read.h"
#include "core/marker.h"
#include "core/path.h"
#include "core/strutil.h"
#include "hardware/disk/disk_name.h"
#include "hardware/system/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace {

constexpr const char ORBA_UNIT[] = "ebox/ebox_host_info_merge";

// Releases one record with its disk list and chained chip handles. The record's own pNext is not
// followed, so a record still linked in a list must not be passed here directly.
void RecordFree(ORBA_EBOX_HOST_INFO *pInfo)
{
    if (nullptr == pInfo) {
        return;
    }
    OLIBCSzListFree(pInfo->pDiskList);
    // The first handle is embedded in the record and goes with it; only the handles behind it are
    // separate allocations.
    ORBAEBoxHandleListFree(pInfo->handle.pNext);
    free(pInfo);
}

// The zeroed memory makes the list and chain pointers null, which lets RecordFree take the record
// at any stage of filling. Returns null when memory runs out.
ORBA_EBOX_HOST_INFO *RecordNew()
{
    auto *pInfo = static_cast<ORBA_EBOX_HOST_INFO *>(calloc(1, sizeof(ORBA_EBOX_HOST_INFO)));
    if (nullptr != pInfo) {
        pInfo->handle.semId = -1;
    }
    return pInfo;
}

// Any local user can create the unit-sequence file's name under /tmp, so only root's own regular
// file is read; a link, a FIFO or another user's file counts as no file.
bool UnitSeqRead(char *szValue, int cbValue)
{
    UniqueFile in = OrbaTrustedFileOpen(ORBA_EBOX_UNIT_SEQ_FILE);
    // Any result not above zero counts as no sequence, and ORBAEBoxHostInfoMerge then leaves each
    // unit at number 1.
    return in && 0 < OLIBCStreamGetKeyValue(in.get(), "eunitseq", szValue, cbValue, 0);
}

// Splits a comma-separated device list into *ppList (empty items kept).
bool SplitInto(const char *szText, POLIBSZLIST *ppList)
{
    // The list goes in by address because the call may replace the pointer; callers must go on
    // with the updated one.
    return 0 <= OLIBCStrSep(szText, ",", ppList);
}

// Writes *pEmid only on success. The value is a number here because MergeHost sorts by it, while
// the tests for the first chip compare the text with "0".
bool EmidGet(ORBA_EBOX_HOST_INFO *pInfo, long *pEmid)
{
    char emid[32];
    if (1 != ORBAEBoxKeyValueGet("EMID", pInfo->handle.szPmInfoPath, emid, sizeof emid)) {
        ORBA_LOG(LOG_ERR, "Failed to get EMID of %s", pInfo->szHostPath);
        return false;
    }
    *pEmid = strtol(emid, nullptr, 10);
    return true;
}

// The unit number of a unit whose first disk is szFirstDisk: the position (from 1) of the first
// sequence entry that begins its name, 0 when none does. An empty entry would begin every name: it
// matches none but keeps its place.
uint32_t UnitSeqOf(const char *szFirstDisk, POLIBSZLIST pSeq)
{
    const char *name = ORBADiskDevPrefixStrip(szFirstDisk);
    for (int i = 0; i < pSeq->nItem; ++i) {
        const char *entry = OLIBCSzListGet(pSeq, i);
        // The first fitting entry wins. With the entries sdg, an empty one and sdh, the disk sdha
        // gives 3; with sda ahead of sdaa, the disk sdaa gives the number of sda.
        if (nullptr != entry && '\0' != entry[0] && 0 == strncmp(name, entry, strlen(entry))) {
            return static_cast<uint32_t>(i + 1);
        }
    }
    return 0;
}

// The text cut to the field, as the record keeps at most 31 characters.
template <size_t N>
void CopyCut(char (&szField)[N], const char *szText)
{
    // Stopping at N - 1 leaves room for the terminator: in a 32-byte field, a 40-character text is
    // cut to 31 and the null goes to index 31.
    size_t n = strnlen(szText, N - 1);
    memcpy(szField, szText, n);
    szField[n] = '\0';
}

}  // namespace

// The handles must be heap memory, so callers pass the pNext of a record's embedded handle and not
// the embedded handle itself.
void ORBAEBoxHandleListFree(ORBA_EBOX_HANDLE *pFirst)
{
    OrbaChainFree(pFirst);
}

// Serves host lists and unit lists alike, since each record owns its disk list and chained
// handles. Callers also pass a null list when nothing was found.
void ORBAEBoxHostInfoListFree(ORBA_EBOX_HOST_INFO *pList)
{
    OrbaChainFree(pList, RecordFree);
}

// The caller's buffer receives the text as the handle reports it, while the record keeps a cut
// copy. On failure the record's field stays as it was.
int ORBAEBoxHostInfoVendorIdGet(ORBA_EBOX_HOST_INFO *pInfo, char *szBuf, int cbBuf)
{
    if (nullptr == pInfo || nullptr == szBuf || 0 >= cbBuf || nullptr == pInfo->handle.VendorIdGet ||
        1 != pInfo->handle.VendorIdGet(&pInfo->handle, szBuf, cbBuf)) {
        return 0;
    }
    CopyCut(pInfo->szVendorId, szBuf);
    return 1;
}

int ORBAEBoxHostInfoDeviceIdGet(ORBA_EBOX_HOST_INFO *pInfo, char *szBuf, int cbBuf)
{
    if (nullptr == pInfo || nullptr == szBuf || 0 >= cbBuf || nullptr == pInfo->handle.DeviceIdGet ||
        1 != pInfo->handle.DeviceIdGet(&pInfo->handle, szBuf, cbBuf)) {
        return 0;
    }
    CopyCut(pInfo->szDeviceId, szBuf);
    return 1;
}

// Replaces the record's disk list. The old list is gone even if the call then fails, leaving an
// empty list or null, both of which RecordFree accepts. A buffer under 512 bytes is refused before
// anything changes.
int ORBAEBoxHostInfoDeviceListGet(ORBA_EBOX_HOST_INFO *pInfo, char *szBuf, int cbBuf)
{
    if (nullptr == pInfo || nullptr == szBuf || 512 > cbBuf) {
        return 0;
    }
    OLIBCSzListFree(pInfo->pDiskList);
    pInfo->pDiskList = OLIBCSzListAlloc(512);
    if (nullptr == pInfo->pDiskList || nullptr == pInfo->handle.DeviceListGet ||
        1 != pInfo->handle.DeviceListGet(&pInfo->handle, szBuf, cbBuf)) {
        return 0;
    }
    return SplitInto(szBuf, &pInfo->pDiskList) ? 1 : 0;
}

int ORBAEBoxHostInfoDeepSleepSupportGet(ORBA_EBOX_HOST_INFO *pInfo, char *szBuf, int cbBuf)
{
    if (nullptr == pInfo || nullptr == szBuf || 0 >= cbBuf) {
        return 0;
    }
    // A chip without the key counts as "no" instead of failing, so ORBAEBoxHostInfoFill does not
    // reject a host for lacking it.
    if (1 != ORBAEBoxKeyValueGet("deepsleep_support", pInfo->handle.szPmInfoPath, szBuf, cbBuf)) {
        snprintf(szBuf, cbBuf, "%s", "no");
    }
    pInfo->blDeepSleep = 0 == strcmp(szBuf, "yes") ? 1 : 0;
    return 1;
}

// An unreadable EMID also gives 0, so the merge treats such a host as a secondary chip, where
// building its handle fails and the host is skipped.
int ORBAEBoxHostInfoIsEMIDZero(ORBA_EBOX_HOST_INFO *pInfo)
{
    char emid[32];
    if (nullptr == pInfo || 1 != ORBAEBoxKeyValueGet("EMID", pInfo->handle.szPmInfoPath, emid, sizeof emid)) {
        return 0;
    }
    return 0 == strcmp(emid, "0") ? 1 : 0;
}

// The handle must be built first, as the ids and disks are read through its members. The chain
// stops at the first failure, so a second chip of an unlisted model, whose VendorIdGet is null,
// fails at once. The buffer is reused by each step and has just the 512 bytes the device list
// demands.
int ORBAEBoxHostInfoFill(ORBA_EBOX_HOST_INFO *pInfo)
{
    char buf[512];
    return nullptr != pInfo && 1 == ORBAEBoxHostInfoVendorIdGet(pInfo, buf, sizeof buf) &&
                   1 == ORBAEBoxHostInfoDeviceIdGet(pInfo, buf, sizeof buf) &&
                   1 == ORBAEBoxHostInfoDeviceListGet(pInfo, buf, sizeof buf) &&
                   1 == ORBAEBoxHostInfoDeepSleepSupportGet(pInfo, buf, sizeof buf)
               ? 1
               : 0;
}

// Expects a record fresh from RecordNew. On 0 the record may be partly filled, and the caller
// still owns it and must free it.
int ORBAEBoxHostInfoInit(const char *szEntry, ORBA_EBOX_HOST_INFO *pInfo)
{
    if (nullptr == szEntry || nullptr == pInfo || !OrbaPathIsSafeComponent(szEntry)) {
        return 0;
    }
    const char *host = strstr(szEntry, "host");
    if (nullptr == host) {
        return 0;
    }
    // Skips the four letters of "host", so host12 gives 12.
    pInfo->hostNo = static_cast<uint32_t>(strtoul(host + 4, nullptr, 10));
    pInfo->unitSeq = 1;
    // The closing slash matters because the handle builders append their file names to this path
    // without adding a separator.
    int n = snprintf(pInfo->szHostPath, sizeof pInfo->szHostPath, "%s%s/", ORBA_SCSI_HOST_DIR, szEntry);
    if (0 > n || static_cast<size_t>(n) >= sizeof pInfo->szHostPath) {
        return 0;
    }
    if (1 != ORBAEBoxHandleGet(pInfo->szHostPath, &pInfo->handle, pInfo->hostNo)) {
        return 0;
    }
    return ORBAEBoxHostInfoFill(pInfo);
}

// Builds the head of a unit's chain, whose members are mostly the unit-wide versions, the same for
// both chip families. The handle is wiped first, so it must not own a chain yet. On 1 an empty
// chip handle hangs at pNext, which the caller has to fill with ORBAEBoxHandleGet.
int ORBAEBoxUnitHandleGet(const char *szHostDir, ORBA_EBOX_HANDLE *h, uint32_t hostNo)
{
    static constexpr const char ORBA_UNIT[] = "ebox/ebox_unit_handle_get";
    if (nullptr == szHostDir || nullptr == h) {
        return 0;
    }
    memset(h, 0, sizeof *h);
    h->semId = -1;
    int n = snprintf(h->szPmInfoPath, sizeof h->szPmInfoPath, "%s%s", szHostDir, ORBA_EBOX_PM_INFO);
    int m = snprintf(h->szPmGpioPath, sizeof h->szPmGpioPath, "%s%s", szHostDir, ORBA_EBOX_PM_GPIO);
    if (0 > n || 0 > m || static_cast<size_t>(n) >= sizeof h->szPmInfoPath ||
        static_cast<size_t>(m) >= sizeof h->szPmGpioPath) {
        return 0;
    }
    char deviceId[32];
    if (1 != ORBAEBoxKeyValueGet("deviceid", h->szPmInfoPath, deviceId, sizeof deviceId) ||
        (1 != ORBAEBoxDeviceIdIs3xxx(deviceId) && 1 != ORBAEBoxDeviceIdIs9705(deviceId))) {
        return 0;
    }
    h->GpioAddrGet = ORBAEBoxUnitGpioAddrGet;
    h->ReadGpio = ORBAEBoxUnitReadGpio;
    h->WriteGpio = ORBAEBoxUnitWriteGpio;
    h->IsPowerOn = ORBAEBoxUnitIsPowerOn;
    h->WhichFanErr = ORBAEBoxUnitWhichFanErr;
    h->FanSpeedGet = ORBAEBoxUnitFanSpeedGet;
    h->UniqueGet = ORBAEBoxUnitUniqueGet;
    h->PowerControl = ORBAEBoxUnitPowerControl;
    h->LedRaidReadyControl = ORBAEBoxUnitLedRaidReadyControl;
    h->LedDiskStatusControl = ORBAEBoxUnitLedDiskStatusControl;
    h->LedDiskStatusAllControl = ORBAEBoxUnitLedDiskStatusAllControl;
    h->FanControl = ORBAEBoxUnitFanControl;
    // The head carries the first chip's own paths, so the plain chip functions can serve here.
    h->VendorIdGet = ORBAEBoxVendorIdGet;
    h->DeviceIdGet = ORBAEBoxDeviceIdGet;
    h->RedundantPowerStatGet = ORBAEBoxUnitRedundantPowerStatGet;
    h->DeviceListGet = ORBAEBoxUnitDiskPathGet;
    h->ErrorProcessGet = ORBAEBoxUnitErrorProcessGet;
    h->DeviceListExist = ORBAEBoxDeviceListExist;
    h->MaxDiskGet = ORBAEBoxUnitDiskCountGet;
    h->FanCountGet = ORBAEBoxUnitFanCountGet;
    h->Wait = ORBAEBoxUnitWait;
    h->Signal = ORBAEBoxUnitSignal;
    h->PsuBuzzerMute = ORBAEBoxUnitPsuBuzzerMute;
    h->PowerBtnDisableSet = ORBAEBoxUnitPowerBtnDisableSet;
    h->IsPowerBtnDisabled = ORBAEBoxUnitIsPowerBtnDisabled;
    h->IsSupportPowerBtnDisable = ORBAEBoxUnitIsSupportPowerBtnDisable;
    h->SwitchModeGet = ORBAEBoxUnitSwitchModeGet;
    h->DeepSleepLedCtl = ORBAEBoxUnitDeepSleepLedCtl;
    h->LedDiskLight = ORBAEBoxUnitLedDiskLight;
    h->hostNo = hostNo;
    if (1 != ORBAEBox3xxxSemGet(h, &h->semId)) {
        ORBA_LOG(LOG_ERR, "init public member Semid fail\n");
        h->semId = -1;
    }
    h->pNext = static_cast<ORBA_EBOX_HANDLE *>(calloc(1, sizeof(ORBA_EBOX_HANDLE)));
    if (nullptr != h->pNext) {
        h->pNext->semId = -1;
    }
    // Only the allocation decides the result; a missing semaphore was merely logged.
    return nullptr != h->pNext ? 1 : 0;
}

// Builds a new record from pHost and links it into *ppHead; pHost stays unchanged with its owner.
// A first chip is appended as a unit, any other chip is inserted by EMID. On failure the new
// record is freed and the list is left as it was. pSeq matters only for first chips.
int ORBAEBoxHostInfoMergeHost(ORBA_EBOX_HOST_INFO **ppHead, ORBA_EBOX_HOST_INFO *pHost, POLIBSZLIST pSeq)
{
    if (nullptr == ppHead || nullptr == pHost) {
        return 0;
    }
    ORBA_EBOX_HOST_INFO *rec = RecordNew();
    if (nullptr == rec) {
        return 0;
    }
    // Only plain fields are copied. The disk list and handle chain are rebuilt below, because
    // sharing their pointers would free them twice.
    memcpy(rec->szVendorId, pHost->szVendorId, sizeof rec->szVendorId);
    memcpy(rec->szDeviceId, pHost->szDeviceId, sizeof rec->szDeviceId);
    memcpy(rec->szHostPath, pHost->szHostPath, sizeof rec->szHostPath);
    rec->hostNo = pHost->hostNo;
    rec->blDeepSleep = pHost->blDeepSleep;
    rec->unitSeq = 1;

    if (1 == ORBAEBoxHostInfoIsEMIDZero(pHost)) {
        char list[512];
        // The order is binding: ORBAEBoxUnitHandleGet allocates the chip handle that
        // ORBAEBoxHandleGet then fills. Whichever step fails, RecordFree releases what exists so
        // far.
        if (1 != ORBAEBoxUnitHandleGet(rec->szHostPath, &rec->handle, rec->hostNo) ||
            1 != ORBAEBoxHandleGet(rec->szHostPath, rec->handle.pNext, rec->hostNo) ||
            nullptr == (rec->pDiskList = OLIBCSzListAlloc(512)) ||
            1 != ORBAEBoxKeyValueGet("orba_device_list", rec->handle.szPmInfoPath, list, sizeof list) ||
            !SplitInto(list, &rec->pDiskList)) {
            RecordFree(rec);
            return 0;
        }
        // With a sequence, a unit without disks is refused, since its number comes from its first
        // disk, and a disk matching no entry gives unit number 0. Without one the number stays 1.
        if (nullptr != pSeq) {
            const char *first = OLIBCSzListGet(rec->pDiskList, 0);
            if (nullptr == first || 1 > rec->pDiskList->nItem) {
                RecordFree(rec);
                return 0;
            }
            rec->unitSeq = UnitSeqOf(first, pSeq);
        }
        ORBA_EBOX_HOST_INFO **tail = ppHead;
        while (nullptr != *tail) {
            tail = &(*tail)->pNext;
        }
        *tail = rec;
        return 1;
    }

    long emid = 0;
    // The handle is needed here for the info path from which EmidGet reads; the later merge builds
    // a fresh handle from the record's host path and number.
    if (1 != ORBAEBoxHandleGet(rec->szHostPath, &rec->handle, rec->hostNo) || !EmidGet(rec, &emid)) {
        RecordFree(rec);
        return 0;
    }
    ORBA_EBOX_HOST_INFO **at = ppHead;
    while (nullptr != *at) {
        long other = 0;
        if (!EmidGet(*at, &other)) {
            RecordFree(rec);
            return 0;
        }
        // Stopping only at a greater EMID keeps the list ascending and puts equals in order of
        // arrival: 2 goes between 1 and 3, and a second 1 goes behind the first.
        if (other > emid) {
            break;
        }
        at = &(*at)->pNext;
    }
    rec->pNext = *at;
    *at = rec;
    return 1;
}

// On 1 the unit owns the chip and will free it; on 0 the chip still belongs to the caller. The
// disks are read before the chip is linked, so a failure never leaves it in the chain.
int ORBAEBoxHostInfoHandleAppend(ORBA_EBOX_HOST_INFO *pUnit, ORBA_EBOX_HANDLE *pChip)
{
    if (nullptr == pUnit || nullptr == pChip || nullptr == pUnit->pDiskList) {
        return 0;
    }
    char list[512];
    if (1 != ORBAEBoxKeyValueGet("orba_device_list", pChip->szPmInfoPath, list, sizeof list) ||
        !SplitInto(list, &pUnit->pDiskList)) {
        return 0;
    }
    ORBA_EBOX_HANDLE **tail = &pUnit->handle.pNext;
    while (nullptr != *tail) {
        tail = &(*tail)->pNext;
    }
    pChip->pNext = nullptr;
    *tail = pChip;
    return 1;
}

namespace {

// The first unit whose first chip reports the same value of key as the chip.
ORBA_EBOX_HOST_INFO *UnitByKey(ORBA_EBOX_HOST_INFO *pUnits, const char *szKey, const char *szValue)
{
    for (ORBA_EBOX_HOST_INFO *unit = pUnits; nullptr != unit; unit = unit->pNext) {
        char other[32];
        // The embedded handle is the unit-wide head, so the first real chip is the one behind it.
        // A unit whose key cannot be read is passed over.
        ORBA_EBOX_HANDLE *first = unit->handle.pNext;
        if (nullptr != first && 1 == ORBAEBoxKeyValueGet(szKey, first->szPmInfoPath, other, sizeof other) &&
            0 == strcmp(other, szValue)) {
            return unit;
        }
    }
    return nullptr;
}

}  // namespace

// Returns a new list that shares no memory with pHosts, which the caller must still free. Null
// means no hosts, no usable unit, or a sequence that could not be held or parsed.
ORBA_EBOX_HOST_INFO *ORBAEBoxHostInfoMerge(ORBA_EBOX_HOST_INFO *pHosts)
{
    if (nullptr == pHosts) {
        return nullptr;
    }
    POLIBSZLIST seq = nullptr;
    char text[512];
    if (UnitSeqRead(text, sizeof text)) {
        seq = OLIBCSzListAlloc(4);
        if (nullptr == seq) {
            ORBA_LOG(LOG_ERR, "no mem space available.");
            return nullptr;
        }
        if (!SplitInto(text, &seq)) {
            ORBA_LOG(LOG_ERR, "failed to parse host sequence.");
            OLIBCSzListFree(seq);
            return nullptr;
        }
    }
    ORBA_EBOX_HOST_INFO *units = nullptr;
    ORBA_EBOX_HOST_INFO *secondaries = nullptr;
    // All units have to exist before chips are attached, because a secondary host may come before
    // its unit's first chip in the list. A host that cannot be merged is logged and skipped.
    for (ORBA_EBOX_HOST_INFO *host = pHosts; nullptr != host; host = host->pNext) {
        int rc = 1 == ORBAEBoxHostInfoIsEMIDZero(host) ? ORBAEBoxHostInfoMergeHost(&units, host, seq)
                                                       : ORBAEBoxHostInfoMergeHost(&secondaries, host, nullptr);
        if (1 != rc) {
            ORBA_LOG(LOG_ERR, "failed to merge host %u", host->hostNo);
        }
    }
    // The secondaries are in EMID order, so chips with EMID 1 are tried before those with EMID 2
    // and join a unit's chain in that order.
    for (ORBA_EBOX_HOST_INFO *sec = secondaries; nullptr != sec && nullptr != units; sec = sec->pNext) {
        auto *chip = static_cast<ORBA_EBOX_HANDLE *>(calloc(1, sizeof(ORBA_EBOX_HANDLE)));
        char sataHost[32];
        // The chip needs its own allocation, since the handle inside the secondary record is freed
        // with that record below.
        if (nullptr == chip || 1 != ORBAEBoxHandleGet(sec->szHostPath, chip, sec->hostNo) ||
            1 != ORBAEBoxHostInfoDeviceSataHostGet(chip, sataHost, sizeof sataHost)) {
            free(chip);
            continue;
        }
        ORBA_EBOX_HOST_INFO *unit = UnitByKey(units, "sata_host", sataHost);
        if (nullptr != unit && 1 == ORBAEBoxHostInfoHandleAppend(unit, chip)) {
            continue;
        }
        // The port number is the fallback when no unit shares the SATA host or the append failed.
        // A chip that fits neither way is freed and left out.
        char portNo[32];
        unit = 1 == ORBAEBoxHostInfoDevicePortNoGet(chip, portNo, sizeof portNo) ? UnitByKey(units, "port_no", portNo)
                                                                                 : nullptr;
        if (nullptr == unit || 1 != ORBAEBoxHostInfoHandleAppend(unit, chip)) {
            free(chip);
        }
    }
    ORBAEBoxHostInfoListFree(secondaries);
    OLIBCSzListFree(seq);
    return units;
}

// Returns the number of units, or -1 if the hosts cannot be listed. On 0, *ppHead may still hold
// the unmerged host records, so the caller must free the list whatever the result. The pointer
// must be null or a valid list on entry, as new records are appended to it.
int ORBAEBoxHostInfoListGet(ORBA_EBOX_HOST_INFO **ppHead)
{
    if (nullptr == ppHead) {
        return -1;
    }
    POLIBSZLIST entries = OLIBCSzListAlloc(1024);
    if (nullptr == entries) {
        return -1;
    }
    if (0 > ORBASysfsOpen().ListDir(ORBASysfsRelative(ORBA_SCSI_HOST_DIR), &entries, 0)) {
        OLIBCSzListFree(entries);
        return -1;
    }
    // Going backwards keeps the indexes still to be visited valid: removing entry 3 moves entry 4
    // into its place, which a forward loop would then skip.
    for (int i = entries->nItem - 1; 0 <= i; --i) {
        if (0 != strncmp(OLIBCSzListGet(entries, i), "host", 4)) {
            OLIBCSzListRemove(entries, i);
        }
    }
    // The sorted order carries through to the units, which are appended as their first chips come
    // up.
    OLIBCSzListSort(entries, OP_SORTED);
    ORBA_EBOX_HOST_INFO **tail = ppHead;
    while (nullptr != *tail) {
        tail = &(*tail)->pNext;
    }
    for (int i = 0; i < entries->nItem; ++i) {
        ORBA_EBOX_HOST_INFO *rec = RecordNew();
        if (nullptr == rec) {
            // Running out of memory ends the scan, but the hosts gathered so far are still merged.
            break;
        }
        // Failure is the ordinary outcome for a host without a supported expansion unit, so it is
        // dropped without a log entry.
        if (1 != ORBAEBoxHostInfoInit(OLIBCSzListGet(entries, i), rec)) {
            RecordFree(rec);
            continue;
        }
        *tail = rec;
        tail = &rec->pNext;
    }
    OLIBCSzListFree(entries);
    ORBA_EBOX_HOST_INFO *units = ORBAEBoxHostInfoMerge(*ppHead);
    if (nullptr == units) {
        return 0;
    }
    ORBAEBoxHostInfoListFree(*ppHead);
    *ppHead = units;
    int count = 0;
    for (; nullptr != units; units = units->pNext) {
        ++count;
    }
    return count;
}

// Returns the disk's index within its unit's list, where 0 is a valid hit, or -1 if no unit holds
// it. The buffer is written only on a hit.
int ORBAEBoxHostInfoUnitNameGet(const char *szDisk, char *szBuf, int cbBuf, ORBA_EBOX_HOST_INFO *pList)
{
    if (nullptr == szDisk || nullptr == szBuf || 0 >= cbBuf || nullptr == pList) {
        return -1;
    }
    for (ORBA_EBOX_HOST_INFO *unit = pList; nullptr != unit; unit = unit->pNext) {
        int index = nullptr != unit->pDiskList ? OLIBCSzListFind(unit->pDiskList, szDisk) : -1;
        if (0 > index) {
            continue;
        }
        const char *model = nullptr != unit->handle.UniqueGet ? unit->handle.UniqueGet(&unit->handle) : "Unknown";
        char name[32];
        snprintf(name, sizeof name, "%s-%u", model, unit->unitSeq);
        // Drops the nine-character prefix: a prefixed QK4836 with unit number 2 is shown as
        // QK4836-2. Names without the prefix stay whole.
        const char *shown = 0 == strncmp(name, "Orbalith-", 9) ? name + 9 : name;
        snprintf(szBuf, cbBuf, "%s", shown);
        return index;
    }
    return -1;
}

// Scans the hosts anew on each call, which makes it costly in a loop; ORBAEBoxHostInfoUnitNameGet
// can answer many disks from one list. The list is freed even when no unit was found, as it may
// hold unmerged hosts.
int ORBAEBoxNameGetByDevNoCheck(const char *szDisk, char *szBuf, int cbBuf)
{
    if (nullptr == szDisk || nullptr == szBuf) {
        return -1;
    }
    ORBA_EBOX_HOST_INFO *list = nullptr;
    int units = ORBAEBoxHostInfoListGet(&list);
    int rc = 1 > units ? -1 : ORBAEBoxHostInfoUnitNameGet(szDisk, szBuf, cbBuf, list);
    ORBAEBoxHostInfoListFree(list);
    return rc;
}

// The support test comes first, so a system without expansion units is spared the host scan.
int ORBAEBoxNameGetByDev(const char *szDisk, char *szBuf, int cbBuf)
{
    if (nullptr == szDisk || nullptr == szBuf || 1 != ORBAEBoxIsSupport()) {
        return -1;
    }
    return ORBAEBoxNameGetByDevNoCheck(szDisk, szBuf, cbBuf);
}
