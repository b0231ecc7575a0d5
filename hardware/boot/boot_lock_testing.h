// hardware/boot/boot_lock_testing.h — for unit tests only: replaces the System V semaphore calls of
// the boot-device lock, so that a test can make one of them fail (a SETVAL refused after the set was
// made) without touching the system's real lock. No shipped code includes this header.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct sembuf;

struct ORBA_BOOT_SEM_OPS {
    int (*pfnGet)(key_t key, int nSems, int flags);  // semget
    int (*pfnSetValue)(int semId, int value);        // semctl SETVAL on semaphore 0
    int (*pfnRemove)(int semId);                     // semctl IPC_RMID
    int (*pfnOp)(int semId, struct sembuf *pOps, size_t nOps);  // semop
};

// nullptr puts the real calls back; returns the table that was in use (nullptr for the real one).
const ORBA_BOOT_SEM_OPS *ORBABootSemOpsReplace(const ORBA_BOOT_SEM_OPS *pOps);
