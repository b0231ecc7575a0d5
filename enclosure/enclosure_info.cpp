#include "enclosure/enclosure.h"

#include <cstdio>
#include <cstdlib>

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
    ENCLOSURE_MODEL_SPEC *pSpec = nullptr;
    if (0 > ORBAEnclosureModelSpecGet(model, &pSpec)) {
        return -1;
    }
    auto *pInfo = static_cast<ENCLOSURE_INFO *>(calloc(1, sizeof(ENCLOSURE_INFO)));
    if (nullptr == pInfo) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        ORBAEnclosureModelSpecFree(pSpec);
        return -1;
    }
    bool blFailed = false;
    if (0 < pSpec->diskMax) {
        pInfo->diskId = static_cast<int *>(calloc(pSpec->diskMax, sizeof(int)));
        blFailed |= nullptr == pInfo->diskId;
    }
    if (0 < pSpec->widePortNumber) {
        pInfo->widePortInfo = static_cast<WIDEPORT_INFO *>(calloc(pSpec->widePortNumber, sizeof(WIDEPORT_INFO)));
        blFailed |= nullptr == pInfo->widePortInfo;
        for (int i = 0; nullptr != pInfo->widePortInfo && i < pSpec->widePortNumber; ++i) {
            pInfo->widePortInfo[i].blLinkIsValid = TRUE;
            pInfo->widePortInfo[i].localPortType = ORBA_SAS_UNKNOWN_LINK;
        }
    }
    if (0 < pSpec->cacheMax) {
        pInfo->cacheId = static_cast<int *>(calloc(pSpec->cacheMax, sizeof(int)));
        blFailed |= nullptr == pInfo->cacheId;
    }
    if (blFailed) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        ORBAEnclosureInfoFree(pInfo);
        ORBAEnclosureModelSpecFree(pSpec);
        return -1;
    }
    pInfo->isInternal = pSpec->isInternal;
    pInfo->modelID = pSpec->modelID;
    pInfo->fanNumber = pSpec->fanNumber;
    pInfo->fanModuleNumber = pSpec->fanModuleNumber;
    pInfo->fanCtrl = pSpec->fanCtrl;
    pInfo->powerNumber = pSpec->powerNumber;
    pInfo->powerCtrl = pSpec->powerCtrl;
    pInfo->diskMax = pSpec->diskMax;
    pInfo->widePortNumber = pSpec->widePortNumber;
    pInfo->cacheMax = pSpec->cacheMax;
    snprintf(pInfo->szEnclosureName, sizeof pInfo->szEnclosureName, "%s", pSpec->szModelName);
    pInfo->encType = ORBA_SAS_ENC_TYPE_NATIVE;
    pInfo->nativeEncNumber = 0;
    pInfo->blSerialized = FALSE;
    ORBAEnclosureModelSpecFree(pSpec);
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
