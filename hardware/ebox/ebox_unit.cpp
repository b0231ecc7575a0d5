// The unit handle's members: one call spread over the port multipliers of a unit. Most forward to
// the first chip handle; the disk LEDs, disk counts, error flag and device lists walk the chain.
#include "hardware/ebox/ebox.h"

#include "core/error.h"
#include "core/guards.h"

#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace {

constexpr const char ORBA_UNIT[] = "ebox/ebox_unit";

// The unit handle heads the chain and is no chip itself; the chips start at its pNext. A null
// handle and an empty chain both give nullptr.
ORBA_EBOX_HANDLE *First(ORBA_EBOX_HANDLE *h)
{
    return nullptr != h ? h->pNext : nullptr;
}

}  // namespace

// Declares a variable and returns, so it must be the last statement of a function whose handle is
// named h. The slot is called with the chip's handle, not the unit's. The fallback answers for a
// null handle, an empty chain and an empty slot alike. The ## before __VA_ARGS__ drops the comma
// for slots that take no further argument, such as FanCountGet.
#define ORBA_EBOX_FORWARD(slot, fallback, ...)                         \
    ORBA_EBOX_HANDLE *chip = First(h);                                 \
    if (nullptr == chip || nullptr == chip->slot) {                    \
        return fallback;                                               \
    }                                                                  \
    return chip->slot(chip, ##__VA_ARGS__)

int ORBAEBoxUnitGpioAddrGet(ORBA_EBOX_HANDLE *h, int number)
{
    // With no chip to translate it, the number itself is the answer.
    ORBA_EBOX_FORWARD(GpioAddrGet, number, number);
}

int ORBAEBoxUnitReadGpio(ORBA_EBOX_HANDLE *h, int number, int *pValue)
{
    ORBA_EBOX_FORWARD(ReadGpio, 0, number, pValue);
}

int ORBAEBoxUnitWriteGpio(ORBA_EBOX_HANDLE *h, int value)
{
    ORBA_EBOX_FORWARD(WriteGpio, 0, value);
}

int ORBAEBoxUnitPowerControl(ORBA_EBOX_HANDLE *h, int blOn)
{
    ORBA_EBOX_FORWARD(PowerControl, 0, blOn);
}

int ORBAEBoxUnitLedRaidReadyControl(ORBA_EBOX_HANDLE *h, int mode)
{
    ORBA_EBOX_FORWARD(LedRaidReadyControl, 0, mode);
}

int ORBAEBoxUnitFanControl(ORBA_EBOX_HANDLE *h, int mode)
{
    ORBA_EBOX_FORWARD(FanControl, 0, mode);
}

int ORBAEBoxUnitIsPowerOn(ORBA_EBOX_HANDLE *h, int *pReading)
{
    ORBA_EBOX_FORWARD(IsPowerOn, -1, pReading);
}

int ORBAEBoxUnitWhichFanErr(ORBA_EBOX_HANDLE *h, int *pReading)
{
    ORBA_EBOX_FORWARD(WhichFanErr, -1, pReading);
}

int ORBAEBoxUnitFanCountGet(ORBA_EBOX_HANDLE *h)
{
    ORBA_EBOX_FORWARD(FanCountGet, -1);
}

int ORBAEBoxUnitFanSpeedGet(ORBA_EBOX_HANDLE *h)
{
    // The fallback 1 is also what the 9705's own member answers when it cannot tell the speed.
    ORBA_EBOX_FORWARD(FanSpeedGet, 1);
}

const char *ORBAEBoxUnitUniqueGet(ORBA_EBOX_HANDLE *h)
{
    ORBA_EBOX_FORWARD(UniqueGet, "Unknown");
}

int ORBAEBoxUnitRedundantPowerStatGet(ORBA_EBOX_HANDLE *h, int *pMask)
{
    if (nullptr == h || nullptr == pMask) {
        ORBA_LOG(LOG_ERR, "Wrong parameter");
        return -1;
    }
    ORBA_EBOX_HANDLE *chip = First(h);
    if (nullptr == chip) {
        return -1;
    }
    // A chip without the slot answers 0 supplies and leaves *pMask as the caller had it, whereas a
    // unit without chips is a failure.
    return nullptr == chip->RedundantPowerStatGet ? 0 : chip->RedundantPowerStatGet(chip, pMask);
}

int ORBAEBoxUnitPsuBuzzerMute(ORBA_EBOX_HANDLE *h)
{
    if (nullptr == h) {
        ORBA_LOG(LOG_ERR, "Wrong parameter");
        return -1;
    }
    ORBA_EBOX_FORWARD(PsuBuzzerMute, -1);
}

int ORBAEBoxUnitPowerBtnDisableSet(ORBA_EBOX_HANDLE *h, int blDisable)
{
    // Only a null handle stores a code here. An empty chain or a missing slot answers 0 without
    // one.
    if (nullptr == h) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    ORBA_EBOX_FORWARD(PowerBtnDisableSet, 0, blDisable);
}

int ORBAEBoxUnitIsPowerBtnDisabled(ORBA_EBOX_HANDLE *h)
{
    if (nullptr == h) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // A chip that cannot disable its button reads as "not disabled";
    // ORBAEBoxUnitIsSupportPowerBtnDisable tells the two cases apart.
    ORBA_EBOX_FORWARD(IsPowerBtnDisabled, 0);
}

int ORBAEBoxUnitSwitchModeGet(ORBA_EBOX_HANDLE *h)
{
    if (nullptr == h) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    ORBA_EBOX_FORWARD(SwitchModeGet, -1);
}

int ORBAEBoxUnitDeepSleepLedCtl(ORBA_EBOX_HANDLE *h, int blOn)
{
    if (nullptr == h) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // The fallback is 1, so a unit without this LED reports success and callers need not treat it
    // apart.
    ORBA_EBOX_FORWARD(DeepSleepLedCtl, 1, blOn);
}

int ORBAEBoxUnitIsSupportPowerBtnDisable(ORBA_EBOX_HANDLE *h)
{
    if (nullptr == h) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    ORBA_EBOX_HANDLE *chip = First(h);
    if (nullptr == chip) {
        return -1;
    }
    // The filled slot is itself the sign of support; nothing is asked of the chip, and only the
    // first one counts.
    return nullptr != chip->IsPowerBtnDisabled ? 1 : 0;
}

int ORBAEBoxUnitLedDiskStatusControl(ORBA_EBOX_HANDLE *h, int mode, int diskIndex)
{
    // The index counts disks across the whole unit and becomes local to a chip on the way. With
    // two chips of 5 disks, index 7 fails 7 < 5, drops to 2 and lights disk 2 of the second chip.
    // As an unsigned number, a negative index becomes huge and is not taken for a small one.
    unsigned int index = static_cast<unsigned int>(diskIndex);
    for (ORBA_EBOX_HANDLE *chip = First(h); nullptr != chip; chip = chip->pNext) {
        int count = ORBAEBoxMaxDiskGet(chip);
        if (index < static_cast<unsigned int>(count) && nullptr != chip->LedDiskStatusControl) {
            return chip->LedDiskStatusControl(chip, mode, static_cast<int>(index));
        }
        index -= static_cast<unsigned int>(count);
    }
    return 0;
}

int ORBAEBoxUnitLedDiskStatusAllControl(ORBA_EBOX_HANDLE *h, int mode)
{
    int rc = 0;
    // Every chip is driven, even after one has failed. The answer is that of the last chip with
    // the slot, or 0 when none has it.
    for (ORBA_EBOX_HANDLE *chip = First(h); nullptr != chip; chip = chip->pNext) {
        if (nullptr != chip->LedDiskStatusAllControl) {
            rc = chip->LedDiskStatusAllControl(chip, mode);
        }
    }
    return rc;
}

int ORBAEBoxUnitLedDiskLight(ORBA_EBOX_HANDLE *h, int flag)
{
    if (nullptr == h) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    for (ORBA_EBOX_HANDLE *chip = First(h); nullptr != chip; chip = chip->pNext) {
        // The first chip that fails ends the walk, so chips after it keep their old state. Chips
        // without the slot are passed over, and an empty chain answers 1.
        if (nullptr != chip->LedDiskLight && 0 == chip->LedDiskLight(chip, flag)) {
            return 0;
        }
    }
    return 1;
}

int ORBAEBoxUnitDiskCountGet(ORBA_EBOX_HANDLE *h)
{
    if (nullptr == h) {
        return -1;
    }
    int total = 0;
    for (ORBA_EBOX_HANDLE *chip = First(h); nullptr != chip; chip = chip->pNext) {
        int count = nullptr != chip->MaxDiskGet ? chip->MaxDiskGet(chip) : 0;
        // One unreadable chip fails the whole count, so a caller does not mistake a partial sum
        // for the total. A chip without the slot merely adds 0.
        if (0 > count) {
            ORBA_LOG(LOG_ERR, "failed to get disk number of host %u", chip->hostNo);
            return -1;
        }
        total += count;
    }
    return total;
}

// The return value tells whether the query worked, and *pFlag what it found. When a chip's query
// fails, the answer is 0 and *pFlag is not written.
int ORBAEBoxUnitErrorProcessGet(ORBA_EBOX_HANDLE *h, int *pFlag)
{
    if (nullptr == h || nullptr == pFlag) {
        return 1;
    }
    for (ORBA_EBOX_HANDLE *chip = First(h); nullptr != chip; chip = chip->pNext) {
        if (nullptr == chip->ErrorProcessGet) {
            continue;
        }
        int flag = 0;
        if (1 != chip->ErrorProcessGet(chip, &flag)) {
            return 0;
        }
        // One flagged chip is enough for the unit, so the rest are not asked.
        if (0 != flag) {
            *pFlag = 1;
            return 1;
        }
    }
    *pFlag = 0;
    return 1;
}

// Lists are appended to what szBuf already holds, so the caller must pass a terminated string,
// empty for a fresh list. Nothing is put between the lists of two chips.
int ORBAEBoxUnitDiskPathGet(ORBA_EBOX_HANDLE *h, char *szBuf, int cbBuf)
{
    if (nullptr == h || nullptr == szBuf || 512 > cbBuf) {
        return 0;
    }
    for (ORBA_EBOX_HANDLE *chip = First(h); nullptr != chip; chip = chip->pNext) {
        if (nullptr == chip->DeviceListGet) {
            continue;
        }
        // A fresh zeroed buffer for each chip, released by its guard on each way out of the loop
        // body.
        OrbaUniqueMalloc<char> list(static_cast<char *>(calloc(1, 512)));
        if (!list) {
            ORBA_LOG(LOG_ERR, "Failed to alloc Buf");
            return 0;
        }
        if (1 != chip->DeviceListGet(chip, list.get(), 512)) {
            ORBA_LOG(LOG_ERR, "Failed to get disk path of Host %u", chip->hostNo);
            return 0;
        }
        size_t used = strnlen(szBuf, cbBuf);
        // Keeps room for the terminator: with cbBuf 512 and 500 characters used, at most 11 more
        // are added. A list that does not fit is cut, and the answer is still 1.
        if (used + 1 < static_cast<size_t>(cbBuf)) {
            strncat(szBuf, list.get(), cbBuf - used - 1);
        }
    }
    return 1;
}

// Takes no lock: locking belongs to the single chips. It answers 1 so that a caller that does get
// here goes on.
int ORBAEBoxUnitWait(ORBA_EBOX_HANDLE *)
{
    ORBA_LOG(LOG_ERR, "This function should not be called!!!");
    return 1;
}

int ORBAEBoxUnitSignal(ORBA_EBOX_HANDLE *)
{
    ORBA_LOG(LOG_ERR, "This function should not be called!!!.");
    return 1;
}
