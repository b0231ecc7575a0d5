#include "tests/fakes/fake_sysv_sem.h"

#include "dev/sysv_sem_testing.h"

#include <cerrno>
#include <sys/ipc.h>
#include <sys/sem.h>

namespace {

FakeSysvSemSet gSet;

size_t LogSize() { return nullptr != gSet.pfnLogSize ? gSet.pfnLogSize() : 0; }

// Every call first settles the key a removal left free: the maker's loop takes it unless the call is
// the remover's own create and nothing was logged in between.
void Settle(bool blCreate)
{
    if (!gSet.blKeyFreed) {
        return;
    }
    gSet.blKeyFreed = false;
    if (!gSet.blRemakesInGaps || (blCreate && LogSize() == gSet.cbLogAtRemoval)) {
        return;
    }
    gSet.blExists = true;
    gSet.value = 0;
    gSet.mode = 0666;
    gSet.creatorUid = gSet.freedCreator;
    gSet.ownerUid = gSet.freedOwner;
    ++gSet.nGapRemakes;
}

// The removal itself, once it is allowed: the key is free, or made again at once by its maker.
void Removal()
{
    ++gSet.nRemoved;
    if (0 < gSet.nRemakes) {
        // Its maker at the key again before the caller: their set, at 0, as they keep making it.
        --gSet.nRemakes;
        gSet.value = 0;
        gSet.mode = 0666;
        return;
    }
    gSet.blExists = false;
    if (0 != gSet.creatorUid || 0 != gSet.ownerUid) {
        gSet.blKeyFreed = true;
        gSet.cbLogAtRemoval = LogSize();
        gSet.freedCreator = gSet.creatorUid;
        gSet.freedOwner = gSet.ownerUid;
    }
}

// A second run of ours took the key back in the moment before the call: the id names its set now.
bool ReplacedFirst()
{
    if (0 >= gSet.nReplacedFirst) {
        return false;
    }
    --gSet.nReplacedFirst;
    gSet.blExists = true;
    gSet.creatorUid = gSet.ownerUid = 0;
    gSet.mode = 0600;
    gSet.value = 1;
    ++gSet.nCreated;
    return true;
}

int FakeGet(key_t key, int, int flags)
{
    Settle(0 != (flags & IPC_CREAT));
    gSet.lastKey = key;
    if (gSet.blExists && (flags & IPC_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    if (!gSet.blExists && !(flags & IPC_CREAT)) {
        errno = ENOENT;
        return -1;
    }
    if (!gSet.blExists && 0 < gSet.nTableFull) {
        --gSet.nTableFull;
        errno = ENOSPC;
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
    Settle(false);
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
    Settle(false);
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
    Settle(false);
    if (0 < gSet.nSetValueFailures) {
        --gSet.nSetValueFailures;
        errno = EPERM;
        return -1;
    }
    gSet.value = value;
    return 0;
}

// A set removed by another process in the moment before the call.
bool RemovedFirst()
{
    if (0 >= gSet.nRemovedFirst) {
        return false;
    }
    --gSet.nRemovedFirst;
    gSet.blExists = false;
    return true;
}

int FakeRemove(int)
{
    Settle(false);
    ++gSet.nPlainRemoves;
    ReplacedFirst();
    if (RemovedFirst() || !gSet.blExists) {
        errno = EINVAL;
        return -1;
    }
    if (0 < gSet.nRemoveFailures) {
        --gSet.nRemoveFailures;
        errno = EPERM;
        return -1;
    }
    Removal();
    return 0;
}

// As the kernel decides for a caller without root's powers: only the user who made or owns the set
// may remove it.
int FakeRemoveAs(int, uid_t uid)
{
    Settle(false);
    ++gSet.nRemoveAs;
    gSet.lastRemoveAsUid = uid;
    if (0 < gSet.nRemoveFailures) {
        --gSet.nRemoveFailures;
        errno = EACCES;
        return -1;
    }
    ReplacedFirst();
    if (RemovedFirst() || !gSet.blExists) {
        errno = EINVAL;
        return -1;
    }
    if (0 == uid || (uid != gSet.creatorUid && uid != gSet.ownerUid)) {
        errno = EPERM;
        return -1;
    }
    Removal();
    return 0;
}

int FakeOp(int, struct sembuf *pOps, size_t)
{
    Settle(false);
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

const ORBA_SYSV_SEM_OPS kFakeOps = {FakeGet,    FakeStat,     FakeSetPerm, FakeSetValue,
                                    FakeRemove, FakeRemoveAs, FakeOp};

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
