#include "dev/sysv_sem.h"

#include "dev/sysv_sem_testing.h"

#include "core/signals_held.h"
#include "core/sleep.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// How long root keeps taking a key back from a user who makes the set again after each removal. A
// round is a few calls: root wins one within milliseconds unless the user outruns it every time.
constexpr uint64_t kTakeBackMicroseconds = 5 * 1000000;

// The pause before a create that found the system's table of sets full is tried again: a user who
// filled it may give a set back at any moment, and another run may make the lock's set meanwhile.
constexpr uint64_t kTableFullPauseMicroseconds = 1000;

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

// Only the effective uid changes, for the one call: the real and saved uids stay as they are, so root's
// comes back at once. Leaving uid 0 drops the effective capabilities (CAP_SYS_ADMIN with them), so the
// kernel lets the removal through only for a set that user made or owns. Signals wait meanwhile, so
// that no handler of the run (ending its tools, say) runs as the user; the change of identity makes it
// undumpable, and its earlier state is put back.
int LinuxRemoveAs(int semId, uid_t uid)
{
    const uid_t euid = geteuid();
    if (0 == uid) {
        errno = EPERM;
        return -1;
    }
    if (euid == uid) {
        return semctl(semId, 0, IPC_RMID);
    }
    OrbaSignalsHeld held;
    const int dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    if (0 != setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1))) {
        errno = EACCES;
        return -1;
    }
    int rc = semctl(semId, 0, IPC_RMID);
    int err = errno;
    if (0 != setresuid(static_cast<uid_t>(-1), euid, static_cast<uid_t>(-1))) {
        abort();  // the run never goes on as another user
    }
    if (0 <= dumpable) {
        prctl(PR_SET_DUMPABLE, dumpable, 0, 0, 0);
    }
    errno = err;
    return rc;
}

int LinuxOp(int semId, struct sembuf *pOps, size_t nOps)
{
    return semop(semId, pOps, nOps);
}

}  // namespace

const ORBA_SYSV_SEM_OPS gOrbaSysvSemLinuxOps = {LinuxGet,    LinuxStat,     LinuxSetPerm, LinuxSetValue,
                                                   LinuxRemove, LinuxRemoveAs, LinuxOp};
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

// One take-back of a key, however many rounds it takes: its one log line is written when it ends,
// on every road out of the join, never between a removal and the create that follows it.
class TakeBack {
public:
    enum class End { Root, Refused, Lost, TableFull };

    explicit TakeBack(key_t key) : key_(key) {}
    TakeBack(const TakeBack &) = delete;
    TakeBack &operator=(const TakeBack &) = delete;
    ~TakeBack()
    {
        if (!blFound_ || ((End::Root == end_ || End::TableFull == end_) && 0 == nRemoved_)) {
            return;
        }
        const int err = errno;
        const unsigned key = static_cast<unsigned>(key_);
        const unsigned creator = static_cast<unsigned>(creator_);
        const unsigned owner = static_cast<unsigned>(owner_);
        if (End::Refused == end_ || (End::Lost == end_ && 0 == nRemoved_)) {
            syslog(LOG_ERR, "semaphore set of key 0x%x was not root's (made by uid %u, owned by uid %u) and cannot "
                            "be removed, not used\n", key, creator, owner);
        } else if (End::Lost == end_) {
            syslog(LOG_ERR, "semaphore set of key 0x%x was not root's (made by uid %u, owned by uid %u), removed %d "
                            "times and made again each time in %d s, not used\n", key, creator, owner, nRemoved_,
                   static_cast<int>(kTakeBackMicroseconds / 1000000));
        } else if (1 == nRemoved_) {
            syslog(LOG_ERR, "semaphore set of key 0x%x was not root's (made by uid %u, owned by uid %u), removed\n",
                   key, creator, owner);
        } else {
            syslog(LOG_ERR, "semaphore set of key 0x%x was not root's (made by uid %u, owned by uid %u), removed %d "
                            "times\n", key, creator, owner, nRemoved_);
        }
        errno = err;
    }

    // Another user's set at the key; the first one found is the one the line names.
    void Found(const struct semid_ds &info)
    {
        if (!blFound_) {
            blFound_ = true;
            creator_ = info.sem_perm.cuid;
            owner_ = info.sem_perm.uid;
        }
    }
    void Removed() { ++nRemoved_; }
    void Ended(End end) { end_ = end; }

private:
    key_t key_;
    bool blFound_ = false;
    uid_t creator_ = 0;
    uid_t owner_ = 0;
    int nRemoved_ = 0;
    End end_ = End::Root;
};

}  // namespace

int ORBASysvSemJoin(key_t key, int nSems, ORBASysvSemForeign foreign)
{
    const ORBA_SYSV_SEM_OPS *ops = ORBASysvSemOps();
    const uint64_t start = OrbaMonotonicMicroseconds();
    TakeBack takeBack{key};
    bool blTableFull = false;  // the last create met a full table
    for (bool first = true;; first = false) {
        if (!first && kTakeBackMicroseconds <= OrbaMonotonicMicroseconds() - start) {
            if (blTableFull) {
                takeBack.Ended(TakeBack::End::TableFull);
                syslog(LOG_ERR, "semaphore set of key 0x%x cannot be made: the system's table of semaphore sets is "
                                "full\n", static_cast<unsigned>(key));
                errno = ENOSPC;
                return -1;
            }
            takeBack.Ended(TakeBack::End::Lost);
            errno = EACCES;
            return -1;
        }
        if (blTableFull) {
            OrbaSleepMicroseconds(kTableFullPauseMicroseconds);
        }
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
                // Root's: perhaps made by a second run of ours between our removal and our create.
                return RootsSetClosed(ops, id, &info);
            }
            if (ORBASysvSemForeign::Refuse == foreign) {
                errno = EACCES;
                return -1;
            }
            // Another user's set at the key: left at 0 it would hold every wait for the lock for good, at
            // 2 it would let two holders in, and refused it would fail every lock until the next boot. No
            // process of the system uses it, so root takes the key back and makes the lock afresh. The
            // removal is made as that user: by the time it is made the id may name the set a second run
            // of ours made in its own take-back, and that set stays.
            takeBack.Found(info);
            uid_t user = 0 != info.sem_perm.uid ? info.sem_perm.uid : info.sem_perm.cuid;
            if (0 > ops->pfnRemoveAs(id, user)) {
                if (Gone(errno) || EPERM == errno) {
                    continue;  // removed, or no longer that user's: looked at anew
                }
                takeBack.Ended(TakeBack::End::Refused);
                errno = EACCES;
                return -1;
            }
            takeBack.Removed();
        }
        // The very next call after a removal: the user's loop may make the set again at any moment.
        // Signals wait until the new set is free: a run ended before its value is set would leave it
        // held with nobody to free it, and every later wait for the lock would last until the next boot.
        OrbaSignalsHeld held;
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
        // Made again in between, by the system's own program or by the user once more, or the table
        // full (a user may fill it; sets are given back at any moment): looked at anew.
        blTableFull = ENOSPC == errno;
        if (EEXIST != errno && !blTableFull) {
            return -1;
        }
    }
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
