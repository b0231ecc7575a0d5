/*
 * Swaps the block-device table and returns the old one; null selects the Linux calls.
 */
#include "dev/block_dev_testing.h"

const ORBA_BLOCK_DEV_OPS *ORBABlockDevOpsInstall(const ORBA_BLOCK_DEV_OPS *pOps)
{
    const ORBA_BLOCK_DEV_OPS *previous = gpOrbaBlockDevOps;
    gpOrbaBlockDevOps = nullptr != pOps ? pOps : &gOrbaBlockDevLinuxOps;
    return previous;
}
