// The expansion-unit handle built from a host's orba_pm_info: the chip family's members filled in, a
// full handle for the unit's first chip (EMID 0), the shared members only for a second chip.
#include "hardware/ebox/ebox.h"

#include "core/error.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <syslog.h>

namespace {

// The match is exact and case-sensitive, so a variant has to be listed under its own name: QK4836
// in a list does not cover QK4836qz.
bool IsOneOf(const char *szValue, std::initializer_list<const char *> values)
{
    for (const char *v : values) {
        if (0 == strcmp(szValue, v)) {
            return true;
        }
    }
    return false;
}

// Adds to what FillCommon has set in a zeroed handle. A member left null means the model lacks the
// operation, so callers must test before calling: NK846 gets the single-fan check and the
// power-button members, but no RedundantPowerStatGet.
void FillFull3xxx(ORBA_EBOX_HANDLE *h, const char *u)
{
    h->IsPowerOn = ORBAEBox3xxxIsPowerOn;
    // The two checks answer differently: the first returns a mask with one bit for each failed
    // fan, the second just 1 for a failure.
    h->WhichFanErr = IsOneOf(u, {"QK4836", "QK4836qz", "NK4836", "NK853", "QK781"}) ? ORBAEBox3xxxWhichFanErr
                                                                                   : ORBAEBox3xxxWhichFanErrSingle;
    h->FanSpeedGet = ORBAEBox3xxxFanSpeedGet;
    h->PowerControl = ORBAEBox3xxxPowerControl;
    h->LedRaidReadyControl = ORBAEBox3xxxLedRaidReadyControl;
    h->FanControl = ORBAEBox3xxxFanControl;
    h->FanCountGet = ORBAEBoxFanCountGet;
    if (0 == strcmp(u, "QK4836qz")) {
        h->RedundantPowerStatGet = ORBAEBox3xxxRedundantPowerStatGet;
        h->PsuBuzzerMute = ORBAEBox3xxxPsuBuzzerMute;
    }
    if (IsOneOf(u, {"NK853", "NK846", "QK781"})) {
        h->PowerBtnDisableSet = ORBAEBox3826PowerBtnDisableSet;
        h->IsPowerBtnDisabled = ORBAEBox3826IsPowerBtnDisabled;
        h->SwitchModeGet = ORBAEBox3826SwitchModeGet;
    }
}

// Only the power-supply pair depends on the model here; the button, switch-mode and deep-sleep
// members go to each full 9705 handle.
void FillFull9705(ORBA_EBOX_HANDLE *h, const char *u)
{
    h->IsPowerOn = ORBAEBox9705IsPowerOn;
    h->WhichFanErr = ORBAEBox9705WhichFanErr;
    h->FanSpeedGet = ORBAEBox9705FanSpeedGet;
    h->PowerControl = ORBAEBox9705PowerControl;
    h->LedRaidReadyControl = ORBAEBox9705LedRaidReadyControl;
    h->FanControl = ORBAEBox9705FanControl;
    h->FanCountGet = ORBAEBoxFanCountGet;
    if (IsOneOf(u, {"QK4867qz", "QK4925qz"})) {
        h->RedundantPowerStatGet = ORBAEBox9705RedundantPowerStatGet;
        h->PsuBuzzerMute = ORBAEBox9705PsuBuzzerMute;
    }
    h->PowerBtnDisableSet = ORBAEBox9705PowerBtnDisableSet;
    h->IsPowerBtnDisabled = ORBAEBox9705IsPowerBtnDisabled;
    h->SwitchModeGet = ORBAEBox9705SwitchModeGet;
    h->DeepSleepLedCtl = ORBAEBox9705DeepSleepLedCtl;
}

// The members a full and a secondary handle of the family share.
void FillCommon(ORBA_EBOX_HANDLE *h, bool is9705)
{
    // With is9705 false the 3xxx set is taken without a further test, so the caller must have
    // ruled out other chips first.
    h->GpioAddrGet = is9705 ? ORBAEBox9705GpioAddrGet : ORBAEBox3xxxGpioAddrGet;
    h->ReadGpio = is9705 ? ORBAEBox9705ReadGpio : ORBAEBox3xxxReadGpio;
    h->WriteGpio = is9705 ? ORBAEBox9705WriteGpio : ORBAEBox3xxxWriteGpio;
    h->IsPowerOn = is9705 ? ORBAEBox9705IsPowerOn : ORBAEBox3xxxIsPowerOn;
    h->UniqueGet = is9705 ? ORBAEBox9705UniqueGet : ORBAEBox3xxxUniqueGet;
    h->LedDiskStatusControl = is9705 ? ORBAEBox9705LedDiskStatusControl : ORBAEBox3xxxLedDiskStatusControl;
    h->LedDiskStatusAllControl = is9705 ? ORBAEBox9705LedDiskStatusAllControl : ORBAEBox3xxxLedDiskStatusAllControl;
    h->VendorIdGet = ORBAEBoxVendorIdGet;
    h->DeviceIdGet = ORBAEBoxDeviceIdGet;
    h->DeviceListGet = ORBAEBoxDeviceListGet;
    h->ErrorProcessGet = ORBAEBoxHostInfoErrorProcessGet;
    h->DeviceListExist = ORBAEBoxDeviceListExist;
    h->MaxDiskGet = ORBAEBoxMaxDiskGet;
    // Both families lock through the same pair, matching the one ORBAEBox3xxxSemGet call that
    // ORBAEBoxHandleGet makes for either of them.
    h->Wait = ORBAEBox3xxxWait;
    h->Signal = ORBAEBox3xxxSignal;
    if (is9705) {
        h->LedDiskLight = ORBAEBox9705LedDiskLight;
    }
}

}  // namespace

// Returns 1 once the three keys are read and the family is known, even if no function member was
// filled in, and 0 otherwise. The handle is overwritten without freeing anything, so a chain on
// its pNext must be released beforehand.
int ORBAEBoxHandleGet(const char *szHostDir, ORBA_EBOX_HANDLE *pHandle, uint32_t hostNo)
{
    static constexpr const char ORBA_UNIT[] = "ebox/ebox_handle_get";
    if (nullptr == szHostDir || nullptr == pHandle || 1 != ORBAEBoxHostDeviceListExist(szHostDir)) {
        return 0;
    }
    memset(pHandle, 0, sizeof *pHandle);
    pHandle->semId = -1;
    if (0 > snprintf(pHandle->szPmInfoPath, sizeof pHandle->szPmInfoPath, "%s%s", szHostDir, ORBA_EBOX_PM_INFO) ||
        0 > snprintf(pHandle->szPmGpioPath, sizeof pHandle->szPmGpioPath, "%s%s", szHostDir, ORBA_EBOX_PM_GPIO) ||
        strlen(szHostDir) + sizeof ORBA_EBOX_PM_INFO > sizeof pHandle->szPmInfoPath) {
        return 0;
    }
    char deviceId[32];
    char emid[32];
    char unique[32];
    if (1 != ORBAEBoxKeyValueGet("deviceid", pHandle->szPmInfoPath, deviceId, sizeof deviceId) ||
        1 != ORBAEBoxKeyValueGet("EMID", pHandle->szPmInfoPath, emid, sizeof emid) ||
        1 != ORBAEBoxKeyValueGet("Unique", pHandle->szPmInfoPath, unique, sizeof unique)) {
        // Wiping again removes the paths already written, so a failed call leaves no half-built
        // handle behind.
        memset(pHandle, 0, sizeof *pHandle);
        pHandle->semId = -1;
        return 0;
    }
    bool is3xxx = 1 == ORBAEBoxDeviceIdIs3xxx(deviceId);
    bool is9705 = 1 == ORBAEBoxDeviceIdIs9705(deviceId);
    if (!is3xxx && !is9705) {
        memset(pHandle, 0, sizeof *pHandle);
        pHandle->semId = -1;
        return 0;
    }
    if (0 == strcmp(emid, "0")) {
        FillCommon(pHandle, is9705);
        if (is9705) {
            FillFull9705(pHandle, unique);
        } else {
            FillFull3xxx(pHandle, unique);
        }
    } else if (is3xxx ? IsOneOf(unique, {"QK4836", "QK4836qz", "NK4836"})
                      : IsOneOf(unique, {"QK4867", "QK4867qz", "QK4925", "QK4925qz", "NK4873", "NK4946", "NK4873JJ"})) {
        // A QK4836 chip with EMID 1 lands here and gets no fan or power-switching members. An
        // NK853 with EMID 1 matches neither list and keeps null members, yet the call still
        // returns 1.
        FillCommon(pHandle, is9705);
    }
    pHandle->hostNo = hostNo;
    // A failure here is logged and leaves semId at -1, but the handle still counts as built.
    if (1 != ORBAEBox3xxxSemGet(pHandle, &pHandle->semId)) {
        ORBA_LOG(LOG_ERR, "init public member Semid fail\n");
        pHandle->semId = -1;
    }
    return 1;
}
