/*
 * Swaps the active semaphore table and returns the previous one; null selects Linux's.
 */
#include "dev/sysv_sem_testing.h"

const ORBA_SYSV_SEM_OPS *ORBASysvSemOpsInstall(const ORBA_SYSV_SEM_OPS *pOps)
{
    const ORBA_SYSV_SEM_OPS *previous = gpOrbaSysvSemOps;
    gpOrbaSysvSemOps = nullptr != pOps ? pOps : &gOrbaSysvSemLinuxOps;
    return previous;
}
