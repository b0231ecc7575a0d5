// core/fixed_name.h — files and folders a run makes under fixed names in a shared folder (/tmp) and
// reads back later. Any local user can put something at such a name first: a folder there would fail
// the run, a file of theirs would be written or read in place of the run's own, a link would take the
// write elsewhere, a mount of theirs there (core/mount_point.h) would keep the name from root and
// answer its looks. A mount at the name is detached first; then whatever stands there is taken away
// (a folder renamed aside, since its contents are not ours to delete; anything else removed), the
// name made anew by this process, mode 0600 (0700) whatever the umask, and what was taken away
// logged. Root's own file in a sticky folder cannot be taken away by another user afterwards, so
// reading it back by its name is safe.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Takes away whatever stands at szPath: true when the name is free now (or was), false with errno.
bool OrbaFixedNameClear(const char *szPath);

// A new, empty file at szPath made by this process (O_CREAT|O_EXCL|O_NOFOLLOW, close-on-exec, opened
// with O_WRONLY or the access and O_APPEND flags given) in the call right after the name was cleared;
// what was cleared is logged only after that. Another user who takes the name again between the two
// is cleared once more, round after round for a few seconds: only one who wins every round of that
// time keeps the name (-1 with EEXIST). The descriptor, or -1 with errno.
int OrbaFixedFileCreate(const char *szPath, int flags = 0, mode_t mode = 0600);

// szPath replaced by a file of this process holding cb bytes of buf, with that mode whatever the umask,
// for a name that others read as this run's answer. Taking the name away first would leave it free
// for a moment, and a user who keeps taking it wins often enough; here the name is never free: the
// file is made and synced as a temporary beside it and renamed over whatever stands there (a file,
// a link, a FIFO go in that one step). A folder, which a rename cannot replace, is exchanged for the
// file in one step too and then renamed aside. The rename counts once the folder's fsync and a write
// check held from before the temporary (core/written_out.h) confirm it. 0, or -1 with errno.
int OrbaFixedFileReplace(const char *szPath, const void *buf, size_t cb, mode_t mode);

// szPath as root's own folder that only its owner may change, made anew (mode 0700) unless it is
// one already, taken back as OrbaFixedFileCreate takes a file's name: 0, or -1 with errno.
int OrbaFixedDirMake(const char *szPath);
