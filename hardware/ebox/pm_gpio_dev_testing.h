// hardware/ebox/pm_gpio_dev_testing.h — for tests and the probe only: replaces the GPIO table. The
// call is defined in the fakes library (tests/fakes), which the shipped program never links.
#pragma once

#include "hardware/ebox/pm_gpio_dev.h"

// The table of the file calls.
extern const ORBA_PM_GPIO_OPS gOrbaPmGpioLinuxOps;
// The slot ORBAPmGpioOps() answers from.
extern const ORBA_PM_GPIO_OPS *gpOrbaPmGpioOps;

// Installs pOps (nullptr: the file calls) and returns the table it replaced.
const ORBA_PM_GPIO_OPS *ORBAPmGpioOpsInstall(const ORBA_PM_GPIO_OPS *pOps);
