// enclosure/enclosure_list.h — the enclosure list built from what the kernel shows of the SAS
// topology, and the ways into it: by identity, by disk, the head of the chain and the next enclosure
// down the cabling, and an enclosure's id. The enumeration starts from nothing each time; the nodes
// and records are enclosure/enclosure_info.h's, ordering by cabling enclosure/topology.h's, caching
// enclosure/list_cache.h's.
#pragma once

#include "enclosure/enclosure.h"
#include "enclosure/enclosure_info.h"

#define ORBA_SAS_ENCLOSURE_ID_MAPPING "/run/orbasas/sas_enclosure_id_mapping"

// 0 with the new list in *ppList (NULL when a dual-head model has no expander); -1 with *ppList NULL.
int ORBAEnclosureListEnum(ENCLOSURE_LIST **ppList);
int ORBAEnclosureGet(ENCLOSURE_LIST *pList, ENCLOSURE_INFO **ppOut, ENCLOSURE_UNIQUE_ID unique);
int ORBAEnclosureGetByDiskId(ENCLOSURE_LIST *pList, ENCLOSURE_INFO **ppOut, int diskId);
ENCLOSURE_LIST *EncHeadGet(ENCLOSURE_LIST *pList);
ENCLOSURE_LIST *EncListNextGet(ENCLOSURE_LIST *pList, ENCLOSURE_LIST *pCurrent, ENCLOSURE_LIST *pHostHead);
ENCLOSURE_UNIQUE_ID EncListMultipathNextUniqueGet(ENCLOSURE_LIST *pHostHead, ENCLOSURE_LIST *pList);
// The id kept in a serialized record, else the one the id mapping gives (enclosure/sys_readers.h).
int ORBAEnclosureIdGet(const ENCLOSURE_INFO *pInfo, int *pId);
int ORBAEnclosureEncIdGet(const ENCLOSURE_INFO *pInfo, int *pId);

// Where a serialized record's enclosure id lies: right after the last part the record carries in its
// block (its expander images, else its HBA images, else its arrays, else the record itself).
const void *ORBAEnclosureSerializedIdAddress(const ENCLOSURE_INFO *pInfo);
