#include "updater/expansion_fw.h"

#include <cstdio>
#include <memory>

#include "core/error.h"
#include "core/file.h"
#include "core/kv_write.h"
#include "core/path.h"
#include "core/proc.h"
#include "enclosure/fw_autoupdate.h"
#include "enclosure/fw_records.h"

static constexpr const char ORBA_UNIT[] = "updater";

namespace {

constexpr int kExpansionFailed = 66;

}  // namespace

int UPDTExpansionFwUpdate(const char *szPatchDir, const char *szVolume)
{
    if (nullptr == szPatchDir || nullptr == szVolume) {
        return kExpansionFailed;
    }
    char szFwDir[4096];
    char szSgVpd[4096];
    char szTag[512];
    if (!OrbaPathJoin(szFwDir, szPatchDir, UPDT_EXP_FW_DIR) || !OrbaPathJoin(szSgVpd, szFwDir, "sg_vpd") ||
        !OrbaPathJoin(szTag, szVolume, UPDT_EXP_FW_UPDATED_TAG)) {
        ORBA_LOG(LOG_ERR, "Internal function error when updating enclosure's firmware");
        return kExpansionFailed;
    }
    // The module serials are read with sg_vpd: a system without one takes the patch's.
    if (!OLIBCFileExist(UPDT_SG_VPD) &&
        0 != OLIBCExecl("/bin/cp", OLIBC_PROC_FLAGS_ISOLATED, "-f", "--", szSgVpd, UPDT_SG_VPD, nullptr)) {
        ORBA_LOG(LOG_ERR, "Failed to copy %s to %s", szSgVpd, UPDT_SG_VPD);
        return kExpansionFailed;
    }
    if (0 != ORBAEnclosureFirmwareAutoUpdateAll(szFwDir)) {
        ORBA_LOG(LOG_ERR, "Internal function error when updating enclosure's firmware");
        return kExpansionFailed;
    }
    ENC_FW_UPDATE_INFO *pFailed = nullptr;
    if (0 != ORBAEnclosureFirmwareFailListGet(&pFailed)) {
        ORBA_LOG(LOG_ERR, "Failed to get list of update failed expansions");
        return kExpansionFailed;
    }
    std::unique_ptr<ENC_FW_UPDATE_INFO, decltype(&ORBAEncFwInfoListFree)> failed{pFailed, ORBAEncFwInfoListFree};
    // Sections of earlier runs count too: this program never clears the list.
    if (nullptr != pFailed) {
        ORBA_LOG(LOG_ERR, "List of update failed expansions is found");
        return kExpansionFailed;
    }
    ORBA_LOG(LOG_ERR, "Create a file tag: %s", szTag);
    if (0 != OLIBCFileTouch(szTag)) {
        ORBA_LOG(LOG_ERR, "Fail to touch file for indicating firmware has been updated");
        return kExpansionFailed;
    }
    return 0;
}
