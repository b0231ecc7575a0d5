// hardware/disk/disk_path.h — device paths of the system's own disks.
#pragma once

// The system partition's device path ("/dev/md0", "/dev/sda5" or "/dev/sda1" by model) into buf
// (the upgrade driver passes 32 bytes); 0, or -1 for bad arguments and on SAS models.
int ORBADiskSysDevicePathGet(char *buf, int len);
