// hardware/disk/dm_lookup.h — the one disk question the enclosure library may ask the disk library:
// the physical disk behind a device, which on a multipath model is the first slave of its
// device-mapper device. Enclosure code includes this header and nothing else of hardware/.
#pragma once

// The physical disk's name (no "/dev/") into szDiskName: the first slave with multipath support,
// else the device's own name without partition. 0, or -1 (bad arguments store 0x0D00; a name that
// does not fit is never handed back cut).
int ORBADiskDmDiskNameGet(const char *szDevice, char *szDiskName, int cbDiskName);
