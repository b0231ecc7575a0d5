// Commands of the HA state tests: the two answers on the system's own flag files, and the logger.
#include <cstdio>
#include <syslog.h>

#include "core/error.h"
#include "ha/ha.h"
#include "tests/system/probe/probe.h"

static constexpr const char ORBA_UNIT[] = "probe_entry";

ORBA_PROBE_COMMAND(hastate, "")
{
    int running = HAIsRunning();
    int active = HAIsActiveNode();
    printf("running=%d active=%d\n", running, active);
    return 0;
}

// A plain line, an HA line, and a plain line again: the HA logger opens the log for the whole process.
ORBA_PROBE_COMMAND(halog, "TEXT")
{
    if (1 != argc) {
        return 2;
    }
    ORBA_LOG(LOG_ERR, "before %s", argv[0]);
    HA_LOG(LOG_WARNING, "%s", argv[0]);
    ORBA_LOG(LOG_ERR, "after %s", argv[0]);
    return 0;
}
