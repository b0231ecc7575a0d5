// The LED, fan, power and buzzer operations of the 9705. Register 17: disk LEDs (0-4), buzzer (5), disk
// light (6), deep-sleep LED (7); 18: failed fans (0-3), powered on (5), power supplies present (6, 7);
// 19: mode switch (0); 20: fan speed (0-1), RAID-ready LED (2-3), power-button press (4) and disable
// (5). Members store error codes and log nothing.
#include "hardware/ebox/ebox.h"
#include "hardware/ebox/ebox_member.h"

#include "core/error.h"
#include "core/sleep.h"

namespace {

constexpr const char ORBA_UNIT[] = "ebox/ebox_9705";

// The register's address field, or -1 with the code stored.
int Address(ORBA_EBOX_HANDLE *h, int reg)
{
    // A chip without the address slot is an operation it does not support, which gets a different
    // code from a slot that answers without a usable address.
    if (nullptr == h->GpioAddrGet) {
        OLIBC_ERR_SET(OLIBC_ERR_UNIT_OPERATION);
        return -1;
    }
    int address = h->GpioAddrGet(h, reg);
    // 255 is taken as "no address". It becomes -1 here so that callers need only test for a
    // negative number.
    if (255 == address) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return -1;
    }
    return address;
}

// One register read under the lock. 1, or 0 with the code stored.
int RegisterRead(ORBA_EBOX_HANDLE *h, int reg, int *pValue)
{
    // The address is only tested here, not used: the read takes the register number itself. The
    // closing argument 1 asks for the locked read, while RegisterChange passes 0 because it
    // already holds the lock.
    if (0 > Address(h, reg)) {
        return 0;
    }
    if (1 != ORBAEBoxGpioInfoGet(reg, h, pValue, 1)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return 0;
    }
    return 1;
}

// Writes data to the register without lock; register 20 never keeps the power-button press.
int RegisterWrite(ORBA_EBOX_HANDLE *h, int address, int reg, int data)
{
    // A read-modify-write would carry a press it had just read back into the register and press
    // again. So 0x15 goes out as 0x05, and the press has to be written past this function, as
    // PowerControl does.
    if (20 == reg) {
        data &= ~0x10;
    }
    // Address and data travel in one word. The 0xFF mask keeps the data to the low byte, so that
    // stray higher bits, such as those a ~mask leaves set, cannot alter the address.
    return ORBAEBoxGpioInfoSet(0, h, address | (data & 0xFF), 0);
}

// Replaces the bits of mask in the register under the lock. 1, or 0 with the code stored.
int RegisterChange(ORBA_EBOX_HANDLE *h, int reg, int mask, int bits)
{
    // The address is resolved before the lock is taken, so this failure can return without a
    // Signal.
    int address = Address(h, reg);
    if (0 > address) {
        return 0;
    }
    if (nullptr == h->Wait || 1 != h->Wait(h)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return 0;
    }
    // Read and write both happen between Wait and Signal, so no other holder of the lock can
    // change the register in between. With value 0x0B, mask 0x3 and bits 0x1, the bits outside the
    // mask stay (0x08) and 0x09 is written.
    int value = 0;
    int rc = 1 == ORBAEBoxGpioInfoGet(reg, h, &value, 0) &&
                     1 == RegisterWrite(h, address, reg, (value & ~mask) | (bits & mask))
                 ? 1
                 : 0;
    if (0 == rc) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
    }
    // Signal is called whether or not the change worked. If it fails, the code is stored but rc
    // stands, as it tells about the register alone.
    if (nullptr == h->Signal || 1 != h->Signal(h)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
    }
    return rc;
}

// The shared head of every member: a NULL handle, then the error flag. true to go on; otherwise
// *pResult holds the answer.
bool Begin(ORBA_EBOX_HANDLE *h, int neutral, int failure, int queryCode, int *pResult)
{
    if (nullptr == h) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        *pResult = failure;
        return false;
    }
    // A set error flag ends the member with its neutral answer and no register access. A flag that
    // cannot be read gives the failure answer, and a queryCode of 0 means that no code is stored
    // here for it.
    switch (EBoxErrorFlag(h)) {
    case EBoxFlag::Failed:
        if (0 != queryCode) {
            OLIBC_ERR_SET(queryCode);
        }
        *pResult = failure;
        return false;
    case EBoxFlag::Set: *pResult = neutral; return false;
    case EBoxFlag::Clear: return true;
    }
    return true;
}

}  // namespace

// Answers 1 for on, 0 for off and -1 on failure. A set error flag also answers 1, so members that
// ask through the handle treat the box as powered.
int ORBAEBox9705IsPowerOn(ORBA_EBOX_HANDLE *h, int *)
{
    int result;
    if (nullptr == h) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // The chip settles only after a few reads: the last of three counts.
    int ok = 0;
    int value = 0;
    for (int i = 0; i < 3; ++i) {
        // The flag is asked again before each read, so an error raised between two reads ends the
        // loop at once.
        if (!Begin(h, 1, -1, OLIBC_ERR_EXEC, &result)) {
            return result;
        }
        // Each pass overwrites ok and value. A failed first or second read is forgiven when the
        // third succeeds, and a failed third gives -1 whatever came before.
        ok = RegisterRead(h, 18, &value);
    }
    if (1 != ok) {
        return -1;
    }
    return 0 != (value & 0x20) ? 1 : 0;
}

// Answers a mask with one bit for each failed fan, 0 when none is reported, and -1 on failure.
int ORBAEBox9705WhichFanErr(ORBA_EBOX_HANDLE *h, int *)
{
    int result;
    if (!Begin(h, 0, -1, OLIBC_ERR_EXEC, &result)) {
        return result;
    }
    if (nullptr == h->IsPowerOn || nullptr == h->FanCountGet) {
        OLIBC_ERR_SET(OLIBC_ERR_UNIT_OPERATION);
        return -1;
    }
    // Fan bits are only looked at while the box is on. Off (0) and a failed power query (-1) both
    // answer 0 here.
    if (0 >= h->IsPowerOn(h, nullptr)) {
        return 0;
    }
    int fans = h->FanCountGet(h);
    if (1 > fans) {
        return fans;
    }
    int value = 0;
    if (1 != RegisterRead(h, 18, &value)) {
        return -1;
    }
    // Bits beyond the fan count are dropped, since the same register holds power bits. With 2 fans
    // the mask is (1 << 2) - 1 = 3, so a reading of 0x2E gives 2: the second fan failed.
    return value & ((1 << (fans < 8 ? fans : 8)) - 1);
}

// Answers a speed code, not the raw register level. 1 stands for the last level and also for each
// case where the speed cannot be told: a failed query, the box off, or a fan reported as failed.
int ORBAEBox9705FanSpeedGet(ORBA_EBOX_HANDLE *h)
{
    int result;
    if (!Begin(h, 6, 1, 0, &result)) {
        return result;
    }
    if (nullptr == h->IsPowerOn || nullptr == h->WhichFanErr || 1 != h->IsPowerOn(h, nullptr) ||
        0 != h->WhichFanErr(h, nullptr)) {
        return 1;
    }
    int value = 0;
    if (1 != RegisterRead(h, 20, &value)) {
        return 1;
    }
    static constexpr int kSpeeds[] = {6, 5, 4, 1};
    // The two low bits index the table, so the index stays within its four entries; a reading of
    // 0x2 gives 4.
    return kSpeeds[value & 0x3];
}

// Answers how many supplies are present and puts their mask in *pMask. 255 means the error flag is
// set, -1 a failure.
int ORBAEBox9705RedundantPowerStatGet(ORBA_EBOX_HANDLE *h, int *pMask)
{
    // Cleared before the first return, so a caller that ignores the result still finds an empty
    // mask.
    if (nullptr != pMask) {
        *pMask = 0;
    }
    int result;
    if (!Begin(h, 255, -1, OLIBC_ERR_EXEC, &result)) {
        return result;
    }
    if (nullptr == pMask) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (nullptr == h->IsPowerOn) {
        OLIBC_ERR_SET(OLIBC_ERR_UNIT_OPERATION);
        return -1;
    }
    int on = h->IsPowerOn(h, nullptr);
    if (1 > on) {
        return on;
    }
    int value = 0;
    if (1 != RegisterRead(h, 18, &value)) {
        return -1;
    }
    *pMask = ((value >> 6) & 1) | ((value >> 7) & 1) << 1;
    // Bits 6 and 7 have moved down to bits 0 and 1, and the answer counts them: a reading of 0xE0
    // gives mask 3 and answer 2, while 0xA0 gives mask 2 and answer 1.
    return (*pMask & 1) + ((*pMask >> 1) & 1);
}

int ORBAEBox9705IsPowerBtnDisabled(ORBA_EBOX_HANDLE *h)
{
    int result;
    if (!Begin(h, 0, -1, OLIBC_ERR_EXEC, &result)) {
        return result;
    }
    int value = 0;
    return 1 == RegisterRead(h, 20, &value) ? (value >> 5) & 1 : -1;
}

int ORBAEBox9705SwitchModeGet(ORBA_EBOX_HANDLE *h)
{
    int result;
    // -2 marks a set error flag, apart from -1 for a failure and from the switch positions 0 and
    // 1.
    if (!Begin(h, -2, -1, OLIBC_ERR_EXEC, &result)) {
        return result;
    }
    int value = 0;
    return 1 == RegisterRead(h, 19, &value) ? value & 1 : -1;
}

int ORBAEBox9705PowerControl(ORBA_EBOX_HANDLE *h, int blOn)
{
    int result;
    if (!Begin(h, 1, 0, OLIBC_ERR_EXEC, &result)) {
        return result;
    }
    if (nullptr == h->IsPowerOn) {
        OLIBC_ERR_SET(OLIBC_ERR_UNIT_OPERATION);
        return 0;
    }
    int state = h->IsPowerOn(h, nullptr);
    // A box already in the wanted state answers 0 like a failure, and the button is not pressed.
    if (0 > state || state == (blOn ? 1 : 0)) {
        return 0;
    }
    int address = Address(h, 20);
    if (0 > address) {
        return 0;
    }
    if (nullptr == h->Wait || 1 != h->Wait(h)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return 0;
    }
    // Press the power button (bit 4 alone), hold it, release it with the whole register cleared.
    int pressed = ORBAEBoxGpioInfoSet(0, h, address | 0x10, 0);
    // How long the press lasts depends on the direction: 5 milliseconds to switch on, 7 seconds to
    // switch off. The lock is held throughout, so other users of the chip can wait that long.
    if (blOn) {
        OrbaSleepMilliseconds(5);
    } else {
        OrbaSleepSeconds(7);
    }
    // The release is written even when the press reported failure, so that the button is not left
    // held down.
    int released = ORBAEBoxGpioInfoSet(0, h, address, 0);
    if (nullptr == h->Signal || 1 != h->Signal(h)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
    }
    return 1 == pressed && 1 == released ? 1 : 0;
}

int ORBAEBox9705FanControl(ORBA_EBOX_HANDLE *h, int mode)
{
    int result;
    if (!Begin(h, 1, 0, OLIBC_ERR_EXEC, &result)) {
        return result;
    }
    // Register 20 holds the level in its low two bits.
    int level = EBoxFanModeLevel(mode);
    // An unknown mode is refused before the register is touched.
    if (0 > level) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    return RegisterChange(h, 20, 0x3, level);
}

int ORBAEBox9705LedRaidReadyControl(ORBA_EBOX_HANDLE *h, int mode)
{
    int result;
    if (!Begin(h, 1, 0, OLIBC_ERR_EXEC, &result)) {
        return result;
    }
    int bits;
    // The accepted modes 0, 1, 2 and 5 become the values 0 to 3 of bits 2-3. Modes 3 and 4 have no
    // pattern here and are refused.
    switch (mode) {
    case 0: bits = 0; break;
    case 1: bits = 0x4; break;
    case 2: bits = 0x8; break;
    case 5: bits = 0xC; break;
    default: OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER); return 0;
    }
    return RegisterChange(h, 20, 0xC, bits);
}

int ORBAEBox9705LedDiskStatusControl(ORBA_EBOX_HANDLE *h, int mode, int diskIndex)
{
    // The index is tested before the handle and the error flag, so a bad index answers 0 even
    // while a set flag would answer 1.
    if (0 > diskIndex || 4 < diskIndex) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    int result;
    if (!Begin(h, 1, 0, OLIBC_ERR_UNIT_OPERATION, &result)) {
        return result;
    }
    if (EBOX_LED_SET != mode && EBOX_LED_CLEAR != mode) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // One bit for each disk: index 3 changes 0x8 and leaves the other four LEDs as they are.
    int bit = 1 << diskIndex;
    return RegisterChange(h, 17, bit, EBOX_LED_SET == mode ? bit : 0);
}

int ORBAEBox9705LedDiskStatusAllControl(ORBA_EBOX_HANDLE *h, int mode)
{
    int result;
    if (!Begin(h, 1, 0, 0, &result)) {
        return result;
    }
    if (EBOX_LED_SET != mode && EBOX_LED_CLEAR != mode) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // 0x1F covers the five disk LEDs, which change together in a single write.
    return RegisterChange(h, 17, 0x1F, EBOX_LED_SET == mode ? 0x1F : 0);
}

int ORBAEBox9705PsuBuzzerMute(ORBA_EBOX_HANDLE *h)
{
    int result;
    if (!Begin(h, 1, 0, OLIBC_ERR_EXEC, &result)) {
        return result;
    }
    int address = Address(h, 17);
    if (0 > address) {
        return 0;
    }
    if (nullptr == h->Wait || 1 != h->Wait(h)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return 0;
    }
    int value = 0;
    int rc = 0;
    // The mute is a pulse on bit 5: low, high, low, with 10 microseconds after each of the first
    // two writes. A reading of 0x25 is written as 0x05, 0x25, 0x05. All three writes share one
    // lock, which three calls of RegisterChange would not give.
    if (1 == ORBAEBoxGpioInfoGet(17, h, &value, 0)) {
        value &= ~0x20;
        rc = RegisterWrite(h, address, 17, value);
        OrbaSleepMicroseconds(10);
        // With &= the later writes still run after a failed one, so the bit is brought low again;
        // rc stays 1 only if all of them answered 1.
        rc &= RegisterWrite(h, address, 17, value | 0x20);
        OrbaSleepMicroseconds(10);
        rc &= RegisterWrite(h, address, 17, value);
    }
    if (1 != rc) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
    }
    if (nullptr == h->Signal || 1 != h->Signal(h)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
    }
    return rc;
}

int ORBAEBox9705PowerBtnDisableSet(ORBA_EBOX_HANDLE *h, int blDisable)
{
    int result;
    if (!Begin(h, 1, 0, OLIBC_ERR_EXEC, &result)) {
        return result;
    }
    if (nullptr == h->IsPowerBtnDisabled) {
        OLIBC_ERR_SET(OLIBC_ERR_UNIT_OPERATION);
        return 0;
    }
    int state = h->IsPowerBtnDisabled(h);
    if (-1 == state) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return 0;
    }
    // Already in the wanted state counts as done, and the write is saved.
    if (state == (blDisable ? 1 : 0)) {
        return 1;
    }
    return RegisterChange(h, 20, 0x20, blDisable ? 0x20 : 0);
}

int ORBAEBox9705DeepSleepLedCtl(ORBA_EBOX_HANDLE *h, int blOn)
{
    int result;
    // While the error flag is set this answers 0, the same as on failure, unlike the controls
    // above that answer 1.
    if (!Begin(h, 0, 0, OLIBC_ERR_EXEC, &result)) {
        return result;
    }
    return RegisterChange(h, 17, 0x80, blOn ? 0x80 : 0);
}

int ORBAEBox9705LedDiskLight(ORBA_EBOX_HANDLE *h, int flag)
{
    int result;
    if (!Begin(h, 0, 0, OLIBC_ERR_EXEC, &result)) {
        return result;
    }
    // The bit works in reverse: flag 0 sets it, and any other flag clears it.
    return RegisterChange(h, 17, 0x40, 0 == flag ? 0x40 : 0);
}
