/*
 * Swaps the process-wide sync table and returns the one it replaced, so a caller can put it back;
 * null selects the Linux table.
 */
#include "core/sync_ops_testing.h"

const OrbaSyncOps *OrbaSyncOpsInstall(const OrbaSyncOps *pOps)
{
    const OrbaSyncOps *previous = gpOrbaSyncOps;
    gpOrbaSyncOps = nullptr != pOps ? pOps : &gOrbaSyncLinuxOps;
    return previous;
}
