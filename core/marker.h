// core/marker.h — marker files under /tmp steer what a run does, and any local user can create a
// file there: a marker counts only when it is a regular file owned by root, not a link, with no
// other link to it and no write permission for group or others. Anything else at the name counts
// as absent, and so does anything mounted at the name in a folder others may write (core/mount_point.h),
// which is never asked.
#pragma once

#include <sys/stat.h>

#include "core/fd.h"

// The rule itself, for a file already opened and looked at through its descriptor.
bool OrbaStatIsTrusted(const struct stat &st);

// true when szPath is such a file of root's (checked without following a link).
bool OrbaMarkerIsTrusted(const char *szPath);

// The same look for a marker that decides a step: 1 root's marker, 0 none (nothing at the name, or
// anything else there, a mount included: another user mounts only at a name of their own), -1 when the
// name could not be looked at (errno kept).
int OrbaMarkerAnswer(const char *szPath);

// The same rule for a file whose contents are read: opened without following a link or waiting on a
// FIFO, and handed back as a stream only when what was opened is root's regular file; an empty
// stream otherwise (errno ELOOP, EACCES, EINVAL or EXDEV tells a link, a foreign, linked or writable
// file, not a regular file, a mount).
UniqueFile OrbaTrustedFileOpen(const char *szPath);
