// Commands for the steps that work on fixed system paths: the PostgreSQL dump (/etc.defaults/VERSION,
// /tmp/.@DDPGDUMP.sh) and the reason reset of the package services (the service registry).
#include "tests/system/probe/probe.h"
#include "updater/updater_steps.h"

ORBA_PROBE_COMMAND(pgdump, "")
{
    UPDTDumpPgsql();
    return 0;
}

ORBA_PROBE_COMMAND(resetreason, "BUILD")
{
    UPDTResetUpgradeReason(1 == argc ? argv[0] : nullptr);
    return 0;
}
