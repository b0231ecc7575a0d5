/*
 * Tells whether an enclosure runs its target firmware by walking its expanders in list order and
 * comparing the revision read from sysfs with the one in the model row. The first mismatch ends
 * the walk with answer 0 and return value 0, so a caller must check both values. Nothing is kept
 * between calls.
 */
#include "enclosure/firmware.h"

#include <syslog.h>

#include "core/error.h"
#include "enclosure/discovery.h"
#include "enclosure/model_tables.h"

int ORBAEnclosureFirmwareIsUpToDate(const ENCLOSURE_INFO *pInfo, int *pUpToDate)
{
    static constexpr const char ORBA_UNIT[] = "enclosure_firmware_is_up_to_date";
    if (nullptr == pInfo || nullptr == pUpToDate) {
        ORBA_LOG(LOG_ERR, "Bad parameter");
        return -1;
    }
    if (pInfo->blPseudoEnc) {
        *pUpToDate = 1;
        return 0;
    }
    if (nullptr == pInfo->expanderInfoList) {
        ORBA_LOG(LOG_ERR, "There's no expanderInfoList: %llu", pInfo->enclosureUnique);
        return -1;
    }
    // The answer is written once known: a failure on a later expander leaves *pUpToDate as it was.
    for (const EXPANDER_INFO_LIST *pExp = pInfo->expanderInfoList; nullptr != pExp; pExp = pExp->pNext) {
        unsigned long long version = 0;
        if (0 > ORBAEnclosureExpanderFirmwareVersionGet(pExp->szExpanderName, &version)) {
            ORBA_LOG(LOG_ERR, "Failed to get firmware version from sysfs %llx", pExp->address);
            return -1;
        }
        EXPANDER_MODEL_SPEC *pModelRow = nullptr;
        if (0 > ORBAEnclosureExpanderSpecGet(pExp->expanderID, &pModelRow)) {
            ORBA_LOG(LOG_ERR, "Failed to get model spec: %d", pExp->expanderID);
            return -1;
        }
        unsigned long long target = pModelRow->fwTargetVersion;
        ORBAEnclosureExpanderSpecFree(pModelRow);
        // The test is for equality, not age: with target 5, version 6 also gives 0. The row is
        // already freed here, hence the copy in target.
        if (0 != target && target != version) {
            *pUpToDate = 0;
            return 0;
        }
    }
    *pUpToDate = 1;
    return 0;
}
