#include "hardware/boot/boot_lock.h"

#include "core/capability.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/fixed_name.h"
#include "core/mount_point.h"
#include "core/path.h"
#include "core/proc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

static constexpr const char ORBA_UNIT[] = "boot/boot_mount";

namespace {

constexpr const char kPartition1[] = "/dev/orbaboot1";
constexpr const char kPartition2[] = "/dev/orbaboot2";
constexpr const char kQorPartition1[] = "/dev/sda1";
constexpr const char kQorPartition2[] = "/dev/sda2";

const char *Partition1() { return 1 == OLIBCConfIsQorJxm() ? kQorPartition1 : kPartition1; }
const char *Partition2() { return 1 == OLIBCConfIsQorJxm() ? kQorPartition2 : kPartition2; }

struct TopMount {
    bool blFound = false;
    dev_t device = 0;
    char szSource[256] = "";
};

// The uppermost mount at szMountPoint in this process's mount namespace, from the mount table.
TopMount TopMountAt(const char *szMountPoint)
{
    TopMount top;
    top.blFound = 0 < OrbaMountsAt(szMountPoint, &top.device, top.szSource, sizeof top.szSource);
    return top;
}

bool IsBootDevice(dev_t device, const char *szDevice)
{
    for (const char *szName : {Partition1(), Partition2(), szDevice}) {
        struct stat st;
        if (0 == stat(szName, &st) && S_ISBLK(st.st_mode) && st.st_rdev == device) {
            return true;
        }
    }
    return false;
}

// The partition mounted at szMountPoint taken off the mount tree while a process works inside it (any
// user may enter its root folder and stay there, keeping every unmount busy): the mount point is free
// for the next mount, and the filesystem lives on, shared with that next mount of the same partition,
// until the last holder leaves. What it holds unwritten goes to the device first, as an unmount would
// have written it. 0, or -1 with errno.
int DetachBusy(const char *szMountPoint)
{
    UniqueFd fd{open(szMountPoint, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd && 0 != syncfs(fd.get())) {
        syslog(LOG_ERR, "%s(%d): failed to write out %s (errno:%d)", ORBA_UNIT, __LINE__, szMountPoint, errno);
    }
    fd.reset();
    return umount2(szMountPoint, MNT_DETACH | UMOUNT_NOFOLLOW);
}

// A left-over mounted read-only that must be detached: the partition's filesystem lives on read-only with
// whoever is inside it, and the kernel refuses to mount it again writable beside that (EBUSY) for as
// long as they stay. Made writable first, the next mount shares it as it does any other left-over.
// Whether it was detached (errno tells why not).
bool DetachedWritable(const char *szMountPoint)
{
    struct statvfs vfs;
    if (0 == statvfs(szMountPoint, &vfs) && 0 != (vfs.f_flag & ST_RDONLY) &&
        0 != mount(nullptr, szMountPoint, nullptr, MS_REMOUNT | MS_SILENT, nullptr)) {
        syslog(LOG_ERR, "%s(%d): failed to make %s writable (errno:%d)", ORBA_UNIT, __LINE__, szMountPoint, errno);
    }
    return 0 == DetachBusy(szMountPoint);
}

// Called with the lock held, so no writer of the boot device works on a boot partition at the mount
// point: one mounted there was left by a holder that died (the kernel gave its lock back, not its
// mount) or by a program that released the lock without it. Left in place, the new mount of the same
// partition fails with EBUSY and every later run with it; a user inside it makes it busy, and it is
// detached then.
void UnmountLeftOver(const char *szDevice, const char *szMountPoint)
{
    for (int nLeft = 0; nLeft < 16; ++nLeft) {
        TopMount top = TopMountAt(szMountPoint);
        if (!top.blFound || !IsBootDevice(top.device, szDevice)) {
            return;
        }
        if (0 == umount2(szMountPoint, UMOUNT_NOFOLLOW)) {
            syslog(LOG_ERR, "%s(%d): %s was left mounted at %s by an earlier holder of the boot device lock, unmounted",
                   ORBA_UNIT, __LINE__, top.szSource, szMountPoint);
        } else if (EBUSY == errno && DetachedWritable(szMountPoint)) {
            syslog(LOG_ERR,
                   "%s(%d): %s was left mounted at %s by an earlier holder of the boot device lock, busy, detached",
                   ORBA_UNIT, __LINE__, top.szSource, szMountPoint);
        } else {
            syslog(LOG_ERR, "%s(%d): failed to unmount %s left mounted at %s (errno:%d)", ORBA_UNIT, __LINE__,
                   top.szSource, szMountPoint, errno);
            return;
        }
    }
}

// A boot partition mounted at szMountPoint, found from the mount table: any user may mount a filesystem
// of their own on a folder of theirs at a free name in /tmp (fusermount), which is then neither root's
// nor to be looked at by its name; what is not a boot partition is taken down with the folder.
bool BootPartitionMountedAt(const char *szMountPoint, const char *szDevice)
{
    TopMount top = TopMountAt(szMountPoint);
    return top.blFound && IsBootDevice(top.device, szDevice);
}

// Something mounted at szMountPoint in a folder only root may write, so root mounted it: the folder
// is that filesystem's root, with its mode, and is left as it is.
bool RootsMountAt(const char *szMountPoint)
{
    return !OrbaNameIsShared(szMountPoint) && 0 < OrbaMountsAt(szMountPoint);
}

// Lock, mount, and give the lock back when the mount fails. A lock that cannot be taken fails the
// mount: mounting unlocked would let a second writer onto the partition.
int MountLocked(const char *szDevice, const char *szMountPoint)
{
    char szPath[4096];
    snprintf(szPath, sizeof szPath, "%s", szDevice);
    if (1 != ORBABootLock()) {
        return -1;
    }
    // Only the upgrade's own mount point: the EFI partition may be mounted at /boot/efi by the system.
    if (0 == strcmp(ORBA_BOOT_MOUNT_POINT, szMountPoint)) {
        UnmountLeftOver(szPath, szMountPoint);
    }
    if (0 != ORBABootDeviceMount(szPath, szMountPoint)) {
        ORBABootUnlock();
        return -1;
    }
    return 0;
}

// Unmounts only a mount this process made under its own lock: with the lock elsewhere, the mount
// point belongs to the process that holds it.
int UnmountUnlock(const char *szMountPoint)
{
    if (!ORBABootLockHeld()) {
        syslog(LOG_ERR, "%s(%d): boot device lock is not held, %s left as it is", ORBA_UNIT, __LINE__, szMountPoint);
        return 0;
    }
    // A process inside the partition keeps it busy: detached, the mount point is free for the next
    // mount and the rollback. Failed otherwise, the lock is given back all the same: the next holder
    // finds the partition still mounted there and takes it down before its own mount.
    if (0 != umount2(szMountPoint, UMOUNT_NOFOLLOW)) {
        if (EBUSY == errno && 0 == DetachBusy(szMountPoint)) {
            syslog(LOG_ERR, "%s(%d): %s is busy, detached", ORBA_UNIT, __LINE__, szMountPoint);
        } else {
            syslog(LOG_ERR, "%s(%d): failed to unmount %s (errno:%d)", ORBA_UNIT, __LINE__, szMountPoint, errno);
        }
    }
    ORBABootUnlock();
    return 0;
}

}  // namespace

int ORBABootDeviceMount(const char *szDevice, const char *szMountPoint)
{
    if (nullptr == szDevice || nullptr == szMountPoint) {
        syslog(LOG_ERR, "%s(%d): bad parameters", ORBA_UNIT, __LINE__);
        return -1;
    }
    // A mount point in /tmp is root's own folder that no one else may change: a folder of another
    // user's there could be swapped for a file while the partition is unmounted (the verification's
    // pause), and a file or link planted there would fail every mount. Anything else at the name goes.
    int made = 0;
    if (!OrbaPathIsInside(szMountPoint, "/tmp")) {
        made = OLIBCExeclIsolated("/bin/mkdir", "-p", szMountPoint, nullptr);
    } else if (!BootPartitionMountedAt(szMountPoint, szDevice) && !RootsMountAt(szMountPoint)) {
        made = OrbaFixedDirMake(szMountPoint);
    }
    if (0 != made) {
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", ORBA_UNIT, __LINE__);
        return -1;
    }
    // The mount point lies in /tmp, where anyone may put a symbolic link: the partition is mounted on
    // the directory that was opened here, never wherever a link points.
    UniqueFd fd{open(szMountPoint, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd) {
        syslog(LOG_ERR, "%s(%d): mount point %s is not a directory (errno:%d)", ORBA_UNIT, __LINE__, szMountPoint,
               errno);
        return -1;
    }
    char szTarget[64];
    snprintf(szTarget, sizeof szTarget, "/proc/self/fd/%d", fd.get());
    int rc = mount(szDevice, szTarget, "ext2", MS_SILENT, nullptr);
    if (0 != rc && EBUSY != errno) {
        rc = mount(szDevice, szTarget, "vfat", MS_SILENT, nullptr);
    }
    int err = errno;
    fd.reset();
    if (0 == rc) {
        return 0;
    }
    if (EBUSY != err) {
        syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", ORBA_UNIT, __LINE__, szDevice,
               szMountPoint, err);
    }
    return -1;
}

int ORBABootPartitionMountSet(const char *szDevice, int op)
{
    const char *device = nullptr == szDevice ? kPartition2 : szDevice;
    if (1 == op) {
        return MountLocked(device, ORBA_BOOT_MOUNT_POINT);
    }
    return UnmountUnlock(ORBA_BOOT_MOUNT_POINT);
}

int ORBABootEfiMountSet(int op)
{
    if (1 == op) {
        return MountLocked(Partition1(), ORBA_BOOT_EFI_MOUNT_POINT);
    }
    return UnmountUnlock(ORBA_BOOT_EFI_MOUNT_POINT);
}

int ORBABootPartition2Present()
{
    struct stat st;
    return 0 == stat(Partition2(), &st) && S_ISBLK(st.st_mode) ? 1 : 0;
}

int ORBABootPartition1Mount() { return ORBABootPartitionMountSet(Partition1(), 1); }
int ORBABootPartition1Umount() { return ORBABootPartitionMountSet(Partition1(), 0); }
int ORBABootPartition2Mount() { return ORBABootPartitionMountSet(Partition2(), 1); }
int ORBABootPartition2Umount() { return ORBABootPartitionMountSet(Partition2(), 0); }

BootMount::BootMount(BootPartition partition)
    : partition_(partition),
      mounted_(0 == (BootPartition::One == partition ? ORBABootPartition1Mount() : ORBABootPartition2Mount()))
{
}

BootMount::~BootMount() { release(); }

int BootMount::release()
{
    if (!mounted_) {
        return 0;
    }
    mounted_ = false;
    return BootPartition::One == partition_ ? ORBABootPartition1Umount() : ORBABootPartition2Umount();
}
