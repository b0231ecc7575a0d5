// Commands the harness's own tests use: the error-log writer and a syslog line with the unit prefix.
#include <cstdlib>
#include <syslog.h>

#include "core/error.h"
#include "tests/system/probe/probe.h"

static constexpr const char ORBA_UNIT[] = "probe_harness";

ORBA_PROBE_COMMAND(errlog, "PATH TEXT")
{
    if (2 != argc) {
        return 2;
    }
    if (0 != OLIBCErrorLogSet(argv[0], argv[1])) {
        probe::PrintErrorState(stdout);
        return 1;
    }
    return 0;
}

ORBA_PROBE_COMMAND(log, "PRIORITY TEXT")
{
    if (2 != argc) {
        return 2;
    }
    ORBA_LOG(atoi(argv[0]), "%s", argv[1]);
    return 0;
}
