// core/sync_ops.h — the calls by which the core puts what it wrote on the device and learns whether
// the device took it (fsync, syncfs) and the rename that makes a synced file count at its name,
// through one small table: the real calls by default; the core's unit tests install a set that
// fails where they choose (core/sync_ops_testing.h, defined only beside those tests), so a device
// that fails a writeback can be played without one.
#pragma once

struct OrbaSyncOps {
    int (*pfnFsync)(int fd);
    int (*pfnSyncfs)(int fd);
    int (*pfnRename)(const char *szFrom, const char *szTo);
};

// The table in use.
const OrbaSyncOps *OrbaSyncOpsGet();
