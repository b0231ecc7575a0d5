// dev/sysv_sem.h — the System V semaphore calls of the library's locks (the boot-device
// lock, the expansion-unit host locks) through one small table: real calls by default; tests and the
// probe install a scripted set (dev/sysv_sem_testing.h, defined only in the fakes library),
// so a refused SETVAL can be played without touching a lock of the system.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct sembuf;
struct semid_ds;

struct ORBA_SYSV_SEM_OPS {
    int (*pfnGet)(key_t key, int nSems, int flags);             // semget
    int (*pfnStat)(int semId, struct semid_ds *pInfo);          // semctl IPC_STAT
    int (*pfnSetPerm)(int semId, struct semid_ds *pInfo);       // semctl IPC_SET (owner, group, mode)
    int (*pfnSetValue)(int semId, int value);                   // semctl SETVAL on semaphore 0
    int (*pfnRemove)(int semId);                                // semctl IPC_RMID
    // semctl IPC_RMID made as the user uid (not 0), without root's powers: the kernel removes the set
    // only while that user made or owns it (-1 with EPERM otherwise), so a set of root's that took
    // the id in the meantime stays. -1 with EACCES when the user's identity cannot be taken.
    int (*pfnRemoveAs)(int semId, uid_t uid);
    int (*pfnOp)(int semId, struct sembuf *pOps, size_t nOps);  // semop
};

// The permissions of the sets the library makes: root's alone. Anyone who may change a set may
// set its value to 0 (every later wait for the lock hangs) or 2 (two holders at once).
constexpr int ORBA_SYSV_SEM_MODE = 0600;

// What joining does with a set at the key that root did not make and own.
enum class ORBASysvSemForeign {
    // Left alone and refused: a lock whose set others of the system share.
    Refuse,
    // Removed and the set made afresh: a lock only root uses. The user who made the set may make it
    // again between the removal and the create; root keeps taking the key back for a few seconds and
    // fails only against a user who wins every round of that time.
    TakeBack,
};

// Joins the existing set of key (made by another process of the system). The keys are fixed and any
// local user can make a set at one first: such a set is refused, or taken back (the caller is root)
// so that the lock is root's alone with its semaphore at 1 (free); where it cannot be taken back,
// -1 with EACCES. A set of root's that others may change is made ORBA_SYSV_SEM_MODE before it is
// used (-1 when that fails). A create that finds the system's table of sets full (any user may fill
// it) is tried again for the take-back's time, and then fails with ENOSPC and a line that says so.
// The set's id, or -1.
int ORBASysvSemJoin(key_t key, int nSems, ORBASysvSemForeign foreign);

// The table in use.
const ORBA_SYSV_SEM_OPS *ORBASysvSemOps();

// One step on semaphore 0 with SEM_UNDO, retried while a signal interrupts the wait: semop's result.
int ORBASysvSemStep(int semId, short delta);
