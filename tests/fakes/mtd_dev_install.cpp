/*
 * Swaps the active MTD table and returns the previous one; null selects Linux's.
 */
#include "dev/mtd_dev_testing.h"

const ORBA_MTD_DEV_OPS *ORBAMtdDevOpsInstall(const ORBA_MTD_DEV_OPS *pOps)
{
    const ORBA_MTD_DEV_OPS *previous = gpOrbaMtdDevOps;
    gpOrbaMtdDevOps = nullptr != pOps ? pOps : &gOrbaMtdDevLinuxOps;
    return previous;
}
