// dev/mtd_dev.h — the raw flash (MTD) devices of machines whose firmware lives in flash partitions, and
// the partition-table requests of a flash with one MSys partition table, through one small table of
// operations: open, ioctl and close. The shipped program runs the Linux calls; unit tests and the probe
// install a scripted flash (dev/mtd_dev_testing.h, defined only in the fakes library).
#pragma once

#include <cstdint>
#include <fcntl.h>

// The MSys partition-table requests on /dev/mtd0 (type character 'M').
#define ORBA_MSYS_IOCTL_PARTITION_SET 0x40044D18UL  // write, ORBA_MSYS_PARTITION: one row of the new layout
#define ORBA_MSYS_IOCTL_FORMAT 0x40084D19UL         // write, ORBA_MSYS_LAYOUT: format with the rows set
#define ORBA_MSYS_IOCTL_LAYOUT_GET 0x80084D1AUL     // read, ORBA_MSYS_LAYOUT: the layout in use

enum { ORBA_MSYS_PARTITION_MAX = 3 };

// One binary partition of the new layout, its size in erase blocks (4 bytes).
typedef struct {
    uint16_t index;  // 0 .. ORBA_MSYS_PARTITION_MAX - 1
    uint16_t blocks;
} ORBA_MSYS_PARTITION;
static_assert(sizeof(ORBA_MSYS_PARTITION) == 4);

// A layout (8 bytes): the number of binary partitions and each one's size in erase blocks, in flash
// order from the start of the device; the rows past count are 0.
typedef struct {
    uint16_t count;
    uint16_t blocks[ORBA_MSYS_PARTITION_MAX];
} ORBA_MSYS_LAYOUT;
static_assert(sizeof(ORBA_MSYS_LAYOUT) == 8);

struct ORBA_MTD_DEV_OPS {
    int (*pfnOpen)(const char *szPath, int flags);               // as open(2)
    int (*pfnIoctl)(int fd, unsigned long request, void *pArg);  // as ioctl(2): 0, or -1 with errno
    int (*pfnClose)(int fd);                                     // as close(2)
};

// The table in use.
const ORBA_MTD_DEV_OPS *ORBAMtdDevOps();

// One open flash device. It closes through the table it was opened with.
class MtdDev {
public:
    // Opens with O_CLOEXEC added to flags.
    explicit MtdDev(const char *szPath, int flags = O_RDWR);
    ~MtdDev();
    MtdDev(const MtdDev &) = delete;
    MtdDev &operator=(const MtdDev &) = delete;

    explicit operator bool() const { return 0 <= fd_; }
    // 0, or -1 with errno.
    int PartitionSet(const ORBA_MSYS_PARTITION &row) const;
    int Format(const ORBA_MSYS_LAYOUT &layout) const;
    int LayoutGet(ORBA_MSYS_LAYOUT *pLayout) const;

private:
    int Ioctl(unsigned long request, void *pArg) const;
    const ORBA_MTD_DEV_OPS *ops_;
    int fd_;
};
