// hardware/boot/boot_lock.h — the boot-device lock and the boot-partition mounts.
// Every writer of the boot device's two small partitions (1: factory partition with the boot-loader
// files, 2: boot partition with kernel, ramdisk and boot files) mounts them only while it holds one
// system-wide System V semaphore, and counts itself in the kernel's install flag meanwhile. The
// semaphore is taken with SEM_UNDO, so a holder that dies gives the lock back. These calls write their
// failures to the system log and never touch the core error state.
//
// The lock is not re-entrant, and a process releases only a lock it holds itself: an unmount without a
// matching successful mount changes nothing, and a mount whose lock could not be taken fails. A set
// made here whose value cannot be set to 1 (free) is removed again, never left behind held.
//
// A holder that dies gives its lock back but not its mount: a boot partition found mounted at
// /tmp/bootmnt once the lock is taken is such a holder's, and is unmounted (logged) first. Any process
// may work inside a mounted partition and keep its unmount busy: such a mount is detached (logged), and
// the filesystem lives on until the last process leaves it, shared with the next mount of the partition
// (a left-over mounted read-only is made writable first, or the next mount could not share it).
#pragma once

#define ORBA_BOOT_SEM_KEY 0x9335808
#define ORBA_BOOT_INSTALL_FLAG "/proc/sys/kernel/orba_install_flag"
#define ORBA_BOOT_MOUNT_POINT "/tmp/bootmnt"
#define ORBA_BOOT_EFI_MOUNT_POINT "/boot/efi"

// Always 1: this platform has the dedicated boot partitions.
int ORBABootPartitionsExist();

// 1 with the id of the (possibly new) semaphore set stored, 0 on failure or NULL.
int ORBABootSemGet(int *pSemId);
// 1 when the semaphore this process holds was given back, 0 otherwise.
int ORBABootSemSignal();
// 1 when the lock is held and the install flag counted up, 0 on failure (waits without a time limit).
int ORBABootLock();
// 1 while the running process holds the lock (a forked child never does).
int ORBABootLockHeld();
// 1 when the install flag was counted down, 0 otherwise; releases the semaphore this process holds.
int ORBABootUnlock();

// mkdir -p of the mount point, then mount as ext2 and else as vfat; 0 or -1 (EBUSY fails silently).
int ORBABootDeviceMount(const char *szDevice, const char *szMountPoint);
// op 1: lock and mount szDevice (NULL: /dev/orbaboot2) at /tmp/bootmnt; any other op: unmount and unlock
// (a busy mount is detached, a failed unmount is logged; the lock is released all the same and the
// result stays 0).
int ORBABootPartitionMountSet(const char *szDevice, int op);
// The same scheme for partition 1 at /boot/efi.
int ORBABootEfiMountSet(int op);

// 1 when the device of boot partition 2 is there (a block device), else 0, also when it cannot be
// looked at: such a device cannot be mounted either, so whoever would mount it next ends as without one.
int ORBABootPartition2Present();

int ORBABootPartition1Mount();
int ORBABootPartition1Umount();
int ORBABootPartition2Mount();
int ORBABootPartition2Umount();

enum class BootPartition { One = 1, Two = 2 };

// Holds the lock and the mount of one boot partition at /tmp/bootmnt for its lifetime.
class BootMount {
public:
    explicit BootMount(BootPartition partition);
    ~BootMount();
    BootMount(const BootMount &) = delete;
    BootMount &operator=(const BootMount &) = delete;

    explicit operator bool() const { return mounted_; }
    // Unmounts and releases the lock now; the result of the unmount operation (always 0).
    int release();

private:
    BootPartition partition_;
    bool mounted_;
};
