// Commands for the moves of the upgrade driver, whose child runs from "/" of the sandbox.
#include <cstdio>

#include "tests/system/probe/probe.h"
#include "updater/updater_util.h"

ORBA_PROBE_COMMAND(movefile, "SRC DST")
{
    if (2 != argc) {
        return 2;
    }
    printf("%d\n", UPDTMoveFile(argv[0], argv[1]));
    return 0;
}
