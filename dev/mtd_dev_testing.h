// dev/mtd_dev_testing.h — for tests and the probe only: replaces the flash-device table. The call is
// defined in the fakes library (tests/fakes), which the shipped program never links.
#pragma once

#include "dev/mtd_dev.h"

// The table of the Linux calls.
extern const ORBA_MTD_DEV_OPS gOrbaMtdDevLinuxOps;
// The slot ORBAMtdDevOps() answers from.
extern const ORBA_MTD_DEV_OPS *gpOrbaMtdDevOps;

// Installs pOps (nullptr: the Linux calls) and returns the table it replaced.
const ORBA_MTD_DEV_OPS *ORBAMtdDevOpsInstall(const ORBA_MTD_DEV_OPS *pOps);
