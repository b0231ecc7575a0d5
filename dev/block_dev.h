// dev/block_dev.h — block devices through one small table of operations: open, the size
// ioctl BLKGETSIZE64 and close. The shipped program runs the Linux calls; unit tests and the probe
// install a scripted table (dev/block_dev_testing.h, defined only in the fakes library), so
// code that asks a device its size can be tried without one. Other device families follow the same
// shape: a table, a handle that keeps the table it opened with, and a testing header.
#pragma once

#include <fcntl.h>

struct ORBA_BLOCK_DEV_OPS {
    int (*pfnOpen)(const char *szPath, int flags);             // as open(2)
    int (*pfnSizeGet)(int fd, unsigned long long *pullBytes);  // ioctl BLKGETSIZE64: 0, or -1 with errno
    int (*pfnClose)(int fd);                                   // as close(2)
};

// The table in use.
const ORBA_BLOCK_DEV_OPS *ORBABlockDevOps();

// One open block device. It closes through the table it was opened with, so a table replaced while
// the device is open never receives a descriptor it did not hand out.
class BlockDev {
public:
    // Opens with O_CLOEXEC added to flags.
    explicit BlockDev(const char *szPath, int flags = O_RDONLY);
    ~BlockDev();
    BlockDev(const BlockDev &) = delete;
    BlockDev &operator=(const BlockDev &) = delete;

    explicit operator bool() const { return 0 <= fd_; }
    // The device's size in bytes: 0, or -1 with errno.
    int SizeGet(unsigned long long *pullBytes) const;

private:
    const ORBA_BLOCK_DEV_OPS *ops_;
    int fd_;
};
