// The LED, fan, power and buzzer operations of the 3726/3826 family. Readings come from inputs 4 and
// 5 (and 1, 3 or 6 for fans and the output word); every change rebuilds the output word from the
// inputs under the host lock, replaces its bits and writes it back whole. The 3826 members store
// error codes; the others only log.
#include "hardware/ebox/ebox.h"
#include "hardware/ebox/ebox_member.h"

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

// The head every member shares: a NULL handle or a failed error-flag query gives the failure answer,
// a unit in error handling the neutral one. true to go on; otherwise *pResult holds the answer. The
// 3826 members (blCodes) store 0x0D00 for a NULL handle and the exec code for a failed query.
bool Begin(ORBA_EBOX_HANDLE *h, int neutral, int failure, int *pResult, bool blCodes = false)
{
    if (nullptr == h) {
        if (blCodes) {
            OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        }
        *pResult = failure;
        return false;
    }
    switch (EBoxErrorFlag(h)) {
    case EBoxFlag::Failed:
        if (blCodes) {
            OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        }
        *pResult = failure;
        return false;
    case EBoxFlag::Set: *pResult = neutral; return false;
    case EBoxFlag::Clear: break;
    }
    return true;
}

// The host lock held for one GPIO sequence: Wait on construction, Signal on scope exit. A failure
// is logged, or stored as the exec code by the 3826 members (blCodes).
class HostLock {
public:
    HostLock(ORBA_EBOX_HANDLE *h, bool blCodes) : h_(h), codes_(blCodes)
    {
        held_ = nullptr != h_->Wait && 1 == h_->Wait(h_);
        if (!held_) {
            Failed("Wait fail");
        }
    }
    HostLock(const HostLock &) = delete;
    HostLock &operator=(const HostLock &) = delete;
    ~HostLock()
    {
        if (held_ && (nullptr == h_->Signal || 1 != h_->Signal(h_))) {
            Failed("Signal fail");
        }
    }
    explicit operator bool() const { return held_; }

private:
    void Failed(const char *szWhat) const
    {
        if (codes_) {
            OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        } else {
            ORBA_LOG(LOG_ERR, "%s", szWhat);
        }
    }

    ORBA_EBOX_HANDLE *h_;
    bool codes_;
    bool held_;
};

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
int OutputChange(ORBA_EBOX_HANDLE *h, int mask, int bits, bool blCodes = false)
{
    HostLock lock(h, blCodes);
    int word = 0;
    return lock && 1 == ORBAEBox3xxxAllInputInfoGet(h, &word) &&
                   1 == ORBAEBoxGpioInfoSet(0, h, (word & ~mask) | (bits & mask), 0)
               ? 1
               : 0;
}

}  // namespace

int ORBAEBox3xxxIsPowerOn(ORBA_EBOX_HANDLE *h, int *pReading)
{
    int result;
    if (!Begin(h, 1, -1, &result)) {
        return result;
    }
    int value = 0;
    if (!Input(h, 4, pReading, &value)) {
        return -1;
    }
    return 0 == (value & 0x2) ? 1 : 0;
}

int ORBAEBox3xxxWhichFanErrSingle(ORBA_EBOX_HANDLE *h, int *pReading)
{
    int result;
    if (!Begin(h, 0, -1, &result)) {
        return result;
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
    int result;
    if (!Begin(h, 0, -1, &result)) {
        return result;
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
    int result;
    if (!Begin(h, 6, 1, &result)) {
        return result;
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
    int result;
    if (!Begin(h, 255, -1, &result)) {
        return result;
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
    int result;
    if (!Begin(h, 0, -1, &result, true)) {
        return result;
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
    int result;
    if (!Begin(h, -2, -1, &result, true)) {
        if (-2 == result) {
            OLIBC_ERR_SET(OLIBC_ERR_EXEC);  // a unit in error handling has no mode to report
        }
        return result;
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
    int result;
    if (!Begin(h, 1, 0, &result)) {
        return result;
    }
    if (nullptr == h->IsPowerOn) {
        ORBA_LOG(LOG_ERR, "IsPowerOn is not implemented");
        return 0;
    }
    int state = h->IsPowerOn(h, nullptr);
    if (0 > state || state == (blOn ? 1 : 0)) {
        return 0;
    }
    HostLock lock(h, false);
    if (!lock) {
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
    return 1 == pressed && 1 == released ? 1 : 0;
}

int ORBAEBox3xxxFanControl(ORBA_EBOX_HANDLE *h, int mode)
{
    int result;
    if (!Begin(h, 1, 0, &result)) {
        return result;
    }
    // The level's high bit is output bit 10, its low bit output bit 5.
    static constexpr int kLevelBits[] = {0, 0x20, 0x400, 0x420};
    int level = EBoxFanModeLevel(mode);
    if (0 > level) {
        ORBA_LOG(LOG_ERR, "Unsupport fan control");
        return 0;
    }
    return OutputChange(h, kFanMask, kLevelBits[level]);
}

int ORBAEBox3xxxLedRaidReadyControl(ORBA_EBOX_HANDLE *h, int mode)
{
    int result;
    if (!Begin(h, 1, 0, &result)) {
        return result;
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
    int result;
    if (!Begin(h, 1, 0, &result)) {
        return result;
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
    int result;
    if (!Begin(h, 1, 0, &result)) {
        return result;
    }
    if (EBOX_LED_SET != mode && EBOX_LED_CLEAR != mode) {
        ORBA_LOG(LOG_ERR, "Unsupport disk status led control");
        return 0;
    }
    return OutputChange(h, kDiskLedMask, EBOX_LED_SET == mode ? kDiskLedMask : 0);
}

int ORBAEBox3xxxPsuBuzzerMute(ORBA_EBOX_HANDLE *h)
{
    int result;
    if (!Begin(h, 1, 0, &result)) {
        return result;
    }
    HostLock lock(h, false);
    int word = 0;
    if (!lock || 1 != ORBAEBox3xxxAllInputInfoGet(h, &word)) {
        return 0;
    }
    // A pulse on the buzzer line: low, high, low.
    word &= ~kBuzzer;
    int rc = ORBAEBoxGpioInfoSet(0, h, word, 0);
    OrbaSleepMicroseconds(10);
    rc &= ORBAEBoxGpioInfoSet(0, h, word | kBuzzer, 0);
    OrbaSleepMicroseconds(10);
    rc &= ORBAEBoxGpioInfoSet(0, h, word, 0);
    return rc;
}

int ORBAEBox3826PowerBtnDisableSet(ORBA_EBOX_HANDLE *h, int blDisable)
{
    int result;
    if (!Begin(h, 1, 0, &result, true)) {
        return result;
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
    return OutputChange(h, kPowerBtnDisable, blDisable ? kPowerBtnDisable : 0, true);
}
