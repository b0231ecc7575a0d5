// dev/sysv_sem.h — the System V semaphore calls of the library's locks (the boot-device
// lock, the expansion-unit host locks) through one small table: real calls by default; tests and the
// probe install a scripted set (dev/sysv_sem_testing.h, defined only in the fakes library),
// so a refused SETVAL can be played without touching a lock of the system.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct sembuf;

struct ORBA_SYSV_SEM_OPS {
    int (*pfnGet)(key_t key, int nSems, int flags);             // semget; a joined set must be root's
    int (*pfnSetValue)(int semId, int value);                   // semctl SETVAL on semaphore 0
    int (*pfnRemove)(int semId);                                // semctl IPC_RMID
    int (*pfnOp)(int semId, struct sembuf *pOps, size_t nOps);  // semop
};

// The table in use.
const ORBA_SYSV_SEM_OPS *ORBASysvSemOps();

// One step on semaphore 0 with SEM_UNDO, retried while a signal interrupts the wait: semop's result.
int ORBASysvSemStep(int semId, short delta);
