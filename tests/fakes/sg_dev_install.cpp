/*
 * Swaps the active SG table, returning the previous one; null selects Linux's.
 */
#include "dev/sg_dev_testing.h"

const ORBA_SG_DEV_OPS *ORBASgDevOpsInstall(const ORBA_SG_DEV_OPS *pOps)
{
    const ORBA_SG_DEV_OPS *previous = gpOrbaSgDevOps;
    gpOrbaSgDevOps = nullptr != pOps ? pOps : &gOrbaSgDevLinuxOps;
    return previous;
}
