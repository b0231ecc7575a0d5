// core/sync_ops_testing.h — for the core's unit tests only: replaces the sync table. The install
// call is defined beside those tests (tests/unit/core), which the shipped program never links.
#pragma once

#include "core/sync_ops.h"

// The table of the real calls.
extern const OrbaSyncOps gOrbaSyncLinuxOps;
// The slot OrbaSyncOpsGet() answers from.
extern const OrbaSyncOps *gpOrbaSyncOps;

// Installs pOps (nullptr: the real calls) and returns the table it replaced.
const OrbaSyncOps *OrbaSyncOpsInstall(const OrbaSyncOps *pOps);
