// hardware/disk/disk_passthru_ops_testing.h — for tests and the probe only: the table the entry points
// of disk_passthru_ops.h call through (NULL: the shipped table). No shipped code includes this header.
#pragma once

#include "hardware/disk/disk_passthru_ops.h"

extern const ORBA_DISK_PASSTHRU_OPS *gpOrbaDiskPassthruOps;
// The shipped table, for a test table that answers only some of the calls itself.
const ORBA_DISK_PASSTHRU_OPS *ORBADiskPassthruShippedOpsGet();
