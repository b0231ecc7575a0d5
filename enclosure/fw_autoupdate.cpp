#include "enclosure/fw_autoupdate.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <syslog.h>

#include "core/error.h"
#include "core/file.h"
#include "core/path.h"
#include "core/proc_children.h"
#include "enclosure/enclosure_list.h"
#include "enclosure/fw_image.h"
#include "enclosure/fw_records.h"
#include "enclosure/ses_download.h"

namespace {

// The maker prefix every expander model string carries before the model's folder name.
constexpr size_t kMakerPrefixLen = sizeof("Orbalith-") - 1;

// "/dev/<node>" of an expander's SES device into szBuf: false when it does not fit.
bool DevicePath(const char *szNode, char (&szBuf)[64])
{
    int cb = snprintf(szBuf, sizeof szBuf, "/dev/%s", szNode);
    return 0 <= cb && static_cast<size_t>(cb) < sizeof szBuf;
}

// One image to the expander's SES device: false when the device path does not fit or the download
// failed. The wrappers check their arguments and log under their own unit names.
bool ExpanderImageSent(const EXPANDER_INFO_LIST *pExp, const char *szImage, int type)
{
    char szDevice[64];
    return DevicePath(pExp->szExpanderDevNode, szDevice) && 0 == ORBASESFirmwareUpdate(szDevice, szImage, type);
}

// The expander's model folder: its model string less the maker prefix, when what is left is one
// plain name. A model string read from the device that is shorter, or whose rest could climb out of
// the firmware folder ("..", "a/b"), names no folder.
bool ModelFolder(const EXPANDER_INFO_LIST *pExp, std::string_view *pFolder)
{
    size_t cb = strnlen(pExp->szModelName, sizeof pExp->szModelName);
    if (kMakerPrefixLen >= cb) {
        return false;
    }
    *pFolder = std::string_view(pExp->szModelName + kMakerPrefixLen, cb - kMakerPrefixLen);
    return OrbaPathIsSafeComponent(*pFolder);
}

// "<fwDir>/<folder>/<name>" into szBuf: false when it does not fit.
bool ImagePath(char (&szBuf)[4096], const char *szFwDir, std::string_view folder, const char *szName)
{
    int cb = snprintf(szBuf, sizeof szBuf, "%s/%.*s/%s", szFwDir, static_cast<int>(folder.size()), folder.data(),
                      szName);
    return 0 <= cb && static_cast<size_t>(cb) < sizeof szBuf;
}

// The fail-list entry of a failed enclosure: true when it was written.
bool FailListed(ENC_FW_UPDATE_INFO *pNode)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_auto_update_all";
    pNode->recordState = ORBA_ENC_FW_RECORD_FAILED;
    if (0 != ORBAEnclosureFirmwareFailListSet(pNode)) {
        ORBA_LOG(LOG_ERR, "Failed to add update fail enclosure of %llx into file", pNode->enclosureUnique);
        return false;
    }
    return true;
}

}  // namespace

int ORBAEnclosureExpanderFirmwareUpdate(const EXPANDER_INFO_LIST *pExp, const char *szImage)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_update";
    if (nullptr == pExp || nullptr == szImage) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!ExpanderImageSent(pExp, szImage, ORBA_SES_IMAGE_FIRMWARE)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "ORBASESFirmwareUpdate() failed.");
        return -1;
    }
    return 0;
}

int ORBAEnclosureExpanderConfigUpdate(const EXPANDER_INFO_LIST *pExp, const char *szImage)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_config_update";
    if (nullptr == pExp || nullptr == szImage) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!ExpanderImageSent(pExp, szImage, ORBA_SES_IMAGE_CONFIG)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "ORBASESFirmwareUpdate() failed.");
        return -1;
    }
    return 0;
}

int ORBAEnclosureFirmwareUpdate(const ENCLOSURE_INFO *pInfo, const char *szImage)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_update";
    if (nullptr == pInfo || nullptr == szImage) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    for (const EXPANDER_INFO_LIST *pExp = pInfo->expanderInfoList; nullptr != pExp; pExp = pExp->pNext) {
        if (0 != ORBAEnclosureExpanderFirmwareUpdate(pExp, szImage)) {
            return -1;
        }
    }
    return 0;
}

int ORBAEnclosureConfigUpdate(const ENCLOSURE_INFO *pInfo, const char *szImage)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_config_update";
    if (nullptr == pInfo || nullptr == szImage) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szDevice[64];
    if (0 != ORBAEnclosureHandlerSelect(pInfo, szDevice, sizeof szDevice)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "ORBAEnclosureHandlerSelect() failed.");
        return -1;
    }
    if (0 != ORBASESFirmwareUpdate(szDevice, szImage, ORBA_SES_IMAGE_CONFIG)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "ORBASESFirmwareUpdate() failed.");
        return -1;
    }
    return 0;
}

int ORBAEnclosureFirmwareAutoUpdate(const ENCLOSURE_INFO *pInfo, const char *szFwDir)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_auto_update_all";
    if (nullptr == pInfo || nullptr == szFwDir) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    for (const EXPANDER_INFO_LIST *pExp = pInfo->expanderInfoList; nullptr != pExp; pExp = pExp->pNext) {
        std::string_view folder;
        if (!ModelFolder(pExp, &folder)) {
            ORBA_LOG(LOG_ERR, "Failed to find required binary");
            return -1;
        }
        const int cbFolder = static_cast<int>(folder.size());
        char szFirmware[4096];
        if (!ImagePath(szFirmware, szFwDir, folder, ORBA_ENC_FIRMWARE_IMAGE) || !OLIBCFileExist(szFirmware)) {
            ORBA_LOG(LOG_ERR, "Firmaware binary of %.*s doesn't exist", cbFolder, folder.data());
            ORBA_LOG(LOG_ERR, "Failed to find required binary");
            return -1;
        }
        char szConfig[4096];
        if (!ImagePath(szConfig, szFwDir, folder, ORBA_ENC_CONFIG_IMAGE) || !OLIBCFileExist(szConfig)) {
            ORBA_LOG(LOG_ERR, "Configuration binary of %.*s doesn't exist", cbFolder, folder.data());
            ORBA_LOG(LOG_ERR, "Failed to find required binary");
            return -1;
        }
        // The private copy goes when this pass ends, downloaded or not.
        OrbaEncConfigCopy copy;
        if (!copy.Prepare(pExp, szConfig)) {
            return -1;
        }
        // The firmware and its configuration make one state of the expander: cut between the two, the
        // expander could come up with the new revision and the old configuration, which no later run
        // sends again (the revision reads as the target). A signal waits until both are sent.
        OLIBCEndingSignalsHeld held;
        ORBA_LOG(LOG_ERR, "Updating FW of %llx, using %s", pExp->address, szFirmware);
        if (0 != ORBAEnclosureExpanderFirmwareUpdate(pExp, szFirmware)) {
            ORBA_LOG(LOG_ERR, "Failed to update fw of %llx", pExp->address);
            return -1;
        }
        ORBA_LOG(LOG_ERR, "Updating config of %llx, using %s", pExp->address, copy.Path());
        if (0 != ORBAEnclosureExpanderConfigUpdate(pExp, copy.Path())) {
            ORBA_LOG(LOG_ERR, "Failed to update config of %llx", pExp->address);
            return -1;
        }
    }
    return 0;
}

int ORBAEnclosureFirmwareAutoUpdateAll(const char *szFwDir)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_auto_update_all";
    if (nullptr == szFwDir) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        return -1;
    }
    ENC_FW_UPDATE_INFO *pNeed = nullptr;
    if (0 != ORBAEnclosureFirmwareNeedUpdateListGet(&pNeed)) {
        ORBA_LOG(LOG_ERR, "Failed to get list of enclosure needed to be update");
        return -1;
    }
    std::unique_ptr<ENC_FW_UPDATE_INFO, decltype(&ORBAEncFwInfoListFree)> need{pNeed, ORBAEncFwInfoListFree};
    if (nullptr == pNeed) {
        return 0;
    }
    ENCLOSURE_LIST *pEncList = nullptr;
    if (0 != ORBAEnclosureListEnum(&pEncList)) {
        ORBA_LOG(LOG_ERR, "Fail to ORBAEnclosureListEnum().");
        return -1;
    }
    std::unique_ptr<ENCLOSURE_LIST, decltype(&ORBAEnclosureListFree)> encList{pEncList, ORBAEnclosureListFree};
    int rc = 0;
    for (ENC_FW_UPDATE_INFO *pNode = pNeed; nullptr != pNode; pNode = pNode->pNext) {
        ENCLOSURE_INFO *pInfo = nullptr;
        if (0 != ORBAEnclosureGet(pEncList, &pInfo, pNode->enclosureUnique)) {
            ORBA_LOG(LOG_ERR, "ORBAEnclosureGet() failed. unique:%llx\n", pNode->enclosureUnique);
        } else {
            if (0 != ORBAEnclosureFirmwareUpdateRecordSet(pNode)) {
                ORBA_LOG(LOG_ERR, "Failed to record update operation into file");
            }
            // An enclosure the fresh enumeration no longer finds fails here, as a failed update.
            if (0 == ORBAEnclosureFirmwareAutoUpdate(pInfo, szFwDir)) {
                continue;
            }
        }
        // A failure that the fail list does not hold would pass the upgrade's check of that list.
        if (!FailListed(pNode)) {
            rc = -1;
        }
    }
    return rc;
}
