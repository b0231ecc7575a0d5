#include "tests/fakes/fake_sysv_sem.h"

#include "dev/sysv_sem_testing.h"

#include <cerrno>
#include <sys/ipc.h>
#include <sys/sem.h>

namespace {

FakeSysvSemSet gSet;

int FakeGet(key_t key, int, int flags)
{
    gSet.lastKey = key;
    if (gSet.blExists && (flags & IPC_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    if (!gSet.blExists && !(flags & IPC_CREAT)) {
        errno = ENOENT;
        return -1;
    }
    if (!gSet.blExists) {
        gSet.blExists = true;
        gSet.value = 0;  // a new set starts at 0, as the kernel's does
        gSet.creatorUid = gSet.ownerUid = 0;
        gSet.mode = flags & 0777;
        ++gSet.nCreated;
    }
    return FakeSysvSem::kId;
}

int FakeStat(int, struct semid_ds *pInfo)
{
    if (!gSet.blExists) {
        errno = EIDRM;
        return -1;
    }
    *pInfo = semid_ds{};
    pInfo->sem_perm.cuid = gSet.creatorUid;
    pInfo->sem_perm.uid = gSet.ownerUid;
    pInfo->sem_perm.mode = static_cast<decltype(pInfo->sem_perm.mode)>(gSet.mode);
    pInfo->sem_nsems = 1;
    return 0;
}

int FakeSetPerm(int, struct semid_ds *pInfo)
{
    ++gSet.nSetPerms;
    if (0 < gSet.nSetPermFailures) {
        --gSet.nSetPermFailures;
        errno = EPERM;
        return -1;
    }
    gSet.ownerUid = pInfo->sem_perm.uid;
    gSet.mode = pInfo->sem_perm.mode & 0777;
    return 0;
}

int FakeSetValue(int, int value)
{
    if (0 < gSet.nSetValueFailures) {
        --gSet.nSetValueFailures;
        errno = EPERM;
        return -1;
    }
    gSet.value = value;
    return 0;
}

int FakeRemove(int)
{
    if (0 < gSet.nRemovedFirst) {
        --gSet.nRemovedFirst;
        gSet.blExists = false;
        errno = EINVAL;
        return -1;
    }
    if (0 < gSet.nRemoveFailures) {
        --gSet.nRemoveFailures;
        errno = EPERM;
        return -1;
    }
    ++gSet.nRemoved;
    if (0 < gSet.nRemakes) {
        // Its maker at the key again before the caller: their set, at 0, as they keep making it.
        --gSet.nRemakes;
        gSet.value = 0;
        gSet.mode = 0666;
        return 0;
    }
    gSet.blExists = false;
    return 0;
}

int FakeOp(int, struct sembuf *pOps, size_t)
{
    ++gSet.nOps;
    if (!gSet.blExists) {
        errno = EIDRM;
        return -1;
    }
    if (0 > gSet.value + pOps->sem_op) {
        errno = EAGAIN;  // the real call would wait here for good
        return -1;
    }
    gSet.value += pOps->sem_op;
    return 0;
}

const ORBA_SYSV_SEM_OPS kFakeOps = {FakeGet, FakeStat, FakeSetPerm, FakeSetValue, FakeRemove, FakeOp};

}  // namespace

FakeSysvSem::FakeSysvSem() : previous_(ORBASysvSemOpsInstall(&kFakeOps))
{
    gSet = FakeSysvSemSet{};
}

FakeSysvSem::~FakeSysvSem()
{
    ORBASysvSemOpsInstall(previous_);
}

FakeSysvSemSet &FakeSysvSem::Set()
{
    return gSet;
}
