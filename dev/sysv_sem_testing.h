// dev/sysv_sem_testing.h — for tests and the probe only: replaces the semaphore table. The
// call is defined in the fakes library (tests/fakes), which the shipped program never links.
#pragma once

#include "dev/sysv_sem.h"

// The table of the real calls.
extern const ORBA_SYSV_SEM_OPS gOrbaSysvSemLinuxOps;
// The slot ORBASysvSemOps() answers from.
extern const ORBA_SYSV_SEM_OPS *gpOrbaSysvSemOps;

// Installs pOps (nullptr: the real calls) and returns the table it replaced.
const ORBA_SYSV_SEM_OPS *ORBASysvSemOpsInstall(const ORBA_SYSV_SEM_OPS *pOps);
