/*
 * Passes fsync, syncfs and rename through one table of function pointers, which starts as the real
 * calls.
 */
#include "core/sync_ops.h"

#include <cstdio>
#include <unistd.h>

#include "core/sync_ops_testing.h"

namespace {

int LinuxFsync(int fd)
{
    return fsync(fd);
}

int LinuxSyncfs(int fd)
{
    return syncfs(fd);
}

int LinuxRename(const char *szFrom, const char *szTo)
{
    return rename(szFrom, szTo);
}

}  // namespace

const OrbaSyncOps gOrbaSyncLinuxOps = {LinuxFsync, LinuxSyncfs, LinuxRename};
// Initialised before any dynamic initialiser runs, so early callers already find a table.
constinit const OrbaSyncOps *gpOrbaSyncOps = &gOrbaSyncLinuxOps;

const OrbaSyncOps *OrbaSyncOpsGet()
{
    return gpOrbaSyncOps;
}
