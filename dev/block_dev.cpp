/*
 * Opens a block device for the lifetime of an object and asks its size, with each system call
 * going through a replaceable table of functions.
 */
#include "dev/block_dev.h"

#include <cerrno>
#include <cstdint>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int LinuxOpen(const char *szPath, int flags)
{
    return open(szPath, flags);
}

int LinuxSizeGet(int fd, unsigned long long *pullBytes)
{
    // Filled first, so a failed ioctl leaves *pullBytes untouched.
    uint64_t bytes = 0;
    if (0 > ioctl(fd, BLKGETSIZE64, &bytes)) {
        return -1;
    }
    *pullBytes = bytes;
    return 0;
}

int LinuxClose(int fd)
{
    return close(fd);
}

}  // namespace

// Without this declaration the const object would have internal linkage.
extern const ORBA_BLOCK_DEV_OPS gOrbaBlockDevLinuxOps;
const ORBA_BLOCK_DEV_OPS gOrbaBlockDevLinuxOps = {LinuxOpen, LinuxSizeGet, LinuxClose};

extern const ORBA_BLOCK_DEV_OPS *gpOrbaBlockDevOps;
constinit const ORBA_BLOCK_DEV_OPS *gpOrbaBlockDevOps = &gOrbaBlockDevLinuxOps;

const ORBA_BLOCK_DEV_OPS *ORBABlockDevOps()
{
    return gpOrbaBlockDevOps;
}

// The table is kept per object, so a later switch of the global pointer cannot split an open from
// its close.
BlockDev::BlockDev(const char *szPath, int flags) : ops_(ORBABlockDevOps()), fd_(-1)
{
    if (nullptr == szPath) {
        errno = EINVAL;
        return;
    }
    fd_ = ops_->pfnOpen(szPath, flags | O_CLOEXEC);
}

BlockDev::~BlockDev()
{
    if (0 <= fd_) {
        ops_->pfnClose(fd_);
    }
}

int BlockDev::SizeGet(unsigned long long *pullBytes) const
{
    if (0 > fd_ || nullptr == pullBytes) {
        errno = 0 > fd_ ? EBADF : EINVAL;
        return -1;
    }
    return ops_->pfnSizeGet(fd_, pullBytes);
}
