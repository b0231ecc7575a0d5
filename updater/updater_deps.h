// TEMPORARY: the boot branch's declarations (updater/boot_image.h, hardware/boot/boot_lock.h,
// hardware/disk/disk_path.h) until it is merged.
#pragma once
// Declares the boot-file row type, the mount points and the calls for patching boot files and
// mounting the installed system. The init, backup, install and restore calls take a writable row
// array with its count, whereas grgUpdtBootFile is const, so a caller needs a writable array of
// its own to pass.
typedef struct _tag_UPDT_BOOT_FILE {
    const char *pszBootName;
    const char *pszPatchName;
    int blInPatch;
    int blRequired;
} UPDT_BOOT_FILE;
#define UPDT_BOOT_FILE_COUNT 8
#define UPDT_BOOT_MOUNT_POINT "/tmp/bootmnt"
#define UPDT_BOOT_BACKUP_DIR "orbab@ckup"
#define UPDT_SYSTEM_ROOT "/tmpRoot"
extern const UPDT_BOOT_FILE grgUpdtBootFile[UPDT_BOOT_FILE_COUNT];
int ORBABootInitPatch(UPDT_BOOT_FILE *rgBootFile, int count);
int ORBABootBackupPatch(UPDT_BOOT_FILE *rgBootFile, int count);
int ORBABootInstallPatch(UPDT_BOOT_FILE *rgBootFile, int count, int blSmallUpdate);
int ORBABootVerifyPatch(const char *szDir);
int ORBABootRestorePatch(UPDT_BOOT_FILE *rgBootFile, int count);
int UPDTRemoveBootFile(const char *szName);
int UPDTMountSystemRoot(const char *szDevice);
int UPDTUnmount(const char *szMountPoint);
int ORBABootPartition1Mount();
int ORBABootPartition1Umount();
int ORBABootPartition2Mount();
int ORBABootPartition2Umount();
int ORBADiskSysDevicePathGet(char *buf, int len);
