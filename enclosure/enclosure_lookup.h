// enclosure/enclosure_lookup.h — the enclosure questions the disk library may ask about one disk's
// device, answered from sysfs and the model tables without building the enclosure list: the SAS
// protocol of its target, the SCSI host, expander and phy above it, and the name of the enclosure
// that holds it; and, to place a SAS disk in its slot, the enclosure list read from its cache file or
// snapshot, the enclosure holding a disk number, its id, and the model tables' mapping of a phy to a
// slot. Hardware code includes this header and nothing else of enclosure/.
#pragma once

#include "enclosure/enclosure.h"

// SAS protocol codes of ORBAEnclosureSASProtocolGet.
enum {
    ORBA_SAS_PROTOCOL_UNKNOWN = 0,
    ORBA_SAS_PROTOCOL_SATA = 1,
    ORBA_SAS_PROTOCOL_SMP = 2,
    ORBA_SAS_PROTOCOL_STP = 3,
    ORBA_SAS_PROTOCOL_SSP = 4,
};

// ORBAEnclosureSASSysfsAttrGetFromDisk types.
enum {
    ORBA_SAS_ATTR_PHY = 0,
    ORBA_SAS_ATTR_EXPANDER = 1,
    ORBA_SAS_ATTR_HOST = 2,
};

// The model of the disk's enclosure without the "Orbalith-" prefix: 0, or -1.
int ORBAEnclosureModelNameGetByDev(const char *szDevice, char *szBuf, int cbBuf);
// The enclosure's name: its model for the internal enclosure, "<model>-<id>" for an expansion
// enclosure: 0, or -1.
int ORBAEnclosureEncNameGetByDev(const char *szDevice, char *szBuf, int cbBuf);
// The body of the two above (blWithEncId 0 and 1).
int ORBAEnclosureModelGetByDev(const char *szDevice, char *szBuf, int cbBuf, int blWithEncId);
// The SCSI host and the deepest expander above the disk (empty when it hangs on the controller): 0, or -1.
int ORBAEnclosureDiskHostExpanderNameGet(const char *szDisk, char *szHost, int cbHost, char *szExpander,
                                         int cbExpander);
// The name of the disk's phy, expander or host (ORBA_SAS_ATTR_*): 0, or -1.
int ORBAEnclosureSASSysfsAttrGetFromDisk(int type, const char *szDisk, char *szBuf, int cbBuf);
// ORBA_SAS_PROTOCOL_* of the disk's target; ORBA_SAS_PROTOCOL_UNKNOWN on any failure.
int ORBAEnclosureSASProtocolGet(const char *szDevice);

// The enclosure list from the cache file (enumerated and cached when there is none) or from the
// snapshot of disks whose device is gone: 0, or -1. Freed with ORBAEnclosureListFree.
int ORBAEnclosureListCacheGet(ENCLOSURE_LIST **ppList);
int ORBAEnclosureSnapShotGet(ENCLOSURE_LIST **ppList);
void ORBAEnclosureListFree(ENCLOSURE_LIST *pList);
// The enclosure whose disk or cache slots hold the sas<diskId> disk: 0, or -1.
int ORBAEnclosureGetByDiskId(ENCLOSURE_LIST *pList, ENCLOSURE_INFO **ppOut, int diskId);
// The enclosure's id (the snapshot's twin has a name of its own): 0, or -1.
int ORBAEnclosureIdGet(const ENCLOSURE_INFO *pInfo, int *pId);
int ORBAEnclosureEncIdGet(const ENCLOSURE_INFO *pInfo, int *pId);

// Model ids of a SCSI host ("host<n>") and of an expander named under /sys/class/sas_expander/, the
// enclosure model each belongs to, and the ORBA_SAS_PHY_TYPE of one of its phys (-1 outside the
// tables); the disk slots of an enclosure model (-1 for an id without a row).
int ORBAEnclosureDirectHostModelIdGet(const char *szHostName);
int ORBAEnclosureExpanderModelIdGet(const char *szExpanderName);
int ORBAEnclosureModelIdGetByHBAId(int hbaId);
int ORBAEnclosureModelIdGetByExpanderId(int expanderId);
int ORBAEnclosureDirectHostPhyMapping(int hbaId, int phy);
int ORBAEnclosureExpanderPhyMapping(int expanderId, int phy);
int ORBAEnclosureModelDiskMaxGet(int model);
