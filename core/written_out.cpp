#include "core/written_out.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

#include "core/sync_ops.h"

namespace {

// The block device that holds the filesystem of fdDir, opened now, or none: a filesystem without a
// device of its own (major 0: tmpfs, a pseudo filesystem) or one whose node is not in /dev.
UniqueFd DeviceOf(int fdDir)
{
    struct stat st;
    if (0 != fstat(fdDir, &st) || 0 == major(st.st_dev)) {
        return UniqueFd{};
    }
    DIR *d = opendir("/dev");
    if (nullptr == d) {
        return UniqueFd{};
    }
    UniqueFd dev;
    while (struct dirent *ent = readdir(d)) {
        struct stat node;
        if (0 != fstatat(dirfd(d), ent->d_name, &node, AT_SYMLINK_NOFOLLOW) || !S_ISBLK(node.st_mode) ||
            node.st_rdev != st.st_dev) {
            continue;
        }
        // Read-only and without waiting: the device is only ever asked, never written through.
        UniqueFd fd{openat(dirfd(d), ent->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
        if (fd && 0 == fstat(fd.get(), &node) && S_ISBLK(node.st_mode) && node.st_rdev == st.st_dev) {
            dev = std::move(fd);
            break;
        }
    }
    closedir(d);
    return dev;
}

}  // namespace

bool OrbaWriteCheck::Open(const char *szDir)
{
    if (nullptr == szDir || '\0' == szDir[0]) {
        errno = EINVAL;
        return false;
    }
    Close();
    UniqueFd dir{open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    return dir && Open(std::move(dir));
}

bool OrbaWriteCheck::Open(UniqueFd dir)
{
    dev_.reset();
    dir_ = std::move(dir);
    if (!dir_) {
        errno = EBADF;
        return false;
    }
    dev_ = DeviceOf(dir_.get());
    return true;
}

int OrbaWriteCheck::WrittenOut()
{
    if (!dir_) {
        errno = EBADF;
        return -1;
    }
    int err = 0;
    // A kernel older than syncfs (ENOSYS) has no way to tell this check of a failed writeback of the
    // filesystem: its failure stands, whatever the device says below.
    if (0 != OrbaSyncOpsGet()->pfnSyncfs(dir_.get())) {
        err = errno;
    }
    // Asked even after a failure above, so that a later ask hears only what failed after this one.
    if (dev_ && 0 != OrbaSyncOpsGet()->pfnFsync(dev_.get()) && 0 == err) {
        err = errno;
    }
    if (0 != err) {
        errno = err;
        return -1;
    }
    return 0;
}
