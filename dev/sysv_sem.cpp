#include "dev/sysv_sem.h"

#include "dev/sysv_sem_testing.h"

#include <cerrno>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <syslog.h>

namespace {

// Sets of another user's taken back from a key before the user, who may make one again at once, is
// taken to win: the lock then fails as it would on a set it may not use.
constexpr int kTakeBackRounds = 8;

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

namespace {

// A set removed since its id was taken.
bool Gone(int err) { return EIDRM == err || EINVAL == err; }

// Root's set, made root's alone before it is used when others may change it: the set's id, or -1.
int RootsSetClosed(const ORBA_SYSV_SEM_OPS *ops, int id, struct semid_ds *pInfo)
{
    if (0 != (pInfo->sem_perm.mode & 0777 & ~ORBA_SYSV_SEM_MODE)) {
        pInfo->sem_perm.mode = static_cast<decltype(pInfo->sem_perm.mode)>(ORBA_SYSV_SEM_MODE);
        if (0 > ops->pfnSetPerm(id, pInfo)) {
            return -1;
        }
    }
    return id;
}

}  // namespace

int ORBASysvSemJoin(key_t key, int nSems)
{
    const ORBA_SYSV_SEM_OPS *ops = ORBASysvSemOps();
    for (int nRound = 0; nRound < kTakeBackRounds; ++nRound) {
        int id = ops->pfnGet(key, nSems, 0);
        if (0 > id && ENOENT != errno) {
            return -1;
        }
        if (0 <= id) {
            struct semid_ds info {};
            if (0 > ops->pfnStat(id, &info)) {
                if (Gone(errno)) {
                    continue;
                }
                return -1;
            }
            if (0 == info.sem_perm.cuid && 0 == info.sem_perm.uid) {
                return RootsSetClosed(ops, id, &info);
            }
            // Another user's set at the key: left at 0 it would hold every wait for the lock for good, at
            // 2 it would let two holders in, and refused it would fail every lock until the next boot. No
            // process of the system uses it, so root takes the key back and makes the lock afresh.
            if (0 > ops->pfnRemove(id)) {
                if (Gone(errno)) {
                    continue;  // removed by a second run of ours at the same moment
                }
                errno = EACCES;
                return -1;
            }
            syslog(LOG_ERR, "semaphore set of key 0x%x was not root's (made by uid %u, owned by uid %u), removed\n",
                   static_cast<unsigned>(key), static_cast<unsigned>(info.sem_perm.cuid),
                   static_cast<unsigned>(info.sem_perm.uid));
        }
        int made = ops->pfnGet(key, nSems, IPC_CREAT | IPC_EXCL | ORBA_SYSV_SEM_MODE);
        if (0 <= made) {
            // A new set starts at 0, which reads as held.
            if (0 > ops->pfnSetValue(made, 1)) {
                int err = errno;
                ops->pfnRemove(made);
                errno = err;
                return -1;
            }
            return made;
        }
        if (EEXIST != errno) {
            return -1;
        }
        // Made again in between, by the system's own program or by the user once more: looked at anew.
    }
    errno = EACCES;
    return -1;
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
