// hardware/disk/disk_name.h — device names are the library's keys (sda, sda3, sdga, sas12p1, nvc1,
// nvme0n1p2, sysd1, mmcblk0p1, with or without "/dev/"). These calls split a name into its disk and
// partition, fold sd letters into an index and turn a name into the parsed location of its disk.
//
// Two partition grammars: after the last "p" (nvme0n1p2: nvme0n1, 2; mmcblk, nvc, nvme and sysd names,
// and every name on SAS models) and from the first digit 1-9 (sda3: sda, 3).
#pragma once

#include "hardware/disk/disk_info.h"

// Past a leading "/dev/" (the fifth character must be '/'), else path itself; NULL for NULL.
const char *ORBADiskDevPrefixStrip(const char *path);

// 0-based index of the sd letters in bijective base 26 (a 0, z 25, aa 26); the first character that
// is not a-z ends the letters. -1 without a letter or with more than six (the index would overflow).
int ORBADiskSdIndexGet(const char *szName);

// The partition number (0 for none) with the partition-less name in szBase; -1 with 0x0D00 for bad
// arguments, -1 when no base can be read or it does not fit cbBase.
int ORBADiskPartitionNumGet(const char *szName, char *szBase, int cbBase);

// The path without its partition number into szDiskPath; 0, or -1 for bad arguments or a buffer not
// longer than the path.
int ORBADiskPartitionNumRemove(const char *szPartPath, char *szDiskPath, int cb);

// The name without "/dev/" and partition; 0, or -1.
int ORBADevNameGet(const char *szPath, char *szDevName, int cbDevName);
// The partition number (0 for none) with the partition-less name (without "/dev/") in szDevName; -1
// with 0x0D00 for bad arguments, -1 when the name cannot be read or does not fit.
int ORBADevPartitionGet(const char *szDevPartName, char *szDevName, int cbDevName);

// The container bit of a port type; 0, or -1 (container untouched) for a type without one.
int ORBADiskPortToContainer(int portType, int *pContainer);

// 1 when the path names a system device ("sysd"), 2 when not, 0 for NULL.
int ORBADiskIsSysDevice(const char *path);
// A list filter removing nodes without a record and system devices.
int ORBADiskSysDeviceFilter(DISK_INFO_LIST *pNode);

// The location of the device's disk. 0, or -1 (0x0D00 for NULL) with out unchanged.
int ORBADiskPathParse(const char *path, DISK_PATH_INFO *pOut);

// Index (ATA port) and slot (PCI slot of its adapter card, 0 on board) of an M.2 SATA ("nvc") device.
int ORBADiskIndexAndSlotGet(const char *path, int *pIndex, int *pSlot);
