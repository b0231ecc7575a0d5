// enclosure/topology.h — the enclosure list put into cabling order: the head unit first, then the
// expansion enclosures along the SAS cables. The head's model chooses how the cables run (dual link,
// banana split, dual chain); the walk marks links cabled against the rules invalid, stops at
// enclosures that may not be used, and on multipath systems numbers every expansion enclosure
// through the index record. Topology faults never fail the walk: they shorten the list and come
// back through *pValid and the link marks.
#pragma once

#include "enclosure/enclosure.h"

#define ORBA_ENC_NO_CHECK_LOC "/run/orbasas/enc_no_check_loc"
// The NTB link information of the dual-controller platforms, inside /sys.
#define ORBA_NTB_INFO_ENTRY "kernel/debug/ntb_hw_intel/0000:00:03.0/info"

typedef int (*ORBA_ENC_LIST_SORT_FN)(ENCLOSURE_LIST **pList, int *pValid);

int ORBAEnclosureEnumByValidLink(ENCLOSURE_LIST **ppOut, int *pValid);
ORBA_ENC_LIST_SORT_FN ORBAEnclosureListSortFuncGet(ENCLOSURE_LIST *pList);
int ORBAEnclosureListSortDualLink(ENCLOSURE_LIST **pList, int *pValid);
int ORBAEnclosureListSortedDualLinkGet(ENCLOSURE_LIST **pList, ENCLOSURE_LIST **pOut, int *pValid, int unused);
int ORBAEnclosureListSortBananaSplit(ENCLOSURE_LIST **pList, int *pValid);
int ORBAEnclosureListSortDualChain(ENCLOSURE_LIST **pList, int *pValid);
int ORBAEnclosureHeadUplinkIsValid(ENCLOSURE_LIST *pList, int *pValid);
int DownLinkIsVaild(ENCLOSURE_INFO *pInfo, ENCLOSURE_UNIQUE_ID target);
int DownLinkPairIsConnected(const ENCLOSURE_INFO *pEnc, const ENCLOSURE_INFO *pOther);
int ORBAEnclosureBoardLocGet(const ENCLOSURE_INFO *pInfo, int *pLoc);
int ORBAEnclosureUniqueGet(const ENCLOSURE_INFO *pInfo, ENCLOSURE_UNIQUE_ID *pUnique);
