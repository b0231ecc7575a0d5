// core/mount_point.h — mounts at the fixed names a run uses in a folder others may write (/tmp). Any
// user may mount a filesystem of their own on a folder or file of theirs there (the setuid fusermount
// lets them): root can neither rename nor exchange a mount point, may be refused a look into it, and a
// look that gets in is answered by the user's daemon, with any owner and mode it likes or not at all.
// So such mounts are found from this process's mount table and the name is looked at without entering
// a mount, never by asking whatever is mounted there. A mount at such a name is never this program's
// own; the boot partition that the program mounts at its own folder is recognised by its callers.
// Names in a folder only root may write are taken as they are: a mount there is root's.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// How many mounts stand at szPath (an absolute path as the mount table writes it: no "." or ".."
// components, no trailing slash), with the uppermost's device (0 where its field is no device number)
// and source (empty where the table's is) when pTop and szTopSource are given; -1 with errno when the
// mount table cannot be read.
int OrbaMountsAt(const char *szPath, dev_t *pTop = nullptr, char *szTopSource = nullptr, size_t cbTopSource = 0);

// true when szPath lies in a folder that others than this process's user may write (or that cannot be
// looked at).
bool OrbaNameIsShared(const char *szPath);

// In a shared folder, every mount at szPath is detached (MNT_DETACH, UMOUNT_NOFOLLOW) and logged, the
// uppermost first. true when none stands there now (or the folder is not shared, or the mount table
// cannot be read), false with errno.
bool OrbaForeignMountsDetach(const char *szPath);

// Runs pfn(pCtx) in a child with a mount namespace of its own, its mounts made private and the mounts at
// szPath detached there first: no other process can mount at the name in that namespace, so a rename or
// removal there cannot be kept from happening by a user who mounts again and again, and what it does to
// the name is done for every process, the filesystem being the same. pfn answers 0 or an errno value;
// 0, or -1 with that errno (or the child's own failure).
int OrbaMountsFreeRun(const char *szPath, int (*pfn)(void *), void *pCtx);

// lstat of the name itself: in a shared folder a mount at szPath is never entered, and the call fails
// with EXDEV instead. 0, or -1 with errno.
int OrbaNameLstat(const char *szPath, struct stat *pSt);

// open of the name itself with flags (no O_CREAT), under the same rule: -1 with EXDEV where a mount
// stands at szPath in a shared folder. The descriptor, or -1 with errno.
int OrbaNameOpen(const char *szPath, int flags);
