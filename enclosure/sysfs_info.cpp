/*
 * Fills enclosure records by joining sysfs paths, the phy lists expanders return over SMP, and the
 * model tables. One route builds a record for the host controllers with a known board and later
 * fills its disks and ports from those controllers; the other fills expander enclosures from their
 * phy lists. Both turn a phy number into a usage through a model table, and the usage picks the
 * place to write: a disk slot, a cache slot or a wide port. The not-ready flag is raised here but
 * not cleared, so the caller must zero it before the status walks.
 */
#include "enclosure/sysfs_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <memory>
#include <string>
#include <syslog.h>
#include <vector>

#include "core/error.h"
#include "core/guards.h"
#include "core/list.h"
#include "dev/sys_roots.h"
#include "enclosure/enclosure_info.h"
#include "enclosure/model_lookup.h"
#include "enclosure/model_tables.h"
#include "enclosure/sys_readers.h"

namespace {

// Owns the phy list of one SMP enumeration and frees it at the end of the scope, so the early
// returns and continues after an enumeration need no free of their own. Pointers into the list
// must not be kept beyond that scope.
struct PhyListGuard {
    ORBA_SMP_PHY_LIST *p = nullptr;
    ~PhyListGuard() { ORBASMPExpanderPhyListFree(p); }
};

// The wide-port usages are consecutive and double as port numbers counted from 1: callers test the
// range first and then use usage - 1 as the index into widePortInfo or portType. Without the test
// a failed mapping of -1 would become index -2.
bool IsWidePort(int usage)
{
    return ORBA_SAS_PHY_WIDE_PORT1 <= usage && ORBA_SAS_PHY_WIDE_PORT4 >= usage;
}

// The expander name inside a sysfs path: from its first "expander" up to the next '/'.
bool ExpanderNameCut(const char *szPath, char *szName, size_t cbName)
{
    // The first match counts, so a path through class/sas_expander would yield the class folder's
    // own "expander" and not a device. For
    // class/sas_host/host0/device/phy-0:3/port/expander-0:1/sas_device/expander-0:1/sas_address
    // the result is expander-0:1.
    const char *p = strstr(szPath, "expander");
    if (nullptr == p) {
        return false;
    }
    const char *pEnd = strchr(p, '/');
    size_t cb = nullptr == pEnd ? strlen(p) : static_cast<size_t>(pEnd - p);
    // Equality is refused as well because the closing zero needs a byte: a 64-byte buffer takes
    // names of up to 63 characters.
    if (cb >= cbName) {
        return false;
    }
    memcpy(szName, p, cb);
    szName[cb] = '\0';
    return true;
}

// The block:<disk> links of the end devices below a SAS device (a host or an expander of the class
// folder szClassDir) into disks: 1 with some, 0 with none, -1 when the walk failed (logged).
int DiskLinksGlob(const char *ORBA_UNIT, const SysPathContext &sys, const char *szClassDir, const char *szDevice,
                  std::vector<std::string> *pDisks)
{
    // Hosts and expanders show their ports below device/ in the same layout, so one pattern serves
    // both. The end device has to sit directly below the port, which leaves out disks behind a
    // further expander; those are found when that expander is walked.
    char szPattern[4096];
    snprintf(szPattern, sizeof szPattern, "%s/%s/device/port-*/end_device-*/target*/*/block:*", szClassDir,
             szDevice);
    int rc = ORBAEnclosureSysGlob(sys, szPattern, pDisks);
    // No match is a normal answer, a controller or expander without disks, and must stay apart
    // from a failed walk, which ends in the not-ready flag.
    if (GLOB_NOMATCH == rc) {
        return 0;
    }
    if (0 != rc) {
        ORBA_LOG(LOG_ERR, "error in glob function error:%d path:/sys/%s", rc, szPattern);
        return -1;
    }
    return 1;
}

}  // namespace

// Builds one record that stands for the system's own controllers, with an HBA_INFO_LIST node for
// each host whose model is known. Without such a host it returns 0 and a null *ppInfo, so a caller
// has to test the pointer too. On success the caller owns the record. Disks and ports are not read
// here; ORBAEnclosureDirectHostEncInfoGet does that from the HBA list.
int ORBAEnclosurePseudoEncInfoGet(ENCLOSURE_INFO **ppInfo)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_direct_host_enc_info_get";
    if (nullptr == ppInfo) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    OrbaUniqueMalloc<OLIBSZLIST> hosts{OLIBCSzListAlloc(512)};
    if (!hosts) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // SASHostEnum takes the address of the list pointer and may replace the list, so the guard
    // lets go before the call and takes back whatever pointer comes out, on failure too. A guard
    // still holding the old pointer could free a block that has moved.
    POLIBSZLIST pHosts = hosts.release();
    int rc = SASHostEnum(&pHosts);
    hosts.reset(pHosts);
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "SASHostEnum() failed.");
        return -1;
    }
    struct Known {
        const char *szHost;
        int model;
    };
    // szHost points into the host list, so hosts has to stay alive until the names are copied
    // further down. Hosts of model 0 take no entry, and the loop stops once 256 entries are
    // filled.
    Known known[256];
    int nKnown = 0;
    for (int i = 0; i < pHosts->nItem && nKnown < 256; ++i) {
        const char *szHost = OLIBCSzListGet(pHosts, i);
        int model = ORBAEnclosureDirectHostModelIdGet(szHost);
        if (0 != model) {
            known[nKnown++] = Known{szHost, model};
        }
    }
    if (0 == nKnown) {
        *ppInfo = nullptr;
        return 0;
    }
    char szPlatform[128] = "";
    int model = 0;
    // An unreadable platform name is logged but not fatal; the record is then initialised with
    // model id 0.
    if (0 > OrbaHWVersionGet(szPlatform, sizeof szPlatform)) {
        ORBA_LOG(LOG_ERR, "Failed to get HW version");
    } else {
        model = ORBAEnclosureModelIdGet(szPlatform);
    }
    ENCLOSURE_INFO *pInfo = nullptr;
    if (0 > ORBAEnclosureInfoInit(&pInfo, static_cast<ORBA_SAS_ENC_MODEL_ID>(model))) {
        return -1;
    }
    std::unique_ptr<ENCLOSURE_INFO, void (*)(ENCLOSURE_INFO *)> guard{pInfo, ORBAEnclosureInfoFree};
    // The append loop starts writing at this head pointer, so nodes already there would be cut off
    // by its first write.
    if (nullptr != pInfo->HBAInfoList) {
        ORBA_LOG(LOG_ERR, "Non-empty HBA info list is unexpected.");
        return -1;
    }
    HBA_INFO_LIST **ppTail = &pInfo->HBAInfoList;
    for (int i = 0; i < nKnown; ++i) {
        int hostId = 0;
        if (1 != sscanf(known[i].szHost, "host%d", &hostId)) {
            ORBA_LOG(LOG_ERR, "failed to parse host id from host name %s", known[i].szHost);
            return -1;
        }
        char szPath[4096];
        snprintf(szPath, sizeof szPath, "class/sas_host/host%d/device/scsi_host/host%d/host_sas_address", hostId,
                 hostId);
        unsigned long long address = 0;
        if (0 > ORBAEnclosureSASAddressGet(szPath, &address)) {
            ORBA_LOG(LOG_ERR, "ORBAEnclosureSASAddressGet() failed. HostAddrPath:/sys/%s ", szPath);
            return -1;
        }
        // calloc leaves pNext null, so the list is properly ended after every append. The node is
        // linked into pInfo before the next host is tried, so on a later failure the guard passes
        // the record to ORBAEnclosureInfoFree with its nodes attached.
        auto *pNode = static_cast<HBA_INFO_LIST *>(calloc(1, sizeof(HBA_INFO_LIST)));
        if (nullptr == pNode) {
            ORBA_LOG(LOG_ERR, "Failed to allocate hba info list node");
            return -1;
        }
        pNode->iHostId = hostId;
        pNode->address = address;
        snprintf(pNode->szHostName, sizeof pNode->szHostName, "%s", known[i].szHost);
        pNode->HBAModelID = known[i].model;
        *ppTail = pNode;
        ppTail = &pNode->pNext;
    }
    *ppInfo = guard.release();
    return 0;
}

// Goes from each disk directly below the host back to the host phy of its port, and lets the
// controller's model table turn that phy into a slot. A host without disks gives 0; -1 means a
// null record or a failed walk. A disk whose number, phy or slot cannot be found is passed over
// while the others are still filled in, and slots without a disk are not reset here.
int HostDiskStatusGet(ENCLOSURE_INFO *pInfo, int hostId, int hbaModelId)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_direct_host_enc_info_get";
    if (nullptr == pInfo) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szHost[32];
    snprintf(szHost, sizeof szHost, "host%d", hostId);
    const SysPathContext sys = ORBASysfsOpen();
    std::vector<std::string> disks;
    int found = DiskLinksGlob(ORBA_UNIT, sys, "class/sas_host", szHost, &disks);
    if (0 >= found) {
        return found;
    }
    for (const std::string &disk : disks) {
        int diskId = 0;
        if (0 > ORBAEnclosureDiskIdGetByPath(disk.c_str(), &diskId)) {
            continue;
        }
        char szPhyPattern[4096];
        // The device link leads to the SCSI device folder. Three levels up pass the target and the
        // end device and reach the port, whose phy-* entries name the host phys it is made of.
        snprintf(szPhyPattern, sizeof szPhyPattern, "block/sas%d/device/../../../phy-*", diskId);
        std::vector<std::string> phys;
        int hostPhy = -1;
        if (0 == ORBAEnclosureSysGlob(sys, szPhyPattern, &phys)) {
            // The first match is used. A host phy is named by host and phy number, so phy-0:5
            // gives 5. Starting at the last '/' keeps a ':' in an earlier folder from being taken.
            const char *szName = strrchr(phys[0].c_str(), '/');
            const char *pColon = strchr(nullptr == szName ? phys[0].c_str() : szName, ':');
            if (nullptr == pColon || 1 != sscanf(pColon + 1, "%d", &hostPhy)) {
                hostPhy = -1;
            }
        }
        if (0 > hostPhy) {
            ORBA_LOG(LOG_ERR, "failed to use glob to find disk path:/sys/%s", szPhyPattern);
            continue;
        }
        int usage = ORBAEnclosureDirectHostPhyMapping(hbaModelId, hostPhy);
        if (ORBA_SAS_PHY_DISK1 <= usage && ORBA_SAS_PHY_DISK60 >= usage) {
            // Slots count from 0, so usage ORBA_SAS_PHY_DISK1 + 4 is diskId[4]. The usage comes
            // from the controller's table and diskMax from the enclosure record; the two can
            // disagree, and this bound is what keeps the write inside the array.
            int idx = usage - ORBA_SAS_PHY_DISK1;
            if (idx >= pInfo->diskMax || nullptr == pInfo->diskId) {
                ORBA_LOG(LOG_ERR, "DiskIdx out of range: diskIdx:%d of diskId:%d diskMax:%d in host %llx, model:%s", idx,
                         diskId, pInfo->diskMax, pInfo->enclosureUnique, pInfo->szEnclosureName);
            } else {
                pInfo->diskId[idx] = diskId;
            }
        } else {
            ORBA_LOG(LOG_ERR, "Unknown DiskIdx: diskIdx:%d of diskId:%d diskMax:%d in host %llx, model:%s", usage,
                     diskId, pInfo->diskMax, pInfo->enclosureUnique, pInfo->szEnclosureName);
        }
    }
    return 0;
}

// Finds the expander on the host phy through sysfs, asks it over SMP which of its phys leads back,
// and maps that phy through the expander's model table. szExpanderName must have room for 64
// bytes. *pAddr and the name are written before the phy list is searched, so they can be filled
// even when the result is 1 or -1; use the outputs on 0 alone.
int HostPhyRemoteAddrGet(int hostId, int hostPhy, unsigned long long *pAddr, int *pPhyUsage, char *szExpanderName,
                         unsigned long long hbaAddr)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_direct_host_enc_info_get";
    if (nullptr == pAddr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szPattern[4096];
    snprintf(szPattern, sizeof szPattern,
             "class/sas_host/host%d/device/phy-*:%d/port/expander-*/sas_device/expander-*/sas_address", hostId,
             hostPhy);
    const SysPathContext sys = ORBASysfsOpen();
    std::vector<std::string> found;
    int rc = ORBAEnclosureSysGlob(sys, szPattern, &found);
    if (GLOB_NOMATCH == rc) {
        return 1;
    }
    if (0 != rc) {
        ORBA_LOG(LOG_ERR, "error in glob function error:%d path:/sys/%s", rc, szPattern);
        return -1;
    }
    const char *szMatch = found[0].c_str();
    int read = ORBAEnclosureSysHexGet(sys, szMatch, pAddr);
    if (0 > read) {
        ORBA_LOG(LOG_ERR, "Fail to fopen path: /sys/%s", szMatch);
        return -1;
    }
    if (0 == read) {
        ORBA_LOG(LOG_ERR, "Fail to read file: /sys/%s", szMatch);
        return -1;
    }
    char szName[64];
    if (!ExpanderNameCut(szMatch, szName, sizeof szName)) {
        ORBA_LOG(LOG_ERR, "szPtr is NULL when trying to strstr to get expander in /sys/%s", szMatch);
        return -1;
    }
    if (nullptr == szExpanderName || nullptr == pPhyUsage) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        ORBA_LOG(LOG_ERR, "Failed to get host phy remote usage");
        return -1;
    }
    snprintf(szExpanderName, 64, "%s", szName);
    PhyListGuard phys;
    if (0 > ORBASMPExpanderPhyEnum(*pAddr, &phys.p)) {
        ORBA_LOG(LOG_ERR, "ORBASMPExpanderPhyEnum() failed.");
        ORBA_LOG(LOG_ERR, "Failed to get host phy remote usage");
        return -1;
    }
    for (const ORBA_SMP_PHY_LIST *p = phys.p; nullptr != p; p = p->pNext) {
        // The expander phy must lead back to this host phy and this controller. The accepted range
        // covers a controller with one address for its phys as well as one that counts up from its
        // base: for host phy 3 and hbaAddr 0x5000 it is 0x5000 to 0x5003.
        if (p->attachedPhyId != hostPhy || p->attachedSasAddress < hbaAddr ||
            p->attachedSasAddress > hbaAddr + static_cast<unsigned long long>(hostPhy)) {
            continue;
        }
        int usage = ORBAEnclosureExpanderPhyMapping(ORBAEnclosureExpanderModelIdGet(szName), p->phyId);
        // A phy that matches but has no known use is a failure and not a 1, so the caller flags
        // the list as not ready and does not record the port as empty.
        if (-1 == usage) {
            ORBA_LOG(LOG_ERR, "ORBAEnclosureExpanderPhyMapping() failed.");
            return -1;
        }
        *pPhyUsage = usage;
        return 0;
    }
    return 1;
}

namespace {

// The port status of one host controller: every wide-port phy of its model row writes its port again.
bool HostPortStatusGet(ENCLOSURE_INFO *pInfo, const HBA_INFO_LIST *pHba)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_direct_host_enc_info_get";
    HBA_MODEL_SPEC *pModelRow = nullptr;
    if (0 > ORBAEnclosureDirectHostSpecGet(pHba->HBAModelID, &pModelRow)) {
        ORBA_LOG(LOG_ERR, "Failed to get model spec: %d", pHba->HBAModelID);
        return false;
    }
    std::unique_ptr<HBA_MODEL_SPEC, void (*)(HBA_MODEL_SPEC *)> guard{pModelRow, ORBAEnclosureDirectHostSpecFree};
    for (int phy = 0; phy < pModelRow->phyNumber; ++phy) {
        int usage = pModelRow->phyUsage[phy];
        if (!IsWidePort(usage)) {
            continue;
        }
        int k = usage - 1;
        // Wide port n is kept at index n - 1. A model row that names a port the record has no room
        // for fails the whole host before anything is written for that phy.
        if (nullptr == pInfo->widePortInfo || k >= pInfo->widePortNumber) {
            return false;
        }
        WIDEPORT_INFO &port = pInfo->widePortInfo[k];
        port.localPortType = ORBA_SAS_DOWNLINK;
        unsigned long long address = 0;
        int remoteUsage = 0;
        char szExpander[64] = "";
        int rc = HostPhyRemoteAddrGet(pHba->iHostId, phy, &address, &remoteUsage, szExpander, pHba->address);
        if (0 == rc) {
            int expanderId = ORBAEnclosureExpanderModelIdGet(szExpander);
            EXPANDER_MODEL_SPEC *pRemote = nullptr;
            if (0 > ORBAEnclosureExpanderSpecGet(expanderId, &pRemote)) {
                ORBA_LOG(LOG_ERR, "Failed to get model spec of %d", expanderId);
                return false;
            }
            port.targetPhyUsage = remoteUsage;
            port.targetUnique = address;
            // The remote usage is bounded on both sides before it indexes portType: with a
            // widePortNumber of 2, usage 2 reads portType[1] and usage 3 becomes
            // ORBA_SAS_UNKNOWN_LINK.
            port.targetPortType = IsWidePort(remoteUsage) && remoteUsage <= pRemote->widePortNumber
                                      ? pRemote->portType[remoteUsage - 1]
                                      : ORBA_SAS_UNKNOWN_LINK;
            ORBAEnclosureExpanderSpecFree(pRemote);
        } else if (1 == rc) {
            // A targetUnique of 0 is the mark for an empty port that the topology checks test. The
            // local address is not copied, because the call may have filled it before it found no
            // matching phy.
            port.targetUnique = 0;
            port.targetPhyUsage = -1;
            port.targetPortType = ORBA_SAS_DOWNLINK;
        } else {
            ORBA_LOG(LOG_ERR, "HostPhyRemoteAddrGet() failed");
            return false;
        }
    }
    return true;
}

}  // namespace

// Fills disks and ports of the records that carry an HBA list; a record without one passes through
// untouched. A host that fails raises *pNotReady and the walk goes on with the next, so the result
// is 0 whenever both pointers are given and the flag has to be checked as well.
int ORBAEnclosureDirectHostEncInfoGet(ENCLOSURE_LIST *pList, int *pNotReady)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_direct_host_enc_info_get";
    if (nullptr == pList || nullptr == pNotReady) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    for (ENCLOSURE_LIST *pNode = pList; nullptr != pNode; pNode = pNode->pNext) {
        ENCLOSURE_INFO *pInfo = pNode->pEncInfo;
        if (nullptr == pInfo) {
            continue;
        }
        for (const HBA_INFO_LIST *pHba = pInfo->HBAInfoList; nullptr != pHba; pHba = pHba->pNext) {
            if (0 > HostDiskStatusGet(pInfo, pHba->iHostId, pHba->HBAModelID)) {
                ORBA_LOG_ERR_STATE(LOG_ERR, "HostDiskStatusGet() failed.");
                *pNotReady = 1;
                // A host whose disks failed does not get its ports read in this pass either.
                continue;
            }
            if (!HostPortStatusGet(pInfo, pHba)) {
                ORBA_LOG_ERR_STATE(LOG_ERR, "HostPortStatusGet() failed.");
                *pNotReady = 1;
            }
        }
    }
    return 0;
}

// Joins two sources by SAS address: the disk's address in sysfs and the attached address in the
// expander's phy list. A match returns 0 even when the mapping yields -1, so the caller has to
// range-check *pPhyType. An empty list, or one without the address, gives -1.
int EnclosureDiskPhyTypeGet(const char *szDiskPath, const ORBA_SMP_PHY_LIST *pPhyList, int *pPhyType, int expanderId)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_info_get";
    if (nullptr == szDiskPath || nullptr == pPhyType) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szPath[4096];
    snprintf(szPath, sizeof szPath, "%s/device/sas_address", szDiskPath);
    unsigned long long address = 0;
    if (0 > ORBAEnclosureSASAddressGet(szPath, &address)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "ORBAEnclosureSASAddressGet() failed. DiskAddressPath:/sys/%s", szPath);
        return -1;
    }
    for (const ORBA_SMP_PHY_LIST *p = pPhyList; nullptr != p; p = p->pNext) {
        // Type 1 is the SAS device type for an end device, so phys wired to another expander are
        // passed over.
        if (1 == p->attachedDevType && p->attachedSasAddress == address) {
            *pPhyType = ORBAEnclosureExpanderPhyMapping(expanderId, p->phyId);
            return 0;
        }
    }
    return -1;
}

// Puts the disks directly below one expander into the slots of its enclosure. An enclosure may
// have several expanders that write the same arrays, so slots are filled here but not cleared. A
// disk that cannot be matched to a phy is skipped and the result stays 0; -1 means a null argument
// or a failed walk.
int EnclosureDiskStatusGet(ENCLOSURE_INFO *pInfo, const EXPANDER_INFO_LIST *pExpander,
                           const ORBA_SMP_PHY_LIST *pPhyList)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_info_get";
    if (nullptr == pInfo || nullptr == pExpander) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::vector<std::string> disks;
    int found = DiskLinksGlob(ORBA_UNIT, ORBASysfsOpen(), "class/sas_expander", pExpander->szExpanderName, &disks);
    if (0 >= found) {
        return found;
    }
    for (const std::string &disk : disks) {
        const char *szDisk = disk.c_str();
        int diskId = 0;
        if (0 > ORBAEnclosureDiskIdGetByPath(szDisk, &diskId)) {
            continue;
        }
        int type = -1;
        if (0 > EnclosureDiskPhyTypeGet(szDisk, pPhyList, &type, pExpander->expanderID)) {
            continue;
        }
        if (ORBA_SAS_PHY_DISK1 <= type && ORBA_SAS_PHY_DISK60 >= type) {
            int idx = type - ORBA_SAS_PHY_DISK1;
            if (idx >= pInfo->diskMax || nullptr == pInfo->diskId) {
                ORBA_LOG(LOG_ERR,
                         "diskIdx:%d of diskId:%d exceeds diskMax:%d in enclosure %llx, please check enclosure hw "
                         "spec, model:%s",
                         idx, diskId, pInfo->diskMax, pInfo->enclosureUnique, pInfo->szEnclosureName);
            } else {
                pInfo->diskId[idx] = diskId;
            }
        } else if (ORBA_SAS_PHY_SSD_CACHE1 <= type && ORBA_SAS_PHY_TO_SLAVE >= type) {
            // Cache devices have an array of their own, so the index counts from
            // ORBA_SAS_PHY_SSD_CACHE1 and is bounded by cacheMax. A usage in neither range is
            // ignored without a log line.
            int idx = type - ORBA_SAS_PHY_SSD_CACHE1;
            if (idx >= pInfo->cacheMax || nullptr == pInfo->cacheId) {
                ORBA_LOG(LOG_ERR,
                         "diskIdx:%d of diskId:%d exceeds cacheMax:%d in enclosure %llx, please check enclosure hw "
                         "spec, model:%s",
                         idx, diskId, pInfo->cacheMax, pInfo->enclosureUnique, pInfo->szEnclosureName);
            } else {
                pInfo->cacheId[idx] = diskId;
            }
        }
    }
    return 0;
}

namespace {

// The far end of one expander phy that is part of a wide port.
void ExpanderPortLink(ENCLOSURE_INFO *pInfo, const EXPANDER_INFO_LIST *pExpander, const ORBA_SMP_PHY_LIST *pPhy,
                      int k, int *pNotReady)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_info_get";
    WIDEPORT_INFO &port = pInfo->widePortInfo[k];
    // An unwired phy says nothing about the rest of the port: leaving without a write keeps what
    // another phy of the same port has recorded.
    if (0 == pPhy->attachedDevType) {
        return;
    }
    // An end device on a wide-port phy is taken to be a host controller. Its number comes from the
    // expander's own name: expander-2:0 belongs to host2.
    if (1 == pPhy->attachedDevType) {
        int hostId = 0;
        if (1 != sscanf(pExpander->szExpanderName, "expander-%d:", &hostId)) {
            ORBA_LOG(LOG_ERR, "failed to parse host id from expander name %s", pExpander->szExpanderName);
            ORBA_LOG(LOG_ERR, "Failed to get remote HBA's phy spec.");
            *pNotReady = 1;
            return;
        }
        char szHost[32];
        snprintf(szHost, sizeof szHost, "host%d", hostId);
        int model = ORBAEnclosureDirectHostModelIdGet(szHost);
        // A controller that is not in the model tables counts as a plain host port, the one usage
        // ORBAEnclosureHeadUplinkIsValid accepts behind the head's uplink. A known controller must
        // map to a wide port.
        int usage = ORBA_SAS_PHY_HOSTPORT;
        if (0 != model) {
            usage = ORBAEnclosureDirectHostPhyMapping(model, pPhy->attachedPhyId);
            if (!IsWidePort(usage)) {
                ORBA_LOG(LOG_ERR, "Illegal targetPhyUsage %d, not remote wide port", usage);
                ORBA_LOG(LOG_ERR, "Failed to get remote HBA's phy spec.");
                *pNotReady = 1;
                return;
            }
        }
        // The phys of one wide port have to reach the same address. The first wired phy finds 0
        // and sets it; a later phy with a different address leaves that first result in place and
        // raises the flag.
        if (0 != port.targetUnique && port.targetUnique != pPhy->attachedSasAddress) {
            ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "bind-4 linkage is illegal.");
            ORBA_LOG(LOG_ERR, "Failed to get remote HBA's phy spec.");
            *pNotReady = 1;
            return;
        }
        port.targetPhyUsage = usage;
        port.targetPortType = ORBA_SAS_DOWNLINK;
        port.targetUnique = pPhy->attachedSasAddress;
        return;
    }
    // An expander: find it by its SAS address.
    static constexpr const char kAddresses[] = "class/sas_device/expander-*/sas_address";
    const SysPathContext sys = ORBASysfsOpen();
    std::vector<std::string> found;
    int rc = ORBAEnclosureSysGlob(sys, kAddresses, &found);
    // A failed walk is logged and not returned at once: as long as szRemote stays empty, the end
    // of the function raises *pNotReady.
    if (0 != rc && GLOB_NOMATCH != rc) {
        ORBA_LOG(LOG_ERR, "error in glob function error:%d path:/sys/%s", rc, kAddresses);
    }
    char szRemote[64] = "";
    for (const std::string &path : found) {
        unsigned long long address = 0;
        if (1 != ORBAEnclosureSysHexGet(sys, path.c_str(), &address) || address != pPhy->attachedSasAddress) {
            continue;
        }
        if (!ExpanderNameCut(path.c_str() + strlen("class/sas_device/"), szRemote, sizeof szRemote)) {
            ORBA_LOG(LOG_ERR, "szPtr is NULL when trying to strstr to get expander in /sys/%s", path.c_str());
            szRemote[0] = '\0';
            continue;
        }
        break;
    }
    bool blLinked = false;
    if ('\0' != szRemote[0]) {
        int remoteId = ORBAEnclosureExpanderModelIdGet(szRemote);
        int usage = ORBAEnclosureExpanderPhyMapping(remoteId, pPhy->attachedPhyId);
        EXPANDER_MODEL_SPEC *pRemote = nullptr;
        // The order matters: the usage is known to be a wide port before usage - 1 indexes
        // portType, and the model row is fetched last, so the one branch that obtained it is the
        // one that frees it.
        if (0 != port.targetUnique && port.targetUnique != pPhy->attachedSasAddress) {
            ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "bind-4 linkage is illegal.");
        } else if (!IsWidePort(usage)) {
            ORBA_LOG(LOG_ERR, "Illegal targetPhyUsage %d, not remote wide port", usage);
        } else if (0 > ORBAEnclosureExpanderSpecGet(remoteId, &pRemote)) {
            ORBA_LOG(LOG_ERR, "Failed to get model spec of %d", remoteId);
        } else {
            port.targetPhyUsage = usage;
            port.targetPortType = usage <= pRemote->widePortNumber ? pRemote->portType[usage - 1] : ORBA_SAS_UNKNOWN_LINK;
            port.targetUnique = pPhy->attachedSasAddress;
            ORBAEnclosureExpanderSpecFree(pRemote);
            blLinked = true;
        }
    }
    if (!blLinked) {
        ORBA_LOG(LOG_ERR, "Failed to get remote expander's phy spec.");
        *pNotReady = 1;
    }
}

}  // namespace

// For each expander of a record, one SMP phy list and one model row serve first the ports and then
// the disks. An expander that fails raises *pNotReady and the walk goes on, so 0 does not mean
// that everything was read. The targetUnique fields should start at 0, since ExpanderPortLink
// compares each further phy against them.
int ORBAEnclosureInfoGet(ENCLOSURE_LIST *pList, int *pNotReady)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_info_get";
    if (nullptr == pList || nullptr == pNotReady) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    for (ENCLOSURE_LIST *pNode = pList; nullptr != pNode; pNode = pNode->pNext) {
        ENCLOSURE_INFO *pInfo = pNode->pEncInfo;
        if (nullptr == pInfo) {
            continue;
        }
        for (const EXPANDER_INFO_LIST *pExp = pInfo->expanderInfoList; nullptr != pExp; pExp = pExp->pNext) {
            PhyListGuard phys;
            if (0 > ORBASMPExpanderPhyEnum(pExp->address, &phys.p)) {
                ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "ORBASMPExpanderPhyEnum() failed. ExpanderAddress:%llx",
                                        pExp->address);
                *pNotReady = 1;
                continue;
            }
            EXPANDER_MODEL_SPEC *pModelRow = nullptr;
            // An enumeration that succeeds but brings no phys is treated as a failure of this
            // expander.
            if (nullptr == phys.p) {
                OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
                ORBA_LOG_ERR_STATE(LOG_ERR, "EnclosurePortStatusGet() failed.");
                *pNotReady = 1;
                continue;
            }
            if (0 > ORBAEnclosureExpanderSpecGet(pExp->expanderID, &pModelRow)) {
                ORBA_LOG(LOG_ERR, "Failed to get model spec of %d", pExp->expanderID);
                ORBA_LOG_ERR_STATE(LOG_ERR, "EnclosurePortStatusGet() failed.");
                *pNotReady = 1;
                continue;
            }
            for (const ORBA_SMP_PHY_LIST *pPhy = phys.p; nullptr != pPhy; pPhy = pPhy->pNext) {
                // The phy id comes from the device and phyUsage from the model table, so an id
                // beyond the row is dropped before it can index outside the array.
                if (pPhy->phyId >= pModelRow->phyNumber) {
                    continue;
                }
                int usage = pModelRow->phyUsage[pPhy->phyId];
                if (!IsWidePort(usage)) {
                    continue;
                }
                int k = usage - 1;
                // A port the enclosure's own model does not have (a slave's port) is left alone.
                if (nullptr == pInfo->widePortInfo || k >= pInfo->widePortNumber || k >= pModelRow->widePortNumber) {
                    continue;
                }
                pInfo->widePortInfo[k].localPortType = pModelRow->portType[k];
                ExpanderPortLink(pInfo, pExp, pPhy, k, pNotReady);
            }
            ORBAEnclosureExpanderSpecFree(pModelRow);
            // Runs even when a port link failed above, so a cabling problem does not cost the
            // enclosure its disk numbers.
            if (0 > EnclosureDiskStatusGet(pInfo, pExp, phys.p)) {
                ORBA_LOG_ERR_STATE(LOG_ERR, "EnclosureDiskStatusGet() failed.");
                *pNotReady = 1;
            }
        }
    }
    return 0;
}
