// dev/sg_dev_testing.h — for tests, the probe and the test build only: replaces the SCSI generic
// device table. The call is defined in the fakes library (tests/fakes), which the shipped program
// never links, so nothing in a shipped build can switch the Linux calls off.
#pragma once

#include "dev/sg_dev.h"

// The table of the Linux calls.
extern const ORBA_SG_DEV_OPS gOrbaSgDevLinuxOps;
// The slot ORBASgDevOps() answers from.
extern const ORBA_SG_DEV_OPS *gpOrbaSgDevOps;

// Installs pOps (nullptr: the Linux calls) and returns the table it replaced.
const ORBA_SG_DEV_OPS *ORBASgDevOpsInstall(const ORBA_SG_DEV_OPS *pOps);
