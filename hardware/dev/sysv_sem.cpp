/*
 * Sends System V semaphore calls through a table of functions that starts out with the real Linux
 * ones; a step looks the table up anew at each attempt, so a replaced table takes effect at once.
 */
#include "hardware/dev/sysv_sem.h"

#include "hardware/dev/sysv_sem_testing.h"

#include <cerrno>
#include <sys/ipc.h>
#include <sys/sem.h>

namespace {

int LinuxGet(key_t key, int nSems, int flags)
{
    return semget(key, nSems, flags);
}

int LinuxSetValue(int semId, int value)
{
    return semctl(semId, 0, SETVAL, value);
}

int LinuxRemove(int semId)
{
    return semctl(semId, 0, IPC_RMID);
}

int LinuxOp(int semId, struct sembuf *pOps, size_t nOps)
{
    return semop(semId, pOps, nOps);
}

}  // namespace

const ORBA_SYSV_SEM_OPS gOrbaSysvSemLinuxOps = {LinuxGet, LinuxSetValue, LinuxRemove, LinuxOp};
constinit const ORBA_SYSV_SEM_OPS *gpOrbaSysvSemOps = &gOrbaSysvSemLinuxOps;

const ORBA_SYSV_SEM_OPS *ORBASysvSemOps()
{
    return gpOrbaSysvSemOps;
}

int ORBASysvSemStep(int semId, short delta)
{
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = delta;
    // The kernel takes the step back when the process ends, so a holder that dies does not keep
    // the semaphore.
    op.sem_flg = SEM_UNDO;
    int rc;
    // A signal handler of the caller must not turn a wait for a lock into a failure.
    do {
        rc = ORBASysvSemOps()->pfnOp(semId, &op, 1);
    } while (-1 == rc && EINTR == errno);
    return rc;
}
