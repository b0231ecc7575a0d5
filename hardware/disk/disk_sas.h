// hardware/disk/disk_sas.h — where a SAS disk sits: its slot, enclosure unit and kind come from the
// enclosure library's record of the enclosures (the cache list, else the snapshot of disks that are
// gone), not from the device name; on dual-head models, where the list is not used, from the phy the
// disk is cabled to and the model tables. Also the name and model of the unit that holds any disk.
#pragma once

#include "enclosure/enclosure_lookup.h"

// Slot, unit (NULL on dual-head models), partition (may be NULL) and disk kind (a port type) of a
// device named sas<n>, usb<n>, iscsi... or orbaboot...: 0, or -1. Other names: 0, nothing written.
int ORBADiskSasPathParse(const char *szDevice, int *pSlot, int *pUnit, int *pPartition, int *pDiskType);
// The same for a base name sas<n> from the cached enclosure list, or from the snapshot list.
int ORBADiskSasPathParseFromEnclosure(const char *szBase, int *pSlot, int *pUnit, int *pDiskType);
int ORBADiskSasPathParseFromSnapShot(const char *szBase, int *pSlot, int *pUnit, int *pDiskType);
// Slot (NULL: not written) and kind of disk number diskId in one enclosure: a disk slot (kind 1 in the
// internal enclosure, 3 elsewhere) or a cache slot after the disk slots (kind 7): 0, or -1.
int ORBADiskSasPathSlotLookup(ENCLOSURE_INFO *pEnc, int diskId, int *pSlot, int *pDiskType);

// The name of the unit that holds the disk: the enclosure's or port-multiplier unit's name for a disk
// in an expansion unit ("Enclosure-<n>" when it cannot be found), the platform model for other disks
// when flag is set (buf untouched with flag 0): 0, or -1. The model form gives the enclosure's model
// without its id.
int ORBADiskLocateHostGet(const char *path, char *buf, int len, int flag);
int ORBADiskLocateHostModelGet(const char *path, char *buf, int len, int flag);

// The kinds of the names that need no enclosure: usb<n> (slot n; kind 8 above usbPorts, else 4),
// iscsi (6), orbaboot (5). 1 for a sas name (placed through the enclosures), 0 otherwise; a name of
// none of these prefixes writes nothing.
int ORBADiskSasPrefixParse(const char *szBase, int usbPorts, int *pSlot, int *pDiskType);
// Slot and kind of a disk on phy type phyType (ORBA_SAS_PHY_TYPE) of an enclosure of model encModel,
// as the dual-head road finds them: head units' cache phys after their disk slots (kind 7), their
// other phys (kind 1) and expansion enclosures' phys (kind 3) at phy type - 6. Models of neither kind
// write nothing. 0, or -1 for a head model without a row.
int ORBADiskSasPhyClassify(int encModel, int phyType, int *pSlot, int *pDiskType);

// Within one enumeration each SAS disk would read and decode the enclosure cache file (or the snapshot)
// again, for its port type and again for its record. While a hold lives the enclosure road reads each
// list once, on first need, and uses that copy (or that failure) for every disk; the outermost hold
// frees it.
class OrbaDiskSasListHold {
public:
    OrbaDiskSasListHold();
    ~OrbaDiskSasListHold();
    OrbaDiskSasListHold(const OrbaDiskSasListHold &) = delete;
    OrbaDiskSasListHold &operator=(const OrbaDiskSasListHold &) = delete;
};
