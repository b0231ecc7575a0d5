#include "dev/sysv_sem.h"

#include "dev/sysv_sem_testing.h"

#include <cerrno>
#include <sys/ipc.h>
#include <sys/sem.h>

namespace {

// The keys are fixed and any local user can make a set at one first: a set joined (not made here)
// counts only when root made it and owns it, else it is refused with EACCES. Left at 0, a planted
// set would hold every wait of the lock for good.
int LinuxGet(key_t key, int nSems, int flags)
{
    int id = semget(key, nSems, flags);
    if (0 > id || 0 != (flags & IPC_CREAT)) {
        return id;
    }
    struct semid_ds info {};
    if (0 > semctl(id, 0, IPC_STAT, &info)) {
        return -1;
    }
    if (0 != info.sem_perm.cuid || 0 != info.sem_perm.uid) {
        errno = EACCES;
        return -1;
    }
    return id;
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
    op.sem_flg = SEM_UNDO;
    int rc;
    // A signal handler of the caller must not turn a wait for a lock into a failure.
    do {
        rc = ORBASysvSemOps()->pfnOp(semId, &op, 1);
    } while (-1 == rc && EINTR == errno);
    return rc;
}
