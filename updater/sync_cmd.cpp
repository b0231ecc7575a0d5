/*
 * Flushes cached writes to disk by running /bin/sync as a child process and, when blWithDump is
 * set, takes a status dump before and after it. The first step with a negative result ends the
 * call and that result is returned.
 */
#include "updater/updater_util.h"

#include "core/error.h"
#include "core/proc.h"
#include "hardware/system/system.h"

static constexpr const char ORBA_UNIT[] = "updater_util";

int ORBASyncCmd(int blWithDump)
{
    if (blWithDump) {
        int rc = ORBASysStatusDump();
        if (0 > rc) {
            ORBA_LOG(LOG_ERR, "ORBASysStatusDump() failed");
            return rc;
        }
    }
    int rc = OLIBCExecl("/bin/sync", OLIBC_PROC_FLAGS_ISOLATED, static_cast<char *>(nullptr));
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "OLIBCExecl(%s)i failed", "/bin/sync");
        return rc;
    }
    if (blWithDump) {
        rc = ORBASysStatusDump();
        if (0 > rc) {
            ORBA_LOG(LOG_ERR, "ORBASysStatusDump() failed");
            return rc;
        }
    }
    return 0;
}
