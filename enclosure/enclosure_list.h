// enclosure/enclosure_list.h — the enclosure list built from what the kernel shows of the SAS
// topology, and the ways into it: by identity, by disk, the head of the chain and the next enclosure
// down the cabling, the SES device of an enclosure and its enclosure id. The enumeration starts from
// nothing each time; ordering by cabling is enclosure/topology.h's, caching enclosure/list_cache.h's.
#pragma once

#include "enclosure/enclosure.h"

#define ORBA_SAS_ENCLOSURE_ID_MAPPING "/run/orbasas/sas_enclosure_id_mapping"

// 0 with the new list in *ppList (NULL when a dual-head model has no expander); -1 with *ppList NULL.
int ORBAEnclosureListEnum(ENCLOSURE_LIST **ppList);
int ORBAEnclosureListInit(ENCLOSURE_LIST **ppNode);
void ORBAEnclosureListFree(ENCLOSURE_LIST *pList);
int ORBAEnclosureListRemove(ENCLOSURE_LIST **ppList, ENCLOSURE_LIST *pNode);
int ORBAEnclosureGet(ENCLOSURE_LIST *pList, ENCLOSURE_INFO **ppOut, ENCLOSURE_UNIQUE_ID unique);
int ORBAEnclosureGetByDiskId(ENCLOSURE_LIST *pList, ENCLOSURE_INFO **ppOut, int diskId);
ENCLOSURE_LIST *EncHeadGet(ENCLOSURE_LIST *pList);
ENCLOSURE_LIST *EncListNextGet(ENCLOSURE_LIST *pList, ENCLOSURE_LIST *pCurrent, ENCLOSURE_LIST *pHostHead);
ENCLOSURE_UNIQUE_ID EncListMultipathNextUniqueGet(ENCLOSURE_LIST *pHostHead, ENCLOSURE_LIST *pList);
int ORBAEnclosureHandlerSelect(const ENCLOSURE_INFO *pInfo, char *szBuf, int cbBuf);
int ORBAEnclosureIdGet(const ENCLOSURE_INFO *pInfo, int *pId);
int ORBAEnclosureEncIdGet(const ENCLOSURE_INFO *pInfo, int *pId);
int ORBAEnclosureIdGetByPath(const ENCLOSURE_INFO *pInfo, int *pId, const char *szMappingFile);
int ORBAEnclosureDiskIdGetByPath(const char *szPath, int *pDiskId);

// Where a serialized record's enclosure id lies: right after the last part the record carries in its
// block (its expander images, else its HBA images, else its arrays, else the record itself).
const void *ORBAEnclosureSerializedIdAddress(const ENCLOSURE_INFO *pInfo);

// Multipath merge of the native records of each dual-path enclosure.
int ORBAEnclosureMultipathEnclosureMerge(ENCLOSURE_LIST **ppList);
ENCLOSURE_INFO *ORBAEnclosureMultipathInfoCreate(ENCLOSURE_INFO *pPrimary, ENCLOSURE_INFO *pSecondary);
int ORBAEnclosureMultipathIsPrimary(const ENCLOSURE_INFO *pInfo);
int ORBAEnclosureMultipathDiskIdsMerge(const int *pA, const int *pB, int n, int **ppOut);
int ORBAEnclosureMultipathDiskIdGet(int nativeDiskId);
