// dev/block_dev_testing.h — for tests and the probe only: replaces the block-device table.
// The call is defined in the fakes library (tests/fakes), which the shipped program never links, so
// nothing in a shipped build can switch the Linux calls off.
#pragma once

#include "dev/block_dev.h"

// The table of the Linux calls.
extern const ORBA_BLOCK_DEV_OPS gOrbaBlockDevLinuxOps;
// The slot ORBABlockDevOps() answers from.
extern const ORBA_BLOCK_DEV_OPS *gpOrbaBlockDevOps;

// Installs pOps (nullptr: the Linux calls) and returns the table it replaced.
const ORBA_BLOCK_DEV_OPS *ORBABlockDevOpsInstall(const ORBA_BLOCK_DEV_OPS *pOps);
