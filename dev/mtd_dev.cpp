/*
 * Opens flash devices and sends the three partition-table requests through one private Ioctl,
 * which turns away a handle whose open failed before the table is reached. A handle takes the
 * table in use when it is built and closes through it.
 */
#include "dev/mtd_dev.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int LinuxOpen(const char *szPath, int flags)
{
    return open(szPath, flags);
}

int LinuxIoctl(int fd, unsigned long request, void *pArg)
{
    // A positive ioctl result becomes 0, because the table promises only 0 or -1.
    return 0 > ioctl(fd, request, pArg) ? -1 : 0;
}

int LinuxClose(int fd)
{
    return close(fd);
}

}  // namespace

extern const ORBA_MTD_DEV_OPS gOrbaMtdDevLinuxOps;
const ORBA_MTD_DEV_OPS gOrbaMtdDevLinuxOps = {LinuxOpen, LinuxIoctl, LinuxClose};

extern const ORBA_MTD_DEV_OPS *gpOrbaMtdDevOps;
constinit const ORBA_MTD_DEV_OPS *gpOrbaMtdDevOps = &gOrbaMtdDevLinuxOps;

const ORBA_MTD_DEV_OPS *ORBAMtdDevOps()
{
    return gpOrbaMtdDevOps;
}

MtdDev::MtdDev(const char *szPath, int flags) : ops_(ORBAMtdDevOps()), fd_(-1)
{
    if (nullptr == szPath) {
        errno = EINVAL;
        return;
    }
    fd_ = ops_->pfnOpen(szPath, flags | O_CLOEXEC);
}

MtdDev::~MtdDev()
{
    if (0 <= fd_) {
        ops_->pfnClose(fd_);
    }
}

int MtdDev::Ioctl(unsigned long request, void *pArg) const
{
    if (0 > fd_) {
        errno = EBADF;
        return -1;
    }
    return ops_->pfnIoctl(fd_, request, pArg);
}

int MtdDev::PartitionSet(const ORBA_MSYS_PARTITION &row) const
{
    // The ioctl takes a pointer to non-const, so it gets a copy and the caller's row stays as it
    // was.
    ORBA_MSYS_PARTITION copy = row;
    return Ioctl(ORBA_MSYS_IOCTL_PARTITION_SET, &copy);
}

int MtdDev::Format(const ORBA_MSYS_LAYOUT &layout) const
{
    ORBA_MSYS_LAYOUT copy = layout;
    return Ioctl(ORBA_MSYS_IOCTL_FORMAT, &copy);
}

int MtdDev::LayoutGet(ORBA_MSYS_LAYOUT *pLayout) const
{
    if (nullptr == pLayout) {
        errno = EINVAL;
        return -1;
    }
    return Ioctl(ORBA_MSYS_IOCTL_LAYOUT_GET, pLayout);
}
