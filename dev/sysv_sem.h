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
    int (*pfnOp)(int semId, struct sembuf *pOps, size_t nOps);  // semop
};

// The permissions of the sets the library makes: root's alone. Anyone who may change a set may
// set its value to 0 (every later wait for the lock hangs) or 2 (two holders at once).
constexpr int ORBA_SYSV_SEM_MODE = 0600;

// Joins the existing set of key (made by another process of the system). The keys are fixed and any
// local user can make a set at one first: a set that root did not make and own is removed (the caller
// is root) and the set made afresh, root's alone with its semaphore at 1 (free); where it cannot be
// removed, or is made again and again, -1 with EACCES. A set of root's that others may change is made
// ORBA_SYSV_SEM_MODE before it is used (-1 when that fails). The set's id, or -1.
int ORBASysvSemJoin(key_t key, int nSems);

// The table in use.
const ORBA_SYSV_SEM_OPS *ORBASysvSemOps();

// One step on semaphore 0 with SEM_UNDO, retried while a signal interrupts the wait: semop's result.
int ORBASysvSemStep(int semId, short delta);
