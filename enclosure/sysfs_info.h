// enclosure/sysfs_info.h — fills the enclosure records from what the SAS transport layer shows in
// sysfs and what the expanders answer over SMP: the pseudo enclosure of the system's own
// controllers, the disk number in every slot and the far end of every wide port. A link or disk
// that cannot be read is not fatal: it marks the list "not ready" so that the cache layer enumerates
// again. Paths are written from the root of /sys, as the pattern walk of enclosure/sys_readers.h
// hands them back.
#pragma once

#include "enclosure/discovery.h"
#include "enclosure/enclosure.h"

int ORBAEnclosurePseudoEncInfoGet(ENCLOSURE_INFO **ppInfo);
int ORBAEnclosureDirectHostEncInfoGet(ENCLOSURE_LIST *pList, int *pNotReady);
int ORBAEnclosureInfoGet(ENCLOSURE_LIST *pList, int *pNotReady);
int HostDiskStatusGet(ENCLOSURE_INFO *pInfo, int hostId, int hbaModelId);
// 0 when an expander phy of known use is wired to the host phy, 1 when nothing is, -1 on failure.
int HostPhyRemoteAddrGet(int hostId, int hostPhy, unsigned long long *pAddr, int *pPhyUsage, char *szExpanderName,
                         unsigned long long hbaAddr);
int EnclosureDiskStatusGet(ENCLOSURE_INFO *pInfo, const EXPANDER_INFO_LIST *pExpander,
                           const ORBA_SMP_PHY_LIST *pPhyList);
// szDiskPath: a disk's "block:<disk>" entry below an end device.
int EnclosureDiskPhyTypeGet(const char *szDiskPath, const ORBA_SMP_PHY_LIST *pPhyList, int *pPhyType,
                            int expanderId);
