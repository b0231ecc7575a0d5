/*
 * Enumerates the SAS enclosures into one linked list and answers lookups on it.
 * ORBAEnclosureListEnum creates records for master expanders, puts the system's own controllers in
 * front, hangs slave expanders under their owners, then has disks, ports and identities filled in.
 * The order matters: links between enclosures are stored as enclosureUnique values, so they can be
 * matched only after identities are set. EncHeadGet, EncListNextGet and
 * EncListMultipathNextUniqueGet later follow those links from port to port, turning each id back
 * into a node of the same list.
 */
#include "enclosure/enclosure_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <syslog.h>

#include "core/capability.h"
#include "core/error.h"
#include "core/list.h"
#include "enclosure/discovery.h"
#include "enclosure/disk_led.h"
#include "enclosure/enclosure_list_testing.h"
#include "enclosure/model_lookup.h"
#include "enclosure/model_tables.h"
#include "enclosure/multipath.h"
#include "enclosure/sys_readers.h"
#include "enclosure/sysfs_info.h"

namespace {

// Unlike ORBAEnclosureListAdd it leaves pNext alone, so the node has to arrive with pNext NULL, as
// ORBAEnclosureListInit makes it.
void ListAppend(ENCLOSURE_LIST **ppList, ENCLOSURE_LIST *pNode)
{
    while (nullptr != *ppList) {
        ppList = &(*ppList)->pNext;
    }
    *ppList = pNode;
}

// Nodes without a record are passed over, and the first match in list order wins. The result still
// belongs to the list.
ENCLOSURE_LIST *NodeByUnique(ENCLOSURE_LIST *pList, ENCLOSURE_UNIQUE_ID unique)
{
    for (; nullptr != pList; pList = pList->pNext) {
        if (nullptr != pList->pEncInfo && pList->pEncInfo->enclosureUnique == unique) {
            return pList;
        }
    }
    return nullptr;
}

// Step 8 of the enumeration: identity, pseudo flag and LED handlers of every record.
bool RecordsComplete(ENCLOSURE_LIST *pList)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_enum";
    for (ENCLOSURE_LIST *pNode = pList; nullptr != pNode; pNode = pNode->pNext) {
        ENCLOSURE_INFO *pInfo = pNode->pEncInfo;
        if (nullptr == pInfo) {
            continue;
        }
        // Controllers are tested first because such a record may also hold slave expanders, and
        // its identity has to stay the address of its first HBA. With slaves attached it no longer
        // counts as pseudo.
        if (nullptr != pInfo->HBAInfoList) {
            pInfo->enclosureUnique = pInfo->HBAInfoList->address;
            pInfo->blPseudoEnc = nullptr == pInfo->expanderInfoList ? TRUE : FALSE;
            ORBAEnclosureDiskLedHandlersSet(pInfo);
            continue;
        }
        if (nullptr == pInfo->expanderInfoList) {
            ORBA_LOG(LOG_ERR, "Has no both HBAInfoList and expanderInfoList");
            return false;
        }
        // The master is searched for rather than assumed to be first. Its address becomes the
        // identity of the whole enclosure, so a record without one fails the enumeration.
        const EXPANDER_INFO_LIST *pMaster = pInfo->expanderInfoList;
        while (nullptr != pMaster && !pMaster->master) {
            pMaster = pMaster->pNext;
        }
        if (nullptr == pMaster) {
            ORBA_LOG(LOG_ERR, "It's a pure expander enclosure and has no master");
            return false;
        }
        pInfo->enclosureUnique = pMaster->address;
        // The host number is read from the expander's name: "expander-2:0" gives iHostId 2. sscanf
        // counts only the converted number, so 1 is the sole good result.
        if (1 != sscanf(pMaster->szExpanderName, "expander-%d:", &pInfo->iHostId)) {
            ORBA_LOG(LOG_ERR, "failed to parse host id from expander name %s", pMaster->szExpanderName);
            return false;
        }
        pInfo->blPseudoEnc = FALSE;
        ORBAEnclosureDiskLedHandlersSet(pInfo);
    }
    return true;
}

// Step 9: the far ends of the links to the host carry the pseudo enclosure's identity.
void HostLinksCorrect(ENCLOSURE_LIST *pList)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_enum";
    ENCLOSURE_INFO *pHost = nullptr;
    for (ENCLOSURE_LIST *pNode = pList; nullptr != pNode && nullptr == pHost; pNode = pNode->pNext) {
        if (nullptr != pNode->pEncInfo && nullptr != pNode->pEncInfo->HBAInfoList) {
            pHost = pNode->pEncInfo;
        }
    }
    // Without a controller record, or without ports on it, there is no host end to copy from and
    // the links stay as they were read.
    if (nullptr == pHost || nullptr == pHost->widePortInfo) {
        return;
    }
    for (ENCLOSURE_LIST *pNode = pList; nullptr != pNode; pNode = pNode->pNext) {
        ENCLOSURE_INFO *pEnc = pNode->pEncInfo;
        if (nullptr == pEnc) {
            continue;
        }
        for (int j = 0; j < pHost->widePortNumber; ++j) {
            const WIDEPORT_INFO &hostPort = pHost->widePortInfo[j];
            // The loop goes on after a match, because several host ports may lead to the same
            // enclosure and each one has its own far end to correct.
            if (hostPort.targetUnique != pEnc->enclosureUnique) {
                continue;
            }
            // targetPhyUsage counts ports from 1 while the array counts from 0. If host port j = 2
            // has targetPhyUsage 1, then k is 0, and port 0 of the enclosure gets targetPhyUsage
            // 3, pointing back at the host's third port. A value of 0 gives k = -1, which is
            // logged and skipped.
            int k = hostPort.targetPhyUsage - 1;
            if (0 > k || k >= pEnc->widePortNumber || nullptr == pEnc->widePortInfo) {
                ORBA_LOG(LOG_ERR, "Invalid targetPhyUsage(%d) on enclousre %llx", hostPort.targetPhyUsage,
                         pEnc->enclosureUnique);
                continue;
            }
            WIDEPORT_INFO &encPort = pEnc->widePortInfo[k];
            encPort.targetUnique = pHost->enclosureUnique;
            encPort.targetPhyUsage = j + 1;
            // The two ends mirror each other: what is local to the host is the target seen from
            // the enclosure. EncListNextGet and the multipath walk compare these types, so both
            // ends have to agree.
            encPort.targetPortType = hostPort.localPortType;
            encPort.blLinkIsValid = hostPort.blLinkIsValid;
        }
    }
}

}  // namespace

// When set, this function replaces the whole enumeration, and its result is returned unchanged.
// constinit makes it NULL before any dynamic initialisation runs.
constinit ORBA_ENC_LIST_BUILD_FN gpOrbaEncListBuild = nullptr;

// On success the caller owns the list and frees it with ORBAEnclosureListFree. The list is built
// in a local pointer and published only at the end, so the built-in path leaves *ppList NULL on
// failure. Success can also mean an empty list, on a dual-head system without SES expanders, so
// callers have to check the pointer as well as the result.
int ORBAEnclosureListEnum(ENCLOSURE_LIST **ppList)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_enum";
    if (nullptr == ppList) {
        ORBA_LOG(LOG_ERR, "Error parameter for ORBAEnclosureListEnum().");
        return -1;
    }
    *ppList = nullptr;
    if (nullptr != gpOrbaEncListBuild) {
        return gpOrbaEncListBuild(ppList);
    }
    ENCLOSURE_LIST *pList = nullptr;
    OrbaSzList names;
    // Captures pList by reference and so frees whatever is linked at the time of the call. A
    // record or slave not yet linked is out of its reach and has to be freed by hand first.
    auto fail = [&]() {
        ORBAEnclosureListFree(pList);
        *ppList = nullptr;
        return -1;
    };
    names.reset(OLIBCSzListAlloc(512));
    if (nullptr == names.get()) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return fail();
    }
    if (0 > ORBASESExpanderEnum(names.Out())) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "ORBASESExpanderEnum() failed.");
        return fail();
    }
    if (0 == names.get()->nItem && 1 == OLIBCConfSupportDualHead()) {
        return 0;
    }
    // Masters, in the order of the name list.
    for (int i = 0; i < names.get()->nItem; ++i) {
        const char *szName = OLIBCSzListGet(names.get(), i);
        // The name is mapped to a master expander id and that id to a model. A result of 0 means
        // there is no record to make for this name; slaves get their own pass further down.
        int model = ORBAEnclosureModelIdGetByExpanderId(ORBAEnclosureMasterExpanderModelIdGet(szName));
        if (0 == model) {
            continue;
        }
        ENCLOSURE_INFO *pInfo = nullptr;
        // A record that can't be set up costs only this one expander, while a failure to read the
        // expander below gives up the whole enumeration.
        if (0 > ORBAEnclosureInfoInit(&pInfo, static_cast<ORBA_SAS_ENC_MODEL_ID>(model))) {
            ORBA_LOG_ERR_STATE(LOG_ERR, "ORBAEnclosureInfoInit() failed. encID:%d", model);
            continue;
        }
        // The node is hung on the record before it is filled, so that ORBAEnclosureInfoFree
        // releases it together with the record if the read fails.
        pInfo->expanderInfoList = static_cast<EXPANDER_INFO_LIST *>(calloc(1, sizeof(EXPANDER_INFO_LIST)));
        if (nullptr == pInfo->expanderInfoList ||
            0 > ORBAEnclosureExpanderInfoGet(szName, pInfo->expanderInfoList, TRUE)) {
            ORBA_LOG_ERR_STATE(LOG_ERR, "ORBAEnclosureExpanderInfoGet() failed. Expander:%s", szName);
            ORBAEnclosureInfoFree(pInfo);
            ORBA_LOG(LOG_ERR, "Enum master expander enclosure failed.");
            return fail();
        }
        ENCLOSURE_LIST *pNode = nullptr;
        if (0 > ORBAEnclosureListInit(&pNode)) {
            ORBA_LOG_ERR_STATE(LOG_ERR, "ORBAEnclosureListInit() failed.");
            ORBAEnclosureInfoFree(pInfo);
            ORBA_LOG(LOG_ERR, "Enum master expander enclosure failed.");
            return fail();
        }
        pNode->pEncInfo = pInfo;
        ListAppend(&pList, pNode);
    }
    // The system's own controllers go first.
    ENCLOSURE_INFO *pPseudo = nullptr;
    if (0 > ORBAEnclosurePseudoEncInfoGet(&pPseudo)) {
        ORBA_LOG_ERR_STATE_NEXT(LOG_ERR, "ORBAEnclosurePseudoEncInfoGet() failed. please wait it become ready");
        ORBA_LOG(LOG_ERR, "Enum internal pseudo enclosure failed.");
        return fail();
    }
    // Success with a NULL record means there is no pseudo enclosure. That is accepted as long as
    // at least one master was found; with neither, there is no enclosure to start from and the
    // call fails.
    if (nullptr != pPseudo) {
        ENCLOSURE_LIST *pNode = nullptr;
        if (0 > ORBAEnclosureListInit(&pNode)) {
            ORBA_LOG_ERR_STATE(LOG_ERR, "ORBAEnclosureListInit() failed.");
            ORBA_LOG(LOG_ERR, "Enum internal pseudo enclosure failed.");
            ORBAEnclosureInfoFree(pPseudo);
            return fail();
        }
        pNode->pEncInfo = pPseudo;
        // Putting it in front matters to searches that stop at the first match, such as the one in
        // HostLinksCorrect.
        pNode->pNext = pList;
        pList = pNode;
    } else if (nullptr == pList) {
        ORBA_LOG(LOG_ERR, "failed to get enclosure head, please check enclosure firmware/hardware");
        return fail();
    }
    // Slaves join the record of the device above them.
    for (int i = 0; i < names.get()->nItem; ++i) {
        const char *szName = OLIBCSzListGet(names.get(), i);
        // Slaves are handled only now because their owner may be either a master expander or a
        // controller, and both kinds of record have to be in the list already.
        if (0 == ORBAEnclosureSlaveExpanderModelIdGet(szName)) {
            continue;
        }
        char szUpper[64] = "";
        if (0 > ORBAEnclosureUpperLayerDeviceNameGet(szName, szUpper, sizeof szUpper)) {
            ORBA_LOG(LOG_ERR, "Failed to get master device name of %s", szName);
            continue;
        }
        ENCLOSURE_INFO *pOwner = nullptr;
        for (ENCLOSURE_LIST *pNode = pList; nullptr != pNode && nullptr == pOwner; pNode = pNode->pNext) {
            ENCLOSURE_INFO *pInfo = pNode->pEncInfo;
            if (nullptr == pInfo) {
                continue;
            }
            // The upper device is either a SAS host or an expander, so its name is compared with
            // both chains of each record.
            for (const HBA_INFO_LIST *pHba = pInfo->HBAInfoList; nullptr != pHba; pHba = pHba->pNext) {
                if (0 == strcmp(pHba->szHostName, szUpper)) {
                    pOwner = pInfo;
                }
            }
            for (const EXPANDER_INFO_LIST *pExp = pInfo->expanderInfoList; nullptr != pExp; pExp = pExp->pNext) {
                // Only masters can own a slave here. Slaves attached in earlier rounds sit in the
                // same chain and must not match.
                if (pExp->master && 0 == strcmp(pExp->szExpanderName, szUpper)) {
                    pOwner = pInfo;
                }
            }
        }
        // A slave whose upper device has no record is left out without failing the enumeration.
        if (nullptr == pOwner) {
            continue;
        }
        auto *pSlave = static_cast<EXPANDER_INFO_LIST *>(calloc(1, sizeof(EXPANDER_INFO_LIST)));
        if (nullptr == pSlave || 0 > ORBAEnclosureExpanderInfoGet(szName, pSlave, FALSE)) {
            ORBA_LOG_ERR_STATE(LOG_ERR, "ORBAEnclosureExpanderInfoGet() failed. Expander:%s", szName);
            free(pSlave);
            ORBA_LOG(LOG_ERR, "Enum Slave expander enclosure failed.");
            return fail();
        }
        // Appending keeps the master ahead of its slaves. On a controller record the chain may be
        // empty, and the first slave then becomes its head.
        EXPANDER_INFO_LIST **ppTail = &pOwner->expanderInfoList;
        while (nullptr != *ppTail) {
            ppTail = &(*ppTail)->pNext;
        }
        *ppTail = pSlave;
    }
    // Both fill steps share this one flag, and its final value becomes the status of each node at
    // the end.
    int notReady = 0;
    if (0 > ORBAEnclosureDirectHostEncInfoGet(pList, &notReady)) {
        ORBA_LOG(LOG_ERR, "Fill HBA disk and wideport info failed");
        return fail();
    }
    if (0 > ORBAEnclosureInfoGet(pList, &notReady)) {
        ORBA_LOG(LOG_ERR, "Fill expander disk and wide port info failed");
        return fail();
    }
    // Has to run before HostLinksCorrect, which finds the enclosure behind a host port by
    // comparing targetUnique with the enclosureUnique set here.
    if (!RecordsComplete(pList)) {
        ORBA_LOG(LOG_ERR, "Fill reset of enclosure info failed");
        return fail();
    }
    HostLinksCorrect(pList);
    // The merge takes the address of pList since it may replace the head. Status is written
    // afterwards so that it reaches the nodes of the final list.
    if (1 == OLIBCConfSupportMultipath() && 0 > ORBAEnclosureMultipathEnclosureMerge(&pList)) {
        ORBA_LOG(LOG_ERR, "Failed to merge Multipath enclosure");
        return fail();
    }
    for (ENCLOSURE_LIST *pNode = pList; nullptr != pNode; pNode = pNode->pNext) {
        pNode->status = notReady;
    }
    *ppList = pList;
    return 0;
}

// An unknown id is not an error: the call returns 0 with *ppOut NULL, so the pointer has to be
// tested. The record remains owned by the list.
int ORBAEnclosureGet(ENCLOSURE_LIST *pList, ENCLOSURE_INFO **ppOut, ENCLOSURE_UNIQUE_ID unique)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_get";
    if (nullptr == pList || nullptr == ppOut || 0 == unique) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    ENCLOSURE_LIST *pNode = NodeByUnique(pList, unique);
    *ppOut = nullptr == pNode ? nullptr : pNode->pEncInfo;
    return 0;
}

// Searches the disk slots and then the cache slots of each record in list order. Unlike
// ORBAEnclosureGet, a miss returns -1 and leaves *ppOut unwritten.
int ORBAEnclosureGetByDiskId(ENCLOSURE_LIST *pList, ENCLOSURE_INFO **ppOut, int diskId)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_get_by_diskid";
    // The id arrays start out zeroed, so an id of 0 would match the first unfilled slot instead of
    // a disk.
    if (nullptr == pList || nullptr == ppOut || 0 == diskId) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    for (; nullptr != pList; pList = pList->pNext) {
        ENCLOSURE_INFO *pInfo = pList->pEncInfo;
        if (nullptr == pInfo) {
            continue;
        }
        for (int i = 0; nullptr != pInfo->diskId && i < pInfo->diskMax; ++i) {
            if (pInfo->diskId[i] == diskId) {
                *ppOut = pInfo;
                return 0;
            }
        }
        for (int i = 0; nullptr != pInfo->cacheId && i < pInfo->cacheMax; ++i) {
            if (pInfo->cacheId[i] == diskId) {
                *ppOut = pInfo;
                return 0;
            }
        }
    }
    return -1;
}

// Finds the node where a walk along the cables starts: the first in list order that is either
// internal or has a port linked to a host port. Returns NULL when no node qualifies.
ENCLOSURE_LIST *EncHeadGet(ENCLOSURE_LIST *pList)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_head_get";
    if (nullptr == pList) {
        ORBA_LOG(LOG_ERR, "Error parameter for EncHeadGet()");
        return nullptr;
    }
    for (ENCLOSURE_LIST *pNode = pList; nullptr != pNode; pNode = pNode->pNext) {
        const ENCLOSURE_INFO *pInfo = pNode->pEncInfo;
        if (nullptr == pInfo) {
            continue;
        }
        if (1 == pInfo->isInternal) {
            return pNode;
        }
        int nPorts = ORBAEnclosurePortCountGet(pInfo);
        if (0 > nPorts) {
            ORBA_LOG(LOG_ERR, "Fail to ORBAEnclosurePortCountGet().");
            return nullptr;
        }
        for (int i = 0; nullptr != pInfo->widePortInfo && i < nPorts; ++i) {
            // targetUnique is 0 on a port without a known peer, so the usage value counts only
            // when a peer is recorded.
            if (0 != pInfo->widePortInfo[i].targetUnique &&
                ORBA_SAS_PHY_HOSTPORT == pInfo->widePortInfo[i].targetPhyUsage) {
                return pNode;
            }
        }
    }
    return nullptr;
}

namespace {

// The node reached from wide port i of pInfo when it is a downlink cabled to an uplink.
bool DownToUp(const WIDEPORT_INFO &port)
{
    // Both ends are checked because direction matters: a downlink that meets another downlink is
    // no step down the chain. EncListMultipathNextUniqueGet looks for that kind of link.
    return ORBA_SAS_DOWNLINK == port.localPortType && 0 != port.targetUnique &&
           ORBA_SAS_UPLINK == port.targetPortType;
}

}  // namespace

// Returns the node below pCurrent, or NULL at the end. The first port that leads down decides: if
// its id has no node in the list, the result is NULL and the multipath fallback isn't tried.
// pHostHead is used only by that fallback.
ENCLOSURE_LIST *EncListNextGet(ENCLOSURE_LIST *pList, ENCLOSURE_LIST *pCurrent, ENCLOSURE_LIST *pHostHead)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_next_get";
    if (nullptr == pList) {
        return nullptr;
    }
    if (nullptr == pCurrent || nullptr == pCurrent->pEncInfo) {
        ORBA_LOG(LOG_ERR, "Error parameter for EncListNextGet().");
        return nullptr;
    }
    const ENCLOSURE_INFO *pInfo = pCurrent->pEncInfo;
    int nPorts = ORBAEnclosurePortCountGet(pInfo);
    if (0 > nPorts) {
        ORBA_LOG(LOG_ERR, "Fail to ORBAEnclosurePortCountGet().");
        return nullptr;
    }
    bool blMultipath = 1 == OLIBCConfSupportMultipath();
    // From the internal enclosure only the ports named by model rows with hostPortType 1 are
    // followed. Rows with hostPortType 2 are left to EncListMultipathNextUniqueGet, so the two
    // paths aren't mixed.
    if (blMultipath && 1 == pInfo->isInternal) {
        for (const HBA_INFO_LIST *pHba = pInfo->HBAInfoList; nullptr != pHba; pHba = pHba->pNext) {
            HBA_MODEL_SPEC *pModelRow = nullptr;
            if (0 > ORBAEnclosureDirectHostSpecGet(pHba->HBAModelID, &pModelRow)) {
                ORBA_LOG(LOG_ERR, "Failed to get model spec: %d", pHba->HBAModelID);
                return nullptr;
            }
            // Frees the row on the continue as well as on the returns inside the loop.
            std::unique_ptr<HBA_MODEL_SPEC, void (*)(HBA_MODEL_SPEC *)> guard{pModelRow, ORBAEnclosureDirectHostSpecFree};
            if (1 != pModelRow->hostPortType || nullptr == pModelRow->hostPortWideIdx) {
                continue;
            }
            int i = pModelRow->hostPortWideIdx[0];
            // Indexes count from 0, so with 4 ports an index of 4 is already past the end.
            if (i >= nPorts) {
                ORBA_LOG(LOG_ERR, "%d out of widePortNumber", i);
                return nullptr;
            }
            if (nullptr != pInfo->widePortInfo && DownToUp(pInfo->widePortInfo[i])) {
                return NodeByUnique(pList, pInfo->widePortInfo[i].targetUnique);
            }
        }
    } else {
        for (int i = 0; nullptr != pInfo->widePortInfo && i < nPorts; ++i) {
            if (DownToUp(pInfo->widePortInfo[i])) {
                return NodeByUnique(pList, pInfo->widePortInfo[i].targetUnique);
            }
        }
    }
    if (blMultipath) {
        // Reached when no port of pCurrent leads down. The id depends on pHostHead and pList
        // alone, not on pCurrent.
        ENCLOSURE_UNIQUE_ID unique = EncListMultipathNextUniqueGet(pHostHead, pList);
        if (0 != unique) {
            return NodeByUnique(pList, unique);
        }
    }
    return nullptr;
}

// Finds where the walk goes on when the primary path has ended. It takes the enclosure at the far
// end of the host's secondary port and climbs its uplinks to the topmost one still connected. Say
// the host feeds A, B and C, the secondary port reaches C, and the cable from A to B is gone: the
// climb goes from C to B and returns B's id. 0 means there is no such link, or an error that has
// been logged.
ENCLOSURE_UNIQUE_ID EncListMultipathNextUniqueGet(ENCLOSURE_LIST *pHostHead, ENCLOSURE_LIST *pList)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_next_get";
    if (nullptr == pList) {
        return 0;
    }
    if (nullptr == pHostHead || nullptr == pHostHead->pEncInfo) {
        ORBA_LOG(LOG_ERR, "Error parameter for pEncHostHead.");
        return 0;
    }
    const ENCLOSURE_INFO *pHost = pHostHead->pEncInfo;
    if (1 != pHost->isInternal) {
        ORBA_LOG(LOG_ERR, "Error! pEncHostHead is not host.");
        return 0;
    }
    int nPorts = ORBAEnclosurePortCountGet(pHost);
    if (0 > nPorts) {
        ORBA_LOG(LOG_ERR, "Fail to ORBAEnclosurePortCountGet().");
        return 0;
    }
    ENCLOSURE_UNIQUE_ID first = 0;
    for (const HBA_INFO_LIST *pHba = pHost->HBAInfoList; nullptr != pHba && 0 == first; pHba = pHba->pNext) {
        HBA_MODEL_SPEC *pModelRow = nullptr;
        if (0 > ORBAEnclosureDirectHostSpecGet(pHba->HBAModelID, &pModelRow)) {
            ORBA_LOG(LOG_ERR, "Failed to get model spec: %d", pHba->HBAModelID);
            return 0;
        }
        std::unique_ptr<HBA_MODEL_SPEC, void (*)(HBA_MODEL_SPEC *)> guard{pModelRow, ORBAEnclosureDirectHostSpecFree};
        if (2 != pModelRow->hostPortType || nullptr == pModelRow->hostPortWideIdx) {
            continue;
        }
        int i = pModelRow->hostPortWideIdx[0];
        if (i >= nPorts) {
            ORBA_LOG(LOG_ERR, "%d out of widePortNumber", i);
            return 0;
        }
        const WIDEPORT_INFO &port = pHost->widePortInfo[i];
        // On the secondary path the host's downlink meets the downlink of the enclosure at the
        // other end of the chain, hence the same type on both sides.
        if (ORBA_SAS_DOWNLINK == port.localPortType && 0 != port.targetUnique &&
            ORBA_SAS_DOWNLINK == port.targetPortType) {
            first = port.targetUnique;
        }
    }
    if (0 == first) {
        return 0;
    }
    ENCLOSURE_LIST *pNode = NodeByUnique(pList, first);
    // An entry enclosure that isn't in the list makes the climb start at the host record itself.
    const ENCLOSURE_INFO *pEnc = nullptr == pNode ? pHost : pNode->pEncInfo;
    // Walk up the chain from the enclosure the secondary path enters; the list bounds the walk.
    for (int steps = 0; nullptr != pEnc; ++steps) {
        const WIDEPORT_INFO *pUp = nullptr;
        for (int i = 0; nullptr != pEnc->widePortInfo && i < pEnc->widePortNumber && nullptr == pUp; ++i) {
            const WIDEPORT_INFO &port = pEnc->widePortInfo[i];
            if (ORBA_SAS_UPLINK == port.localPortType && 0 != port.targetUnique &&
                ORBA_SAS_DOWNLINK == port.targetPortType) {
                pUp = &port;
            }
        }
        // No connected uplink means the top is reached. The step limit ends the climb if the links
        // form a circle; the id of the enclosure reached by then is returned.
        if (nullptr == pUp || 1024 < steps) {
            return pEnc->enclosureUnique;
        }
        ENCLOSURE_LIST *pNext = NodeByUnique(pList, pUp->targetUnique);
        if (nullptr == pNext) {
            ORBA_LOG(LOG_ERR, "Error unique(%llx) != 0, must have next enclosure, but not found.", pUp->targetUnique);
            return 0;
        }
        pEnc = pNext->pEncInfo;
    }
    return 0;
}

// Finds the id stored behind a serialized record. The parts are tested in reverse order of their
// place in the block: expanders, HBAs, ports, cache ids, disk ids, then the record itself. The id
// follows the last part present. With 12 disks and nothing after them, it sits 48 bytes past
// diskId when int has 4 bytes. A chain has to lie in the block in link order, since its last node
// is taken as its end.
const void *ORBAEnclosureSerializedIdAddress(const ENCLOSURE_INFO *pInfo)
{
    auto after = [](const void *p, size_t cb) { return static_cast<const unsigned char *>(p) + cb; };
    if (nullptr != pInfo->expanderInfoList) {
        const EXPANDER_INFO_LIST *pLast = pInfo->expanderInfoList;
        while (nullptr != pLast->pNext) {
            pLast = pLast->pNext;
        }
        return after(pLast, sizeof(EXPANDER_INFO_LIST));
    }
    if (nullptr != pInfo->HBAInfoList) {
        const HBA_INFO_LIST *pLast = pInfo->HBAInfoList;
        while (nullptr != pLast->pNext) {
            pLast = pLast->pNext;
        }
        return after(pLast, sizeof(HBA_INFO_LIST));
    }
    if (nullptr != pInfo->widePortInfo) {
        return after(pInfo->widePortInfo, sizeof(WIDEPORT_INFO) * pInfo->widePortNumber);
    }
    if (nullptr != pInfo->cacheId) {
        return after(pInfo->cacheId, sizeof(int) * pInfo->cacheMax);
    }
    if (nullptr != pInfo->diskId) {
        return after(pInfo->diskId, sizeof(int) * pInfo->diskMax);
    }
    return after(pInfo, sizeof(ENCLOSURE_INFO));
}

// A serialized record carries its id with it, so the copy is read from memory; otherwise the id is
// looked up through the mapping path.
int ORBAEnclosureIdGet(const ENCLOSURE_INFO *pInfo, int *pId)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_id_get";
    if (nullptr == pInfo || nullptr == pId) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (pInfo->blSerialized) {
        // memcpy rather than an int pointer, because the computed address is only a byte position
        // and need not be aligned for int.
        memcpy(pId, ORBAEnclosureSerializedIdAddress(pInfo), sizeof *pId);
        return 0;
    }
    return ORBAEnclosureIdGetByPath(pInfo, pId, ORBA_SAS_ENCLOSURE_ID_MAPPING);
}

int ORBAEnclosureEncIdGet(const ENCLOSURE_INFO *pInfo, int *pId)
{
    return ORBAEnclosureIdGet(pInfo, pId);
}

