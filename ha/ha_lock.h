// ha/ha_lock.h — the HA package's programs serialise their cluster operations with one lock file per
// kind of operation under /tmp/ha, and record safe mode in a marker. /tmp/ha is used only as root's
// own folder that nobody else may write (made 0755 when missing); lock files are opened without
// following a link and never truncated.
#pragma once

#include <cstdio>

inline constexpr int HA_LOCK_CRM_OPERATION = 10;

// The table index of the lock type, -1 when there is none.
int HAGetResourceLockIndex(int type);
// 0 with *lockFile open and exclusively locked, after up to retries + 1 attempts one second apart;
// -1 with *lockFile NULL otherwise.
int HAResourceLock(FILE **lockFile, int type, int retries);
// 0 after the unlock and close (*lockFile NULL), -1 when there was nothing to release.
int HAResourceUnlock(FILE **lockFile);
// 1 when HA runs and the pair is in safe mode, 0 when it does not, -1 when its marker cannot be looked at.
int HAIsSafeMode();

// /tmp/ha ready for use: made 0755 when missing, then it must be root's directory that neither group
// nor others may write. 0, or -1 after an ERROR line.
int HATmpDirCheck();
