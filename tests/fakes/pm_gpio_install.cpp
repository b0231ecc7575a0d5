/*
 * Swaps the active GPIO table and returns the previous one; null selects Linux's.
 */
#include "hardware/ebox/pm_gpio_dev_testing.h"

const ORBA_PM_GPIO_OPS *ORBAPmGpioOpsInstall(const ORBA_PM_GPIO_OPS *pOps)
{
    const ORBA_PM_GPIO_OPS *previous = gpOrbaPmGpioOps;
    gpOrbaPmGpioOps = nullptr != pOps ? pOps : &gOrbaPmGpioLinuxOps;
    return previous;
}
