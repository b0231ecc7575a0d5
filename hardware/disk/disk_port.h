// hardware/disk/disk_port.h — the kind of port every block device belongs to, and the devices of one
// kind under /sys/block. The internal, eSATA, USB and cache bit maps of the system info file tell sd
// disks apart by their sd index; device-name patterns, the adapter cards and the NVMe slot tables
// tell the others. A port-type lookup never fails with -1: every failure is type 0.
#pragma once

#include "core/list.h"

enum {
    ORBA_DISK_PORT_NONE = 0,
    ORBA_DISK_PORT_INTERNAL = 1,
    ORBA_DISK_PORT_ESATA = 2,
    ORBA_DISK_PORT_EUNIT = 3,
    ORBA_DISK_PORT_USB = 4,
    ORBA_DISK_PORT_BOOT = 5,
    ORBA_DISK_PORT_ISCSI = 6,
    ORBA_DISK_PORT_CACHE = 7,
    ORBA_DISK_PORT_OTHER = 8,
    ORBA_DISK_PORT_MMC = 9,
    ORBA_DISK_PORT_BLOCKED = 10,
    ORBA_DISK_PORT_SYSTEM = 11,
};
typedef int ORBA_DISK_PORT_TYPE;

#define ORBA_DISK_PORT_CFG_FILE "/etc.defaults/orbainfo.conf"

int ORBADiskPortTypeGet(const char *path);
// Port type of an sd name (no "/dev/") from the bit maps: 0, 1, 2, 3, 4, 6, 7 or 8.
int ORBADiskPortTypeGetByPortCfg(const char *szName);

// Appends the last component of every match of the patterns whose port type is wanted (any type but
// 10 without pTypes). 0, or -1.
int ORBADiskPathGlobAndPortCheck(POLIBSZLIST pPatterns, const int *pTypes, int nTypes, POLIBSZLIST *ppOut);

// Appends the device names of one port type, then sorts the output list. 0, or -1.
int ORBADiskPortEnum(int portType, POLIBSZLIST *ppOut);
int ORBADiskPortEnumInternal(POLIBSZLIST *ppOut);
int ORBADiskPortEnumM2Cache(POLIBSZLIST *ppOut);
int ORBADiskPortEnumU2Nvme(POLIBSZLIST *ppOut);
int ORBADiskPortEnumSystemDisk(POLIBSZLIST *ppOut);

// Blank-separated names of every device behind a port multiplier into szBuf; with blOpenTest only
// those that open read-write. 0 when a name was written, -1 otherwise (0xBE00 when the next name does
// not fit; the names before it stay).
int ORBADiskPortEnumEunit(int blOpenTest, char *szBuf, int cbBuf);

// Whether a device may be used: 1 usable, 0 not, negative on error. Only M.2 SATA and NVMe devices
// can be refused, by the adapter card they sit on.
int ORBADiskCheckValid(const char *path);
