// hardware/disk/disk_dm.h — device-mapper devices and the physical disks behind them. On multipath
// models a disk may show as a device-mapper device whose paths are its sysfs "slaves"; every question
// about the physical disk (its name, whether it runs) goes through the list of those.
#pragma once

#include "core/list.h"
#include "hardware/disk/dm_lookup.h"

// 1 for a device-mapper device, 0 when not or on error.
int ORBADiskIsDeviceMapper(const char *szDevice);
// The slaves of a device-mapper device (waiting up to 22 listings for one or two), else the device
// name itself. 0 with a new list in *ppslDiskList, or -1.
int ORBADiskDmSlaveListGet(const char *szDevice, POLIBSZLIST *ppslDiskList);
// The slave list on multipath models, else a one-item list of the device name. 0, or -1.
int ORBADiskDmDiskListGet(const char *szDevice, POLIBSZLIST *ppslDiskList);
// 1 when the device (one of its paths) is running, else 0.
int ORBADiskIsRunning(const char *path);
