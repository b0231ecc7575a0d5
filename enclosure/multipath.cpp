/*
 * Folds the enclosure records that share a unique id, one for each path, into a single multipath
 * record. ORBAEnclosureMultipathEnclosureMerge walks the list, pairs each external record with its
 * twin, asks ORBAEnclosureMultipathIsPrimary for the role and has ORBAEnclosureMultipathInfoCreate
 * build the replacement. That record owns copies of the lists and arrays, holds multipath disk ids
 * in place of the native ones, and keeps pointers to the native records, which must therefore
 * outlive the merge. An external enclosure with one path is wrapped in the same way.
 */
#include "enclosure/multipath.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "core/error.h"
#include "core/file.h"
#include "core/list.h"
#include "core/proc_lookup.h"
#include "dev/sys_roots.h"
#include "enclosure/enclosure_info.h"
#include "enclosure/model_lookup.h"
#include "enclosure/model_tables.h"

namespace {
constexpr const char ORBA_UNIT[] = "enclosure_multipath_enclosure_merge";

// Releases a record made here together with its copies, never the native records it names.
void MultipathShellFree(ENCLOSURE_INFO *pInfo)
{
    if (nullptr == pInfo) {
        return;
    }
    // With the native type and a count of 0, the record is released as a plain one that has no
    // native records to follow.
    pInfo->encType = ORBA_SAS_ENC_TYPE_NATIVE;
    pInfo->nativeEncNumber = 0;
    ORBAEnclosureInfoFree(pInfo);
}
}  // namespace

// Maps a native disk id to the multipath disk stacked on it by reading the native disk's holders
// directory in sysfs: for id 5, an entry sas3 under block/nSas5/holders/ gives 3. Every failure
// gives 0, which callers read as no multipath disk.
int ORBAEnclosureMultipathDiskIdGet(int nativeDiskId)
{
    if (0 >= nativeDiskId) {
        ORBA_LOG_ARG_INVALID("(0 < nativeDiskID)", nativeDiskId);
        return 0;
    }
    char szDisk[32];
    snprintf(szDisk, sizeof szDisk, "%s%d", "nSas", nativeDiskId);
    char szHolders[128];
    snprintf(szHolders, sizeof szHolders, "block/%s/holders/", szDisk);
    const SysPathContext sys = ORBASysfsOpen();
    if (!sys.IsDir(szHolders)) {
        ORBA_LOG(LOG_ERR, "Holder path is not existed: /sys/%s", szHolders);
        return 0;
    }
    POLIBSZLIST pEntries = OLIBCSzListAlloc(512);
    if (nullptr == pEntries) {
        return 0;
    }
    int result = 0;
    // Only the first holder is looked at. A name that does not start with sas followed by a number
    // resets the result to 0.
    if (0 < sys.ListDir(szHolders, &pEntries, OLIBC_FILE_ENUM_DIR | OLIBC_FILE_ENUM_REG) && 0 < pEntries->nItem) {
        const char *szEntry = OLIBCSzListGet(pEntries, 0);
        if (1 != sscanf(szEntry, "sas%d", &result)) {
            ORBA_LOG(LOG_ERR, "Failed to get disk id from %s", szEntry);
            result = 0;
        }
    }
    OLIBCSzListFree(pEntries);
    return result;
}

// Builds a new array of n multipath ids, one for each slot, that the caller owns; pB may be NULL
// but otherwise needs at least n entries. With n 0 and both arrays NULL the result is a NULL array
// and success, while n 0 with either array given is an error. On failure *ppOut is not written.
int ORBAEnclosureMultipathDiskIdsMerge(const int *pA, const int *pB, int n, int **ppOut)
{
    if (nullptr == ppOut) {
        ORBA_LOG_ARG_INVALID("(((void *)0) != ppTargetDisks)", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (0 == n) {
        if (nullptr == pA && nullptr == pB) {
            *ppOut = nullptr;
            return 0;
        }
        return -1;
    }
    if (0 > n || nullptr == pA) {
        return -1;
    }
    // Zeroed memory matters here: a slot that is never resolved must read as 0, an empty slot.
    int *pMerged = static_cast<int *>(calloc(n, sizeof(int)));
    if (nullptr == pMerged) {
        ORBA_LOG(LOG_ERR, "Failed to allocate Disk Array");
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // Without a running multipathd no id is looked up, and the call still succeeds with all slots
    // 0.
    if (0 < OLIBCProcIsProcAlive("/sbin/multipathd")) {
        for (int i = 0; i < n; ++i) {
            if (0 < pA[i]) {
                pMerged[i] = ORBAEnclosureMultipathDiskIdGet(pA[i]);
            }
            // The second path is asked only when the first gave nothing. With pA {4, 0} and pB {9,
            // 7}, slot 0 tries nSas4 and then nSas9 if that gives 0, while slot 1 goes straight to
            // nSas7.
            if (0 == pMerged[i] && nullptr != pB && 0 < pB[i]) {
                pMerged[i] = ORBAEnclosureMultipathDiskIdGet(pB[i]);
            }
        }
    }
    *ppOut = pMerged;
    return 0;
}

// The role comes from the controller the enclosure hangs on, not from the enclosure: the host id
// leads to a controller model, and the hostPortType in that model's row decides. Returns 1 for
// primary, 0 for any other port type and -1 when the model or its row cannot be found, so callers
// must test for a negative value first.
int ORBAEnclosureMultipathIsPrimary(const ENCLOSURE_INFO *pInfo)
{
    if (nullptr == pInfo) {
        return -1;
    }
    char szHost[32];
    snprintf(szHost, sizeof szHost, "host%d", pInfo->iHostId);
    int model = ORBAEnclosureDirectHostModelIdGet(szHost);
    if (0 == model) {
        ORBA_LOG(LOG_ERR, "Failed to get model id: %s", szHost);
        return -1;
    }
    HBA_MODEL_SPEC *pModelRow = nullptr;
    if (0 > ORBAEnclosureDirectHostSpecGet(model, &pModelRow)) {
        ORBA_LOG(LOG_ERR, "Failed to get model spec: %d", model);
        return -1;
    }
    int primary = 1 == pModelRow->hostPortType ? 1 : 0;
    ORBAEnclosureDirectHostSpecFree(pModelRow);
    return primary;
}

// Builds the multipath record from one or both native records, either of which may be NULL but not
// both. The natives are retagged with their role and stay referenced by the result, so the caller
// must not free them on success.
ENCLOSURE_INFO *ORBAEnclosureMultipathInfoCreate(ENCLOSURE_INFO *pPrimary, ENCLOSURE_INFO *pSecondary)
{
    if (nullptr == pPrimary && nullptr == pSecondary) {
        ORBA_LOG(LOG_ERR, "Need a least one enclosure info");
        return nullptr;
    }
    auto *pNew = static_cast<ENCLOSURE_INFO *>(calloc(1, sizeof(ENCLOSURE_INFO)));
    if (nullptr == pNew) {
        ORBA_LOG(LOG_ERR, "Failed to calloc enclosure info");
        return nullptr;
    }
    if (nullptr != pPrimary) {
        pPrimary->encType = ORBA_SAS_ENC_TYPE_MP_PRIMARY_NATIVE;
    }
    if (nullptr != pSecondary) {
        pSecondary->encType = ORBA_SAS_ENC_TYPE_MP_SECONDARY_NATIVE;
    }
    // The primary supplies all the copied fields when there is one; the secondary does so only
    // when it stands alone.
    ENCLOSURE_INFO *pBase = nullptr != pPrimary ? pPrimary : pSecondary;
    *pNew = *pBase;
    // Nothing of the base is owned yet: the copies below replace every pointer.
    pNew->diskId = nullptr;
    pNew->cacheId = nullptr;
    pNew->widePortInfo = nullptr;
    pNew->HBAInfoList = nullptr;
    pNew->expanderInfoList = nullptr;
    pNew->encType = ORBA_SAS_ENC_TYPE_NATIVE;  // a shell until it is complete
    pNew->nativeEncNumber = 0;
    pNew->pNativeEnclosures[0] = nullptr;
    pNew->pNativeEnclosures[1] = nullptr;
    // Appending through the address of the last pNext keeps the source order. Each copy is cut
    // from the source list before it is linked, so a failure halfway leaves a properly ended list
    // that MultipathShellFree can release without touching the base's nodes.
    HBA_INFO_LIST **ppHba = &pNew->HBAInfoList;
    for (const HBA_INFO_LIST *p = pBase->HBAInfoList; nullptr != p; p = p->pNext) {
        auto *pCopy = static_cast<HBA_INFO_LIST *>(malloc(sizeof(HBA_INFO_LIST)));
        if (nullptr == pCopy) {
            ORBA_LOG(LOG_ERR, "Failed to allocate hba info list node");
            ORBA_LOG(LOG_ERR, "Failed to copy hba list of %llx", pBase->enclosureUnique);
            MultipathShellFree(pNew);
            return nullptr;
        }
        *pCopy = *p;
        pCopy->pNext = nullptr;
        *ppHba = pCopy;
        ppHba = &pCopy->pNext;
    }
    EXPANDER_INFO_LIST **ppExp = &pNew->expanderInfoList;
    for (const EXPANDER_INFO_LIST *p = pBase->expanderInfoList; nullptr != p; p = p->pNext) {
        auto *pCopy = static_cast<EXPANDER_INFO_LIST *>(malloc(sizeof(EXPANDER_INFO_LIST)));
        if (nullptr == pCopy) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            ORBA_LOG(LOG_ERR, "Failed to copy expander list of %llx", pBase->enclosureUnique);
            MultipathShellFree(pNew);
            return nullptr;
        }
        *pCopy = *p;
        pCopy->pNext = nullptr;
        *ppExp = pCopy;
        ppExp = &pCopy->pNext;
    }
    if (0 < pBase->widePortNumber && nullptr != pBase->widePortInfo) {
        pNew->widePortInfo = static_cast<WIDEPORT_INFO *>(malloc(sizeof(WIDEPORT_INFO) * pBase->widePortNumber));
        if (nullptr == pNew->widePortInfo) {
            ORBA_LOG(LOG_ERR, "Failed to allocate wide port info");
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            MultipathShellFree(pNew);
            return nullptr;
        }
        memcpy(pNew->widePortInfo, pBase->widePortInfo, sizeof(WIDEPORT_INFO) * pBase->widePortNumber);
    }
    // A second set of ids exists only when the base is the primary; a lone secondary is already
    // the base.
    const ENCLOSURE_INFO *pOther = nullptr != pPrimary ? pSecondary : nullptr;
    // A base without a disk array passes n as 0, so diskMax is never used to read through a NULL
    // pointer.
    if (0 > ORBAEnclosureMultipathDiskIdsMerge(pBase->diskId, nullptr == pOther ? nullptr : pOther->diskId,
                                               nullptr == pBase->diskId ? 0 : pBase->diskMax, &pNew->diskId)) {
        ORBA_LOG(LOG_ERR, "Failed to copy disk id of %llx", pBase->enclosureUnique);
        MultipathShellFree(pNew);
        return nullptr;
    }
    if (0 > ORBAEnclosureMultipathDiskIdsMerge(pBase->cacheId, nullptr == pOther ? nullptr : pOther->cacheId,
                                               nullptr == pBase->cacheId ? 0 : pBase->cacheMax, &pNew->cacheId)) {
        ORBA_LOG(LOG_ERR, "Failed to copy cache id of %llx", pBase->enclosureUnique);
        MultipathShellFree(pNew);
        return nullptr;
    }
    // Set only after the last step that can fail, because from here on the record counts as one
    // that holds native records.
    pNew->encType = ORBA_SAS_ENC_TYPE_MP_SINGLE;
    pNew->nativeEncNumber = (nullptr != pPrimary ? 1 : 0) + (nullptr != pSecondary ? 1 : 0);
    // The base takes the first entry, so a lone secondary gives {secondary, NULL} with a count of
    // 1, and a full pair gives {primary, secondary} with a count of 2.
    pNew->pNativeEnclosures[0] = pBase;
    pNew->pNativeEnclosures[1] = nullptr != pPrimary ? pSecondary : nullptr;
    return pNew;
}

// Works on the list in place: each external node keeps its position and gets a merged record, and
// its twin's node is removed. The list must hold at least one internal enclosure. The first
// failure ends the walk with -1, and nodes handled before it keep their merged records.
int ORBAEnclosureMultipathEnclosureMerge(ENCLOSURE_LIST **ppList)
{
    if (nullptr == ppList) {
        ORBA_LOG_ARG_INVALID("(((void *)0) != ppEncList)", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (nullptr == *ppList) {
        ORBA_LOG_ARG_INVALID("(NULL != *ppEncList)", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    bool blHasInternal = false;
    for (const ENCLOSURE_LIST *p = *ppList; nullptr != p; p = p->pNext) {
        blHasInternal |= nullptr != p->pEncInfo && 1 == p->pEncInfo->isInternal;
    }
    if (!blHasInternal) {
        ORBA_LOG(LOG_ERR, "Failed to find multiapth enclosure info head");
        return -1;
    }
    for (ENCLOSURE_LIST *pNode = *ppList; nullptr != pNode; pNode = pNode->pNext) {
        ENCLOSURE_INFO *pInfo = pNode->pEncInfo;
        if (nullptr == pInfo || 1 == pInfo->isInternal) {
            continue;  // the system itself is never merged or wrapped
        }
        // Searching ahead is enough, since an earlier node with the same id would already have
        // taken this one out of the list.
        ENCLOSURE_LIST *pTwin = nullptr;
        for (ENCLOSURE_LIST *p = pNode->pNext; nullptr != p && nullptr == pTwin; p = p->pNext) {
            if (nullptr != p->pEncInfo && p->pEncInfo->enclosureUnique == pInfo->enclosureUnique) {
                pTwin = p;
            }
        }
        // Only this record's controller is asked; the twin, if found, takes the opposite role by
        // its argument position below.
        int primary = ORBAEnclosureMultipathIsPrimary(pInfo);
        if (0 > primary) {
            ORBA_LOG(LOG_ERR, "Failed to check multiapth enclosure info");
            return -1;
        }
        ENCLOSURE_INFO *pOther = nullptr == pTwin ? nullptr : pTwin->pEncInfo;
        ENCLOSURE_INFO *pMerged = 1 == primary ? ORBAEnclosureMultipathInfoCreate(pInfo, pOther)
                                               : ORBAEnclosureMultipathInfoCreate(pOther, pInfo);
        if (nullptr == pMerged) {
            ORBA_LOG(LOG_ERR, "Failed to create multiapth enclosure info");
            return -1;
        }
        pNode->pEncInfo = pMerged;
        if (nullptr != pTwin) {
            // The twin's record now belongs to the merged one, so the node lets go of it before it
            // is unlinked and freed. The loop reads pNode->pNext only after this, so it never
            // steps onto the freed node.
            pTwin->pEncInfo = nullptr;
            ORBAEnclosureListRemove(ppList, pTwin);
            free(pTwin);
        }
    }
    return 0;
}
