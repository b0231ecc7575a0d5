/*
 * Builds, queries and frees ENCLOSURE_INFO records and the ENCLOSURE_LIST nodes that carry them.
 * ORBAEnclosureInfoInit copies the counts of a model row and sizes the arrays to match, so a later
 * loop may run up to diskMax, cacheMax or widePortNumber once it has checked the array pointer. A
 * record owns its arrays, its chains and, when it is not native, its native records. Freeing a
 * list frees the records in its nodes too, whereas unlinking a node hands both node and record
 * back to the caller.
 */
#include "enclosure/enclosure_info.h"

#include <cstdio>
#include <cstdlib>
#include <syslog.h>

#include "core/error.h"
#include "core/guards.h"
#include "enclosure/model_tables.h"

int ORBAEnclosureInfoInit(ENCLOSURE_INFO **ppEncInfo, ORBA_SAS_ENC_MODEL_ID model)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_info_init";
    if (nullptr == ppEncInfo) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    ENCLOSURE_MODEL_SPEC *pModelRow = nullptr;
    // The row is on loan: each return below this point has to give it back through
    // ORBAEnclosureModelSpecFree.
    if (0 > ORBAEnclosureModelSpecGet(model, &pModelRow)) {
        return -1;
    }
    auto *pInfo = static_cast<ENCLOSURE_INFO *>(calloc(1, sizeof(ENCLOSURE_INFO)));
    if (nullptr == pInfo) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        ORBAEnclosureModelSpecFree(pModelRow);
        return -1;
    }
    bool blFailed = false;
    // A count of 0 leaves the array pointer NULL without counting as a failure, so readers have to
    // test the pointer before they index.
    if (0 < pModelRow->diskMax) {
        pInfo->diskId = static_cast<int *>(calloc(pModelRow->diskMax, sizeof(int)));
        blFailed |= nullptr == pInfo->diskId;
    }
    if (0 < pModelRow->widePortNumber) {
        pInfo->widePortInfo = static_cast<WIDEPORT_INFO *>(calloc(pModelRow->widePortNumber, sizeof(WIDEPORT_INFO)));
        blFailed |= nullptr == pInfo->widePortInfo;
        for (int i = 0; nullptr != pInfo->widePortInfo && i < pModelRow->widePortNumber; ++i) {
            // calloc leaves zeros, but a fresh port has to start as valid with an unknown link
            // type, so both fields are written here.
            pInfo->widePortInfo[i].blLinkIsValid = TRUE;
            pInfo->widePortInfo[i].localPortType = ORBA_SAS_UNKNOWN_LINK;
        }
    }
    if (0 < pModelRow->cacheMax) {
        pInfo->cacheId = static_cast<int *>(calloc(pModelRow->cacheMax, sizeof(int)));
        blFailed |= nullptr == pInfo->cacheId;
    }
    // One exit serves the three allocations. nativeEncNumber is still 0 from calloc, so
    // ORBAEnclosureInfoFree enters no native record, and free() ignores the arrays that are still
    // NULL.
    if (blFailed) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        ORBAEnclosureInfoFree(pInfo);
        ORBAEnclosureModelSpecFree(pModelRow);
        return -1;
    }
    pInfo->isInternal = pModelRow->isInternal;
    pInfo->modelID = pModelRow->modelID;
    pInfo->fanNumber = pModelRow->fanNumber;
    pInfo->fanModuleNumber = pModelRow->fanModuleNumber;
    pInfo->fanCtrl = pModelRow->fanCtrl;
    pInfo->powerNumber = pModelRow->powerNumber;
    pInfo->powerCtrl = pModelRow->powerCtrl;
    pInfo->diskMax = pModelRow->diskMax;
    pInfo->widePortNumber = pModelRow->widePortNumber;
    pInfo->cacheMax = pModelRow->cacheMax;
    snprintf(pInfo->szEnclosureName, sizeof pInfo->szEnclosureName, "%s", pModelRow->szModelName);
    pInfo->encType = ORBA_SAS_ENC_TYPE_NATIVE;
    pInfo->nativeEncNumber = 0;
    pInfo->blSerialized = FALSE;
    ORBAEnclosureModelSpecFree(pModelRow);
    *ppEncInfo = pInfo;
    return 0;
}

void ORBAEnclosureHBAInfoListFree(HBA_INFO_LIST *pList)
{
    OrbaChainFree(pList);
}

void ORBAEnclosureExpanderInfoListFree(EXPANDER_INFO_LIST *pList)
{
    OrbaChainFree(pList);
}

// Accepts NULL. A non-native record also owns up to two native records, freed by recursion: with
// nativeEncNumber 1 only slot 0 is freed, with 2 both are. A native record stops the recursion.
void ORBAEnclosureInfoFree(ENCLOSURE_INFO *pEncInfo)
{
    if (nullptr == pEncInfo) {
        return;
    }
    free(pEncInfo->diskId);
    free(pEncInfo->widePortInfo);
    free(pEncInfo->cacheId);
    ORBAEnclosureExpanderInfoListFree(pEncInfo->expanderInfoList);
    ORBAEnclosureHBAInfoListFree(pEncInfo->HBAInfoList);
    if (ORBA_SAS_ENC_TYPE_NATIVE != pEncInfo->encType) {
        if (0 < pEncInfo->nativeEncNumber) {
            ORBAEnclosureInfoFree(pEncInfo->pNativeEnclosures[0]);
        }
        if (1 < pEncInfo->nativeEncNumber) {
            ORBAEnclosureInfoFree(pEncInfo->pNativeEnclosures[1]);
        }
    }
    free(pEncInfo);
}

// Gives the stored flag as it is and -1 for NULL, so compare the result with 1; a plain truth test
// would take the error for yes.
int ORBAEnclosureIsInternal(const ENCLOSURE_INFO *pEncInfo)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_is_internal";
    if (nullptr == pEncInfo) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return pEncInfo->isInternal;
}

int ORBAEnclosurePortCountGet(const ENCLOSURE_INFO *pEncInfo)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_port_count_get";
    if (nullptr == pEncInfo) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return pEncInfo->widePortNumber;
}

int ORBAEnclosureModelGet(const ENCLOSURE_INFO *pEncInfo, char *szBuf, int cbBuf)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_model_get";
    if (nullptr == pEncInfo || nullptr == szBuf || 0 >= cbBuf) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    snprintf(szBuf, cbBuf, "%s", pEncInfo->szEnclosureName);
    return 0;
}

// Takes the first master in chain order. Without one it returns -1, sets no error and leaves szBuf
// untouched.
int ORBAEnclosureHandlerSelect(const ENCLOSURE_INFO *pInfo, char *szBuf, int cbBuf)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_handler_select";
    if (nullptr == pInfo || nullptr == szBuf || 0 >= cbBuf) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    for (const EXPANDER_INFO_LIST *pExp = pInfo->expanderInfoList; nullptr != pExp; pExp = pExp->pNext) {
        if (pExp->master) {
            snprintf(szBuf, cbBuf, "/dev/%s", pExp->szExpanderDevNode);
            return 0;
        }
    }
    return -1;
}

int ORBAEnclosureListInit(ENCLOSURE_LIST **ppNode)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_init";
    if (nullptr == ppNode) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    auto *pNode = static_cast<ENCLOSURE_LIST *>(calloc(1, sizeof(ENCLOSURE_LIST)));
    if (nullptr == pNode) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    *ppNode = pNode;
    return 0;
}

void ORBAEnclosureListFree(ENCLOSURE_LIST *pList)
{
    if (nullptr == pList) {
        return;
    }
    // The head is the start of the single allocation here, so freeing nodes or records one by one
    // would pass free() pointers it never handed out.
    if (pList->blOneBlock) {
        free(pList);
        return;
    }
    OrbaChainFree(pList, [](ENCLOSURE_LIST *pNode) {
        ORBAEnclosureInfoFree(pNode->pEncInfo);
        free(pNode);
    });
}

int ORBAEnclosureListRemove(ENCLOSURE_LIST **ppList, ENCLOSURE_LIST *pNode)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_remove";
    if (nullptr == ppList || nullptr == *ppList || nullptr == pNode) {
        ORBA_LOG(LOG_ERR, "Error parameter for ORBAEnclosureListRemove()");
        return -1;
    }
    // pp points at the link, not at the node, so the head needs no special case: removing A from
    // A, B, C writes B straight into *ppList. A node that isn't found leaves the list as it was
    // and still gives 0.
    for (ENCLOSURE_LIST **pp = ppList; nullptr != *pp; pp = &(*pp)->pNext) {
        if (*pp == pNode) {
            *pp = pNode->pNext;
            pNode->pNext = nullptr;
            break;
        }
    }
    return 0;
}

int ORBAEnclosureListAdd(ENCLOSURE_LIST **ppList, ENCLOSURE_LIST *pNode)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_list_add";
    if (nullptr == ppList || nullptr == pNode) {
        ORBA_LOG(LOG_ERR, "Error parameter for ORBAEnclosureListAdd()");
        return -1;
    }
    while (nullptr != *ppList) {
        ppList = &(*ppList)->pNext;
    }
    // Cuts off whatever the node was linked to before, so exactly one node is added. On an empty
    // list the loop above does not move and the node becomes the head.
    pNode->pNext = nullptr;
    *ppList = pNode;
    return 0;
}
