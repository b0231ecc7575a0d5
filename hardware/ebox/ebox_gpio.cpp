// GPIO access of both chip families and the per-host lock.
//
// 3xxx: six inputs 1..6, selected by the command n << 7, and one output word written as the command
// itself. 9705: registers 16..30 in bits 10-13 of the command word, data in bits 0-7, a write strobe
// in bit 8 and a read strobe in bit 9, both active when 0.
#include "hardware/ebox/ebox.h"

#include "core/error.h"
#include "core/signals_held.h"
#include "dev/sysv_sem.h"
#include "hardware/ebox/pm_gpio_dev.h"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <syslog.h>

namespace {

constexpr const char ORBA_UNIT[] = "ebox/ebox_gpio";

int SwapBits(int value, int a, int b)
{
    int bitA = (value >> a) & 1;
    int bitB = (value >> b) & 1;
    if (bitA == bitB) {
        return value;
    }
    return value ^ (1 << a | 1 << b);
}

int ReadGpioFile(ORBA_EBOX_HANDLE *pHandle, int *pValue)
{
    unsigned int value = 0;
    if (1 != ORBAPmGpioOps()->pfnRead(pHandle->szPmGpioPath, &value)) {
        return 0;
    }
    *pValue = static_cast<int>(value);
    return 1;
}

}  // namespace

int ORBAEBoxPmGpioWrite(ORBA_EBOX_HANDLE *pHandle, int word)
{
    if (nullptr == pHandle) {
        return 0;
    }
    return 1 == ORBAPmGpioOps()->pfnWrite(pHandle->szPmGpioPath, static_cast<unsigned int>(word)) ? 1 : 0;
}

int ORBAEBox3xxxGpioAddrGet(ORBA_EBOX_HANDLE *, int input)
{
    return input << 7;
}

int ORBAEBox9705GpioAddrGet(ORBA_EBOX_HANDLE *, int reg)
{
    return 16 <= reg && 30 >= reg ? (reg - 16) << 10 : 255;
}

int ORBAEBox3xxxReadGpio(ORBA_EBOX_HANDLE *pHandle, int input, int *pValue)
{
    if (nullptr == pHandle || nullptr == pValue || 0 == input) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    int command = nullptr != pHandle->GpioAddrGet ? pHandle->GpioAddrGet(pHandle, input)
                                                  : ORBAEBox3xxxGpioAddrGet(pHandle, input);
    if (1 != ORBAEBoxPmGpioWrite(pHandle, command) || 1 != ReadGpioFile(pHandle, pValue)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return 0;
    }
    return 1;
}

int ORBAEBox3xxxWriteGpio(ORBA_EBOX_HANDLE *pHandle, int value)
{
    if (nullptr == pHandle) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (nullptr != pHandle->GpioValueConvert) {
        value = pHandle->GpioValueConvert(pHandle, value);
    }
    value |= nullptr != pHandle->GpioAddrGet ? pHandle->GpioAddrGet(pHandle, 0) : ORBAEBox3xxxGpioAddrGet(pHandle, 0);
    if (1 != ORBAEBoxPmGpioWrite(pHandle, value)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return 0;
    }
    return 1;
}

int ORBAEBox9705ReadGpio(ORBA_EBOX_HANDLE *pHandle, int reg, int *pValue)
{
    if (nullptr == pHandle || nullptr == pValue) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    int address = nullptr != pHandle->GpioAddrGet ? pHandle->GpioAddrGet(pHandle, reg)
                                                  : ORBAEBox9705GpioAddrGet(pHandle, reg);
    if (255 == address) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return 0;
    }
    const char *model = ORBAEBox9705UniqueGet(pHandle);
    int value = 0;
    if (1 != ORBAEBoxPmGpioWrite(pHandle, address | 0x300) ||
        1 != ORBAEBoxPmGpioWrite(pHandle, (address & ~0x200) | 0x100) || 1 != ReadGpioFile(pHandle, &value)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return 0;
    }
    // These units wire the two fan-speed bits of register 20 the other way round.
    if (20 == reg && (0 == strcmp(model, "Orbalith-QK4867") || 0 == strcmp(model, "Orbalith-QK4867qz") ||
                      0 == strcmp(model, "Orbalith-QK794"))) {
        value = SwapBits(value, 0, 1);
    }
    if (1 != ORBAEBoxPmGpioWrite(pHandle, address | 0x300)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return 0;
    }
    *pValue = value;
    return 1;
}

int ORBAEBox9705WriteGpio(ORBA_EBOX_HANDLE *pHandle, int value)
{
    if (nullptr == pHandle) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // This unit wires the two RAID-ready LED bits of register 20 the other way round.
    if (0 != (value & 0x1000) && 0 == strcmp(ORBAEBox9705UniqueGet(pHandle), "Orbalith-QK794")) {
        value = SwapBits(value, 2, 3);
    }
    int word = value | 0x300;
    if (1 != ORBAEBoxPmGpioWrite(pHandle, word) || 1 != ORBAEBoxPmGpioWrite(pHandle, word & ~0x100) ||
        1 != ORBAEBoxPmGpioWrite(pHandle, word)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return 0;
    }
    return 1;
}

int ORBAEBoxGpioInfoGet(int number, ORBA_EBOX_HANDLE *pHandle, int *pValue, int blLock)
{
    if (0 == number || nullptr == pHandle || nullptr == pValue) {
        return 0;
    }
    if (!blLock) {
        return nullptr == pHandle->ReadGpio ? 1 : pHandle->ReadGpio(pHandle, number, pValue);
    }
    if (nullptr == pHandle->Wait || 1 != pHandle->Wait(pHandle)) {
        ORBA_LOG(LOG_ERR, "Wait fail");
        return 0;
    }
    int rc = nullptr == pHandle->ReadGpio ? 1 : pHandle->ReadGpio(pHandle, number, pValue);
    if (nullptr == pHandle->Signal || 1 != pHandle->Signal(pHandle)) {
        ORBA_LOG(LOG_ERR, "Signal fail");
    }
    return rc;
}

int ORBAEBoxGpioInfoSet(int, ORBA_EBOX_HANDLE *pHandle, int value, int blLock)
{
    if (nullptr == pHandle) {
        return 0;
    }
    if (blLock && (nullptr == pHandle->Wait || 1 != pHandle->Wait(pHandle))) {
        ORBA_LOG(LOG_ERR, "Wait fail");
        return 0;
    }
    int rc = nullptr != pHandle->WriteGpio && 1 == pHandle->WriteGpio(pHandle, value) ? 1 : 0;
    if (0 == rc) {
        ORBA_LOG(LOG_ERR, "Write GPIO fail");
    }
    if (blLock && (nullptr == pHandle->Signal || 1 != pHandle->Signal(pHandle))) {
        ORBA_LOG(LOG_ERR, "Signal fail");
    }
    return rc;
}

int ORBAEBox3xxxAllInputInfoGet(ORBA_EBOX_HANDLE *pHandle, int *pWord)
{
    if (nullptr == pHandle || nullptr == pWord) {
        return 0;
    }
    *pWord = 0;
    char unique[32];
    char emid[32];
    if (1 != ORBAEBoxKeyValueGet("Unique", pHandle->szPmInfoPath, unique, sizeof unique) ||
        1 != ORBAEBoxKeyValueGet("EMID", pHandle->szPmInfoPath, emid, sizeof emid)) {
        return 0;
    }
    size_t len = strlen(unique);
    bool multiChip = 0 == strncmp("QK4836qz", unique, len) || 0 == strncmp("QK4836", unique, len) ||
                     0 == strncmp("NK4836", unique, len);
    int input = multiChip && 0 != strcmp(emid, "0") ? 6 : 3;
    int base = 0;
    if (1 != ORBAEBoxGpioInfoGet(input, pHandle, &base, 0)) {
        return 0;
    }
    if (nullptr == pHandle->IsPowerOn) {
        ORBA_LOG(LOG_ERR, "IsPowerOn is not implemented");
        return 0;
    }
    if (1 != pHandle->IsPowerOn(pHandle, &base)) {
        return 0;
    }
    int in4 = 0;
    int in5 = 0;
    if (1 != ORBAEBoxGpioInfoGet(4, pHandle, &in4, 0) || 1 != ORBAEBoxGpioInfoGet(5, pHandle, &in5, 0)) {
        return 0;
    }
    int word = base >> 2;
    word |= ((in4 >> 3) & 1) << 5 | ((in4 >> 4) & 1) << 10;
    word |= ((in5 >> 2) & 3) << 11 | ((in5 >> 4) & 1) << 15;
    *pWord = word;
    return 1;
}

int ORBAEBox3xxxSemGet(ORBA_EBOX_HANDLE *pHandle, int *pSemId)
{
    if (nullptr == pHandle || nullptr == pSemId) {
        return 0;
    }
    const ORBA_SYSV_SEM_OPS *sem = ORBASysvSemOps();
    key_t key = static_cast<key_t>(ORBA_EBOX_SEM_KEY + pHandle->hostNo);
    int id = -1;
    {
        OrbaSignalsHeld held;  // until the new set is free
        id = sem->pfnGet(key, 1, IPC_CREAT | IPC_EXCL | ORBA_SYSV_SEM_MODE);
        if (0 <= id && 0 > sem->pfnSetValue(id, 1)) {
            // A new set starts at 0, which reads as held: left in place it would block every later
            // wait for good. Removed, the next caller makes it afresh.
            sem->pfnRemove(id);
            return 0;
        }
    }
    if (0 > id) {
        // A full table of sets (any user may fill it, and sets are given back at any moment) is waited
        // out within the join's bound, which names the cause when it stays full, as for the boot lock.
        if (EEXIST != errno && ENOSPC != errno) {
            return 0;
        }
        // Other processes of the system drive the same unit under this lock: a set another user made
        // may be held right now, and is left to its holders.
        id = ORBASysvSemJoin(key, 1, ORBASysvSemForeign::Refuse);
        if (0 > id) {
            return 0;
        }
    }
    *pSemId = id;
    return 1;
}

namespace {

int SemStep(ORBA_EBOX_HANDLE *pHandle, short op)
{
    if (nullptr == pHandle) {
        return 0;
    }
    if (0 > pHandle->semId && 1 != ORBAEBox3xxxSemGet(pHandle, &pHandle->semId)) {
        ORBA_LOG(LOG_ERR, "ORBAEBox3xxxSemGet fail\n");
        return 0;
    }
    if (0 > ORBASysvSemStep(pHandle->semId, op)) {
        ORBA_LOG(LOG_ERR, "semop fail semid %d errno %d\n", pHandle->semId, errno);
        return 0;
    }
    return 1;
}

}  // namespace

int ORBAEBox3xxxWait(ORBA_EBOX_HANDLE *pHandle)
{
    return SemStep(pHandle, -1);
}

int ORBAEBox3xxxSignal(ORBA_EBOX_HANDLE *pHandle)
{
    return SemStep(pHandle, 1);
}
