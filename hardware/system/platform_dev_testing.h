// hardware/system/platform_dev_testing.h — for tests and the probe only: replaces the platform device
// table. The call is defined in the fakes library (tests/fakes), which the shipped program never links.
#pragma once

#include "hardware/system/platform_dev.h"

// The table of the Linux calls.
extern const ORBA_PLATFORM_DEV_OPS gOrbaPlatformDevLinuxOps;
// The slot ORBAPlatformDevOps() answers from.
extern const ORBA_PLATFORM_DEV_OPS *gpOrbaPlatformDevOps;

// Installs pOps (nullptr: the Linux calls) and returns the table it replaced.
const ORBA_PLATFORM_DEV_OPS *ORBAPlatformDevOpsInstall(const ORBA_PLATFORM_DEV_OPS *pOps);
