// core/lock_file.h — opening a file that exists only to be flock'ed. Lock files sit under fixed
// names in shared folders, so the open never follows a link, never truncates, never blocks on a
// FIFO and is not inherited by children; anything but a regular file is refused.
#pragma once

#include <sys/types.h>

// Read-write, created with mode when missing: the descriptor, or -1 with errno (EINVAL for a name
// that is not a regular file, ELOOP for a link).
int OrbaLockFileOpen(const char *szPath, mode_t mode = 0644);

// Read-only and never created, for lock files made beforehand with read permission only (flock
// needs no more): the descriptor, or -1 with errno as above (ENOENT when there is none).
int OrbaLockFileOpenExisting(const char *szPath);
