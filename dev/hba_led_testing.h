// dev/hba_led_testing.h — for tests, the probe and the test build only: replaces the HBA LED table.
// The call is defined in the fakes library (tests/fakes), which the shipped program never links.
#pragma once

#include "dev/hba_led.h"

// The table of the Linux calls.
extern const ORBA_HBA_LED_OPS gOrbaHbaLedLinuxOps;
// The slot ORBAHbaLedOps() answers from.
extern const ORBA_HBA_LED_OPS *gpOrbaHbaLedOps;

// Installs pOps (nullptr: the Linux calls) and returns the table it replaced.
const ORBA_HBA_LED_OPS *ORBAHbaLedOpsInstall(const ORBA_HBA_LED_OPS *pOps);
