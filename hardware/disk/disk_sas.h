// hardware/disk/disk_sas.h — where a SAS disk sits: its slot, enclosure unit and kind come from the
// enclosure library's record of the enclosures, not from the device name.
#pragma once

// Slot, unit (NULL on dual-head models), partition and disk kind (a port type) of a SAS device.
// 0, or -1 with *pDiskType 0.
int ORBADiskSasPathParse(const char *szDevice, int *pSlot, int *pUnit, int *pPartition, int *pDiskType);
