/*
 * Swaps the active HBA LED table and returns the previous one; null selects Linux's.
 */
#include "dev/hba_led_testing.h"

const ORBA_HBA_LED_OPS *ORBAHbaLedOpsInstall(const ORBA_HBA_LED_OPS *pOps)
{
    const ORBA_HBA_LED_OPS *previous = gpOrbaHbaLedOps;
    gpOrbaHbaLedOps = nullptr != pOps ? pOps : &gOrbaHbaLedLinuxOps;
    return previous;
}
