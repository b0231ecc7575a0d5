// hardware/system/platform_dev.h — the calls that reach the platform's character devices (the BIOS
// device, MTD and the front panel's serial lines) through one small table. The shipped program runs
// the Linux calls; unit tests and the probe install a scripted device
// (hardware/system/platform_dev_testing.h, defined only in the fakes library).
#pragma once

#include <cstddef>
#include <sys/types.h>

struct ORBA_PLATFORM_DEV_OPS {
    int (*pfnOpen)(const char *szPath, int flags);               // as open(2), O_CLOEXEC added
    int (*pfnIoctl)(int fd, unsigned long request, void *pArg);  // as ioctl(2)
    ssize_t (*pfnWrite)(int fd, const void *pBuf, size_t cb);    // as write(2), retried on EINTR
    int (*pfnClose)(int fd);                                     // as close(2)
};

// The table in use.
const ORBA_PLATFORM_DEV_OPS *ORBAPlatformDevOps();
