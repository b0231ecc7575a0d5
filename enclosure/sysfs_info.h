// enclosure/sysfs_info.h — fills the enclosure records from what the SAS transport layer shows in
// sysfs and what the expanders answer over SMP: the pseudo enclosure of the system's own
// controllers, the disk number in every slot and the far end of every wide port. A link or disk
// that cannot be read is not fatal: it marks the list "not ready" so that the cache layer enumerates
// again. The small sysfs readers the rest of the library shares sit here too.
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
int EnclosureDiskPhyTypeGet(const char *szDiskPath, const ORBA_SMP_PHY_LIST *pPhyList, int *pPhyType,
                            int expanderId);
int ORBAEnclosureHostControllerModelGet(const char *szHostName, char *szBuf, int cbBuf);
int ORBAEnclosureSASAddressGet(const char *szPath, unsigned long long *pAddress);
int ORBAEnclosureFileContentGet(const char *szPath, char *szBuf, int cbBuf);
int ORBAEnclosureUpperLayerDeviceNameGet(const char *szExpanderName, char *szBuf, int cbBuf);
