#include "hardware/boot/boot_lock.h"

#include "core/all_io.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/signals_held.h"
#include "dev/sysv_sem.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <syslog.h>
#include <unistd.h>

static constexpr const char ORBA_UNIT[] = "boot/boot_lock";

namespace {

// The pid that took the semaphore in this address space. A forked child inherits the variable but not
// the semaphore adjustment (SEM_UNDO entries are not inherited), so the pid, not a flag, tells whether
// the running process is the holder.
pid_t gHolderPid = 0;

bool HeldByThisProcess() { return 0 != gHolderPid && getpid() == gHolderPid; }

int SemOp(int semId, short delta)
{
    return ORBASysvSemStep(semId, delta);
}

enum class FlagResult { Written, OpenFailed, WriteFailed };

FlagResult InstallFlagWrite(char value)
{
    UniqueFd fd{open(ORBA_BOOT_INSTALL_FLAG, O_RDWR | O_CLOEXEC)};
    if (!fd) {
        return FlagResult::OpenFailed;
    }
    return OrbaWriteAll(fd.get(), &value, 1) ? FlagResult::Written : FlagResult::WriteFailed;
}

// Counts an installer up ('1') or down ('0') in the kernel's install flag; false, logged, when the
// flag cannot be opened or takes no byte.
bool InstallFlagCount(char value)
{
    switch (InstallFlagWrite(value)) {
    case FlagResult::Written:
        return true;
    case FlagResult::OpenFailed:
        syslog(LOG_ERR, "%s(%d): failed to open %s", ORBA_UNIT, __LINE__, ORBA_BOOT_INSTALL_FLAG);
        return false;
    case FlagResult::WriteFailed:
        break;
    }
    syslog(LOG_ERR, "%s(%d): failed to %s refcnt on %s", ORBA_UNIT, __LINE__, '1' == value ? "inc" : "dec",
           ORBA_BOOT_INSTALL_FLAG);
    return false;
}

}  // namespace

int ORBABootPartitionsExist() { return 1; }

int ORBABootLockHeld() { return HeldByThisProcess() ? 1 : 0; }

int ORBABootSemGet(int *pSemId)
{
    if (nullptr == pSemId) {
        return 0;
    }
    int semId = -1;
    {
        OrbaSignalsHeld held;  // until the new set is free
        semId = ORBASysvSemOps()->pfnGet(ORBA_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | ORBA_SYSV_SEM_MODE);
        if (0 <= semId) {
            if (0 > ORBASysvSemOps()->pfnSetValue(semId, 1)) {
                // A new set starts at 0, which means held: left in place it would make every later wait
                // for the lock endless. Removed, the next caller makes it afresh.
                int err = errno;
                if (0 > ORBASysvSemOps()->pfnRemove(semId)) {
                    syslog(LOG_ERR, "semctl IPC_RMID fail semid %d errno %d\n", semId, errno);
                }
                syslog(LOG_ERR, "semctl SETVAL fail semid %d errno %d\n", semId, err);
                return 0;
            }
            *pSemId = semId;
            return 1;
        }
    }
    if (ENOSPC == errno) {
        // The system's table of sets is full: any user may fill it. The join looks again for the
        // take-back's time, as at a set made in between; a table that stays full fails the lock.
        semId = ORBASysvSemJoin(ORBA_BOOT_SEM_KEY, 1, ORBASysvSemForeign::TakeBack);
        if (0 > semId) {
            return 0;
        }
        *pSemId = semId;
        return 1;
    }
    if (EEXIST != errno) {
        return 0;
    }
    // Joined as it is: another process may hold the lock right now. Only root uses the lock, so a set
    // another user made at the key is taken back.
    *pSemId = ORBASysvSemJoin(ORBA_BOOT_SEM_KEY, 1, ORBASysvSemForeign::TakeBack);
    return 1;
}

int ORBABootSemSignal()
{
    if (!HeldByThisProcess()) {
        syslog(LOG_ERR, "boot device lock is not held by this process, nothing to release\n");
        return 0;
    }
    int semId = -1;
    if (!ORBABootSemGet(&semId)) {
        syslog(LOG_ERR, "ORBABootSemGet fail\n");
        return 0;
    }
    if (0 > SemOp(semId, 1)) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return 0;
    }
    gHolderPid = 0;
    return 1;
}

int ORBABootLock()
{
    if (HeldByThisProcess()) {
        // A second wait by the holder would never end.
        syslog(LOG_ERR, "boot device lock is already held by this process\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    int semId = -1;
    if (!ORBABootSemGet(&semId)) {
        syslog(LOG_ERR, "ORBABootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (0 > SemOp(semId, -1)) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    gHolderPid = getpid();
    if (1 == ORBABootPartitionsExist() && !InstallFlagCount('1')) {
        ORBABootSemSignal();
        return 0;
    }
    return 1;
}

int ORBABootUnlock()
{
    if (!HeldByThisProcess()) {
        // Counting down or signalling here would undo another process's lock.
        syslog(LOG_ERR, "boot device lock is not held by this process, nothing to release\n");
        return 0;
    }
    int result = 1;
    if (1 == ORBABootPartitionsExist() && !InstallFlagCount('0')) {
        result = 0;
    }
    if (!ORBABootSemSignal()) {
        syslog(LOG_ERR, "Signal fail");
    }
    return result;
}
