/*
 * Binds the platform device table to the Linux system calls and hands out the table currently in
 * use through a replaceable pointer.
 */
#include "hardware/system/platform_dev.h"

#include "core/retry_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int RealOpen(const char *szPath, int flags)
{
    // No mode is passed on, so flags must not contain O_CREAT.
    return open(szPath, flags | O_CLOEXEC);
}

int RealIoctl(int fd, unsigned long request, void *pArg)
{
    return ioctl(fd, request, pArg);
}

ssize_t RealWrite(int fd, const void *pBuf, size_t cb)
{
    return OLIBCProcWrite(fd, pBuf, cb);
}

int RealClose(int fd)
{
    return close(fd);
}

}  // namespace

// Without this extern declaration the const table would be local to its source file.
extern const ORBA_PLATFORM_DEV_OPS gOrbaPlatformDevLinuxOps;
const ORBA_PLATFORM_DEV_OPS gOrbaPlatformDevLinuxOps = {RealOpen, RealIoctl, RealWrite, RealClose};

extern const ORBA_PLATFORM_DEV_OPS *gpOrbaPlatformDevOps;
// Initialised at compile time, so code running in static constructors already finds a table.
constinit const ORBA_PLATFORM_DEV_OPS *gpOrbaPlatformDevOps = &gOrbaPlatformDevLinuxOps;

const ORBA_PLATFORM_DEV_OPS *ORBAPlatformDevOps()
{
    return gpOrbaPlatformDevOps;
}
