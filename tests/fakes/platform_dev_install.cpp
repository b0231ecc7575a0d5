/*
 * Swaps the active platform device table and returns the previous one; null selects the Linux one.
 */
#include "hardware/system/platform_dev_testing.h"

const ORBA_PLATFORM_DEV_OPS *ORBAPlatformDevOpsInstall(const ORBA_PLATFORM_DEV_OPS *pOps)
{
    const ORBA_PLATFORM_DEV_OPS *previous = gpOrbaPlatformDevOps;
    gpOrbaPlatformDevOps = nullptr != pOps ? pOps : &gOrbaPlatformDevLinuxOps;
    return previous;
}
