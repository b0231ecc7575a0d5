// updater/boot_image.h — the boot-file table and the update of boot partition 2 from the patch.
// The flash step copies the static table into a working table, then with the partition mounted at
// /tmp/bootmnt: init (which files the patch carries), backup (to orbab@ckup on the volume), install
// (copy or remove each file and rebuild the partition's checksum list from the patch's list), verify,
// and restore on a rollback. Everything runs with the patch directory as the current directory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "core/fd.h"

typedef struct _tag_UPDT_BOOT_FILE {
    const char *pszBootName;   // name on the boot partition; backup, restore and checksum lines use it
    const char *pszPatchName;  // name in the patch directory; init, install and removal use it
    int blInPatch;             // set by ORBABootInitPatch
    int blRequired;
} UPDT_BOOT_FILE;

#define UPDT_BOOT_FILE_COUNT 8
#define UPDT_BOOT_MOUNT_POINT "/tmp/bootmnt"
#define UPDT_BOOT_BACKUP_DIR "orbab@ckup"
#define UPDT_BOOT_CHECKSUM "checksum.orba"
#define UPDT_BOOT_CHECKSUM_TMP "/tmp/checksum.orba.tmp"
#define UPDT_SYSTEM_ROOT "/tmpRoot"

extern const UPDT_BOOT_FILE grgUpdtBootFile[UPDT_BOOT_FILE_COUNT];

// 0, or -1 when a required file is missing from the patch or a file cannot be examined.
int ORBABootInitPatch(UPDT_BOOT_FILE *rgBootFile, int count);
// 0, or -1 when the backup folder cannot be made or a required file cannot be saved.
int ORBABootBackupPatch(UPDT_BOOT_FILE *rgBootFile, int count);
// 0; -1; or the positive code of the system/patch record readers when those cannot be read.
int ORBABootInstallPatch(UPDT_BOOT_FILE *rgBootFile, int count, int blSmallUpdate);
// After a small update's install and its write check: 0 once every file it copied reads back from
// the partition's device as the patch's own; -1 (logged) otherwise.
int ORBABootReadBackPatch(const UPDT_BOOT_FILE *rgBootFile, int count);
// 0 when szDir matches its checksum list, else -1.
int ORBABootVerifyPatch(const char *szDir);
// Tries every row; 0, or -1 when any file could not be put back.
int ORBABootRestorePatch(UPDT_BOOT_FILE *rgBootFile, int count);

// The room a file of cbFile bytes takes on the boot partition mounted at UPDT_BOOT_MOUNT_POINT (its
// blocks rounded up, with room to spare for the blocks that index them), and the room free there, in
// bytes; *pcbData, when given, its data blocks alone. A copy beside is tried when they fit: a file
// whose index blocks do not has its temporary taken away again. false with errno when the partition
// cannot be looked at.
bool UPDTBootRoomFor(off_t cbFile, unsigned long long *pcbNeed, unsigned long long *pcbFree,
                     unsigned long long *pcbData = nullptr);
// The room a file of cbFile bytes takes in place of old, a regular file on that partition whose blocks
// go first (cp truncates it, a put-back empties it): its data blocks, the blocks that index old's data
// as old's layout shows them, and a margin on the growth over old's data only; on a filesystem that
// keeps no index blocks (vfat) a file takes its clusters alone. *pcbRoom: the room free with old's
// blocks. false with errno when the partition cannot be looked at.
bool UPDTBootRoomInPlaceOf(off_t cbFile, const struct stat &old, unsigned long long *pcbNeed,
                           unsigned long long *pcbRoom);

// The file at a name of the mounted boot partition that a rename is to replace, opened before the rename:
// any user may enter the partition and hold a boot file open, and the file the rename took the name
// from would keep its blocks until that user's last close. Once the name is taken and the file has no
// link left, RoomTaken() empties it, and its room is the partition's again.
class UPDTBootFileReplaced {
public:
    // A name with no regular file at it (none, a link) holds no room to take back.
    explicit UPDTBootFileReplaced(const char *szPath);
    UPDTBootFileReplaced(const UPDTBootFileReplaced &) = delete;
    UPDTBootFileReplaced &operator=(const UPDTBootFileReplaced &) = delete;
    // After the rename (or a failed one, which leaves the file linked and whole): false, logged, when a
    // replaced file could not be emptied.
    bool RoomTaken();

private:
    char szPath_[4096] = "";
    UniqueFd fd_;
};

// Removes the backup folder on the volume, its mark of the installed system first: 0, or the result
// of the removal (-1 when the path does not fit).
int ORBABootBackupRemove();

// Mounts boot partition 2 itself: -1 when that fails; 0 when removed or absent; the wait status of the
// failed removal otherwise.
int UPDTRemoveBootFile(const char *szName);
// 0 when szDevice is mounted at /tmpRoot, else the exit status of the failing command.
int UPDTMountSystemRoot(const char *szDevice);
// The exit status of umount (-f in installer mode, -R otherwise).
int UPDTUnmount(const char *szMountPoint);
