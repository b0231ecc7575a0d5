/*
 * Runs the system dump tool with "DState" in a detached, reduced environment and passes on only a
 * negative result of the exec helper, which it also logs.
 */
#include "hardware/system/system.h"

#include "core/error.h"
#include "core/proc.h"

#include <syslog.h>

static constexpr const char ORBA_UNIT[] = "system/sys_status_dump";

int ORBASysStatusDump()
{
    int rc = OLIBCExecl(ORBA_SYSTEM_DUMP_TOOL,
                        OLIBC_PROC_NULL_STDIO | OLIBC_PROC_RELEASE_LOCKS | OLIBC_PROC_PATH_ONLY_ENV |
                            OLIBC_PROC_CHDIR_ROOT | OLIBC_PROC_SETSID | OLIBC_PROC_NICE_ZERO,
                        "DState", nullptr);
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "OLIBCExecl(%s) failed", ORBA_SYSTEM_DUMP_TOOL);
        return rc;
    }
    return 0;
}
