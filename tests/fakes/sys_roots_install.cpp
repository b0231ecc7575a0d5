/*
 * Redirects the sysfs and procfs roots; a null argument restores that root's default.
 */
#include "dev/sys_roots_testing.h"

#include "dev/path_context.h"

void ORBASysRootsInstall(const char *szSys, const char *szProc)
{
    gszOrbaSysfsRoot = nullptr != szSys ? szSys : ORBA_SYSFS_ROOT;
    gszOrbaProcfsRoot = nullptr != szProc ? szProc : ORBA_PROCFS_ROOT;
}
