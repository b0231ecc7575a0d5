#include "dev/sysv_sem.h"

#include "dev/sysv_sem_testing.h"

#include <cerrno>
#include <sys/ipc.h>
#include <sys/sem.h>

namespace {

int LinuxGet(key_t key, int nSems, int flags)
{
    return semget(key, nSems, flags);
}

int LinuxStat(int semId, struct semid_ds *pInfo)
{
    return semctl(semId, 0, IPC_STAT, pInfo);
}

int LinuxSetPerm(int semId, struct semid_ds *pInfo)
{
    return semctl(semId, 0, IPC_SET, pInfo);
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

const ORBA_SYSV_SEM_OPS gOrbaSysvSemLinuxOps = {LinuxGet,      LinuxStat,   LinuxSetPerm,
                                                   LinuxSetValue, LinuxRemove, LinuxOp};
constinit const ORBA_SYSV_SEM_OPS *gpOrbaSysvSemOps = &gOrbaSysvSemLinuxOps;

const ORBA_SYSV_SEM_OPS *ORBASysvSemOps()
{
    return gpOrbaSysvSemOps;
}

int ORBASysvSemJoin(key_t key, int nSems)
{
    const ORBA_SYSV_SEM_OPS *ops = ORBASysvSemOps();
    int id = ops->pfnGet(key, nSems, 0);
    if (0 > id) {
        return -1;
    }
    struct semid_ds info {};
    if (0 > ops->pfnStat(id, &info)) {
        return -1;
    }
    // Left at 0 by its maker, a planted set would hold every wait of the lock for good.
    if (0 != info.sem_perm.cuid || 0 != info.sem_perm.uid) {
        errno = EACCES;
        return -1;
    }
    if (0 != (info.sem_perm.mode & 0777 & ~ORBA_SYSV_SEM_MODE)) {
        info.sem_perm.mode = static_cast<decltype(info.sem_perm.mode)>(ORBA_SYSV_SEM_MODE);
        if (0 > ops->pfnSetPerm(id, &info)) {
            return -1;
        }
    }
    return id;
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
