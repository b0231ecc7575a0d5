// The LED, fan, power and buzzer operations of the 3726/3826 family. Readings come from inputs 4 and
// 5 (and 1, 3 or 6 for fans and the output word); every change rebuilds the output word from the
// inputs under the host lock, replaces its bits and writes it back whole. The 3826 members store
// error codes; the others only log.
#include "hardware/ebox/ebox.h"

#include "core/error.h"
#include "core/sleep.h"

#include <cstring>
#include <syslog.h>

namespace {

constexpr const char ORBA_UNIT[] = "ebox/ebox_3xxx";

// Output word bits.
constexpr int kDiskLedMask = 0x1F;
constexpr int kFanMask = 0x420;
constexpr int kPowerPress = 0x40;
constexpr int kRaidReadyMask = 0x1800;
constexpr int kBuzzer = 0x2000;
constexpr int kPowerBtnDisable = 0x8000;

enum class Flag { Clear, Set, Failed };

// The unit's error-handling flag; a handle without the query is never in error handling.
Flag ErrorFlag(ORBA_EBOX_HANDLE *h)
{
    if (nullptr == h->ErrorProcessGet) {
        return Flag::Clear;
    }
    int flag = 0;
    if (1 != h->ErrorProcessGet(h, &flag)) {
        return Flag::Failed;
    }
    return 0 != flag ? Flag::Set : Flag::Clear;
}

// One input read under the host lock, or the caller's reading.
bool Input(ORBA_EBOX_HANDLE *h, int input, int *pReading, int *pValue)
{
    if (nullptr != pReading) {
        *pValue = *pReading;
        return true;
    }
    return 1 == ORBAEBoxGpioInfoGet(input, h, pValue, 1);
}

// Replaces the bits of mask in the output word by bits, under the lock. 1, or 0.
int OutputChange(ORBA_EBOX_HANDLE *h, int mask, int bits)
{
    if (nullptr == h->Wait || 1 != h->Wait(h)) {
        ORBA_LOG(LOG_ERR, "Wait fail");
        return 0;
    }
    int word = 0;
    int rc = 1 == ORBAEBox3xxxAllInputInfoGet(h, &word) &&
                     1 == ORBAEBoxGpioInfoSet(0, h, (word & ~mask) | (bits & mask), 0)
                 ? 1
                 : 0;
    if (nullptr == h->Signal || 1 != h->Signal(h)) {
        ORBA_LOG(LOG_ERR, "Signal fail");
    }
    return rc;
}

}  // namespace

int ORBAEBox3xxxIsPowerOn(ORBA_EBOX_HANDLE *h, int *pReading)
{
    if (nullptr == h) {
        return -1;
    }
    switch (ErrorFlag(h)) {
    case Flag::Failed: return -1;
    case Flag::Set: return 1;
    case Flag::Clear: break;
    }
    int value = 0;
    if (!Input(h, 4, pReading, &value)) {
        return -1;
    }
    return 0 == (value & 0x2) ? 1 : 0;
}

int ORBAEBox3xxxWhichFanErrSingle(ORBA_EBOX_HANDLE *h, int *pReading)
{
    if (nullptr == h) {
        return -1;
    }
    switch (ErrorFlag(h)) {
    case Flag::Failed: return -1;
    case Flag::Set: return 0;
    case Flag::Clear: break;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (0 < attempt) {
            OrbaSleepMilliseconds(100);
        }
        int value = 0;
        if (!Input(h, 4, pReading, &value)) {
            return 0 == attempt ? -1 : 0;
        }
        if (0x1 == (value & 0x3)) {
            return 1;  // powered, and the fan reports a failure
        }
    }
    return 0;
}

int ORBAEBox3xxxWhichFanErr(ORBA_EBOX_HANDLE *h, int *)
{
    if (nullptr == h) {
        return -1;
    }
    switch (ErrorFlag(h)) {
    case Flag::Failed: return -1;
    case Flag::Set: return 0;
    case Flag::Clear: break;
    }
    int fans = nullptr != h->FanCountGet ? h->FanCountGet(h) : -1;
    if (1 > fans) {
        return fans;
    }
    if (nullptr == h->UniqueGet) {
        return -1;
    }
    const char *model = h->UniqueGet(h);
    bool rack = 0 == strcmp(model, "Orbalith-QK4836") || 0 == strcmp(model, "Orbalith-QK4836qz");
    int input = rack || 0 == strcmp(model, "Orbalith-NK4836") ? 6 : 1;
    int failed = 0;
    for (int sample = 0; sample < 3; ++sample) {
        if (0 < sample) {
            OrbaSleepMilliseconds(100);
        }
        int value = 0;
        if (1 != ORBAEBoxGpioInfoGet(input, h, &value, 1)) {
            return -1;
        }
        if (nullptr == h->IsPowerOn) {
            ORBA_LOG(LOG_ERR, "IsPowerOn is not implemented");
            return -1;
        }
        if (1 != h->IsPowerOn(h, &value)) {
            return 0;
        }
        value >>= 2;
        for (int fan = 0; fan < fans && fan < 31; ++fan) {
            failed |= value & (1 << fan);
        }
    }
    if (rack) {
        int swapped = failed & ~0x5;
        swapped |= (failed & 0x1) << 2 | (failed & 0x4) >> 2;
        failed = swapped;
    }
    return failed;
}

int ORBAEBox3xxxFanSpeedGet(ORBA_EBOX_HANDLE *h)
{
    if (nullptr == h) {
        return 1;
    }
    switch (ErrorFlag(h)) {
    case Flag::Failed: return 1;
    case Flag::Set: return 6;
    case Flag::Clear: break;
    }
    int value = 0;
    if (1 != ORBAEBoxGpioInfoGet(4, h, &value, 1) || nullptr == h->IsPowerOn || 1 != h->IsPowerOn(h, &value)) {
        return 1;
    }
    if (0 != (value & 0x1)) {
        return 1;
    }
    return 0 != (value & 0x8) ? 4 : 6;
}

int ORBAEBox3xxxRedundantPowerStatGet(ORBA_EBOX_HANDLE *h, int *pMask)
{
    if (nullptr == h || nullptr == pMask) {
        return -1;
    }
    *pMask = 0;
    switch (ErrorFlag(h)) {
    case Flag::Failed: return -1;
    case Flag::Set: return 255;
    case Flag::Clear: break;
    }
    int value = 0;
    if (1 != ORBAEBoxGpioInfoGet(4, h, &value, 1) || nullptr == h->IsPowerOn || 0 > h->IsPowerOn(h, &value)) {
        return -1;
    }
    *pMask = ((value >> 5) & 1) | ((value >> 6) & 1) << 1;
    return ((*pMask) & 1) + ((*pMask >> 1) & 1);
}

int ORBAEBox3826IsPowerBtnDisabled(ORBA_EBOX_HANDLE *h)
{
    if (nullptr == h) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    switch (ErrorFlag(h)) {
    case Flag::Failed: OLIBC_ERR_SET(OLIBC_ERR_EXEC); return -1;
    case Flag::Set: return 0;
    case Flag::Clear: break;
    }
    int value = 0;
    if (1 != ORBAEBoxGpioInfoGet(5, h, &value, 1)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return -1;
    }
    return (value >> 4) & 1;
}

int ORBAEBox3826SwitchModeGet(ORBA_EBOX_HANDLE *h)
{
    if (nullptr == h) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    switch (ErrorFlag(h)) {
    case Flag::Failed: OLIBC_ERR_SET(OLIBC_ERR_EXEC); return -1;
    case Flag::Set: OLIBC_ERR_SET(OLIBC_ERR_EXEC); return -2;
    case Flag::Clear: break;
    }
    int value = 0;
    if (1 != ORBAEBoxGpioInfoGet(5, h, &value, 1)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return -1;
    }
    return (value >> 5) & 1;
}

int ORBAEBox3xxxPowerControl(ORBA_EBOX_HANDLE *h, int blOn)
{
    if (nullptr == h) {
        return 0;
    }
    switch (ErrorFlag(h)) {
    case Flag::Failed: return 0;
    case Flag::Set: return 1;
    case Flag::Clear: break;
    }
    if (nullptr == h->IsPowerOn) {
        ORBA_LOG(LOG_ERR, "IsPowerOn is not implemented");
        return 0;
    }
    int state = h->IsPowerOn(h, nullptr);
    if (0 > state || state == (blOn ? 1 : 0)) {
        return 0;
    }
    if (nullptr == h->Wait || 1 != h->Wait(h)) {
        ORBA_LOG(LOG_ERR, "Wait fail");
        return 0;
    }
    // Press the power button, hold it (a short press switches on, a long one off), release it.
    int pressed = ORBAEBoxGpioInfoSet(0, h, kPowerPress, 0);
    if (blOn) {
        OrbaSleepMilliseconds(5);
    } else {
        OrbaSleepSeconds(7);
    }
    int released = ORBAEBoxGpioInfoSet(0, h, 0, 0);
    if (nullptr == h->Signal || 1 != h->Signal(h)) {
        ORBA_LOG(LOG_ERR, "Signal fail");
    }
    return 1 == pressed && 1 == released ? 1 : 0;
}

int ORBAEBox3xxxFanControl(ORBA_EBOX_HANDLE *h, int mode)
{
    if (nullptr == h) {
        return 0;
    }
    switch (ErrorFlag(h)) {
    case Flag::Failed: return 0;
    case Flag::Set: return 1;
    case Flag::Clear: break;
    }
    int bits;
    if (1 == mode) {
        bits = 0x420;
    } else if (2 <= mode && 4 >= mode) {
        bits = 0x400;
    } else if (5 == mode) {
        bits = 0x20;
    } else if (6 <= mode && 9 >= mode) {
        bits = 0;
    } else {
        ORBA_LOG(LOG_ERR, "Unsupport fan control");
        return 0;
    }
    return OutputChange(h, kFanMask, bits);
}

int ORBAEBox3xxxLedRaidReadyControl(ORBA_EBOX_HANDLE *h, int mode)
{
    if (nullptr == h) {
        return 0;
    }
    switch (ErrorFlag(h)) {
    case Flag::Failed: return 0;
    case Flag::Set: return 1;
    case Flag::Clear: break;
    }
    static constexpr int kBits[] = {0, 0x800, 0x1000};
    if (0 > mode || 2 < mode) {
        ORBA_LOG(LOG_ERR, "Unsupport raid ready led control");
        return 0;
    }
    return OutputChange(h, kRaidReadyMask, kBits[mode]);
}

int ORBAEBox3xxxLedDiskStatusControl(ORBA_EBOX_HANDLE *h, int mode, int diskIndex)
{
    if (nullptr == h) {
        return 0;
    }
    switch (ErrorFlag(h)) {
    case Flag::Failed: return 0;
    case Flag::Set: return 1;
    case Flag::Clear: break;
    }
    if (EBOX_LED_SET != mode && EBOX_LED_CLEAR != mode) {
        ORBA_LOG(LOG_ERR, "Unsupport disk status led control");
        return 0;
    }
    if (nullptr == h->MaxDiskGet) {
        ORBA_LOG(LOG_ERR, "MaxDiskGet is not implemented");
        return 0;
    }
    int maxDisk = h->MaxDiskGet(h);
    if (static_cast<unsigned int>(diskIndex) >= static_cast<unsigned int>(maxDisk) || 15 < diskIndex) {
        return 0;
    }
    int bit = 1 << diskIndex;
    return OutputChange(h, bit, EBOX_LED_SET == mode ? bit : 0);
}

int ORBAEBox3xxxLedDiskStatusAllControl(ORBA_EBOX_HANDLE *h, int mode)
{
    if (nullptr == h) {
        return 0;
    }
    switch (ErrorFlag(h)) {
    case Flag::Failed: return 0;
    case Flag::Set: return 1;
    case Flag::Clear: break;
    }
    if (EBOX_LED_SET != mode && EBOX_LED_CLEAR != mode) {
        ORBA_LOG(LOG_ERR, "Unsupport disk status led control");
        return 0;
    }
    return OutputChange(h, kDiskLedMask, EBOX_LED_SET == mode ? kDiskLedMask : 0);
}

int ORBAEBox3xxxPsuBuzzerMute(ORBA_EBOX_HANDLE *h)
{
    if (nullptr == h) {
        return 0;
    }
    switch (ErrorFlag(h)) {
    case Flag::Failed: return 0;
    case Flag::Set: return 1;
    case Flag::Clear: break;
    }
    if (nullptr == h->Wait || 1 != h->Wait(h)) {
        ORBA_LOG(LOG_ERR, "Wait fail");
        return 0;
    }
    int word = 0;
    int rc = 0;
    if (1 == ORBAEBox3xxxAllInputInfoGet(h, &word)) {
        // A pulse on the buzzer line: low, high, low.
        word &= ~kBuzzer;
        rc = ORBAEBoxGpioInfoSet(0, h, word, 0);
        OrbaSleepMicroseconds(10);
        rc &= ORBAEBoxGpioInfoSet(0, h, word | kBuzzer, 0);
        OrbaSleepMicroseconds(10);
        rc &= ORBAEBoxGpioInfoSet(0, h, word, 0);
    }
    if (nullptr == h->Signal || 1 != h->Signal(h)) {
        ORBA_LOG(LOG_ERR, "Signal fail");
    }
    return rc;
}

int ORBAEBox3826PowerBtnDisableSet(ORBA_EBOX_HANDLE *h, int blDisable)
{
    if (nullptr == h) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    switch (ErrorFlag(h)) {
    case Flag::Failed: OLIBC_ERR_SET(OLIBC_ERR_EXEC); return 0;
    case Flag::Set: return 1;
    case Flag::Clear: break;
    }
    if (nullptr == h->IsPowerBtnDisabled) {
        OLIBC_ERR_SET(OLIBC_ERR_UNIT_OPERATION);
        return 0;
    }
    int state = h->IsPowerBtnDisabled(h);
    if (-1 == state) {
        return 0;
    }
    if (state == (blDisable ? 1 : 0)) {
        return 1;
    }
    if (nullptr == h->Wait || 1 != h->Wait(h)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return 0;
    }
    int word = 0;
    int rc = 1 == ORBAEBox3xxxAllInputInfoGet(h, &word) &&
                     1 == ORBAEBoxGpioInfoSet(0, h, blDisable ? word | kPowerBtnDisable : word & ~kPowerBtnDisable, 0)
                 ? 1
                 : 0;
    if (nullptr == h->Signal || 1 != h->Signal(h)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
    }
    return rc;
}
