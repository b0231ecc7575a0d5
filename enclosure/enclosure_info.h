// enclosure/enclosure_info.h — the records of enclosure/enclosure.h as plain values: a new record
// sized by its model row, the frees of a record and of its chains, the few fields callers read
// through a call, and the nodes of the enclosure list (made, linked, unlinked, freed). Nothing here
// reads the system.
#pragma once

#include "enclosure/enclosure.h"

// A zeroed record with the arrays and counts of the model's row: 0; -1 for a model without a row,
// -1 with 0x0D00 for a NULL out-pointer, 0x0200 when an allocation fails.
int ORBAEnclosureInfoInit(ENCLOSURE_INFO **ppEncInfo, ORBA_SAS_ENC_MODEL_ID model);
// Frees the record, its arrays and chains, and the native records of a multipath record.
void ORBAEnclosureInfoFree(ENCLOSURE_INFO *pEncInfo);
void ORBAEnclosureHBAInfoListFree(HBA_INFO_LIST *pList);
void ORBAEnclosureExpanderInfoListFree(EXPANDER_INFO_LIST *pList);
int ORBAEnclosureIsInternal(const ENCLOSURE_INFO *pEncInfo);
int ORBAEnclosurePortCountGet(const ENCLOSURE_INFO *pEncInfo);
int ORBAEnclosureModelGet(const ENCLOSURE_INFO *pEncInfo, char *szBuf, int cbBuf);
// "/dev/<node>" of the master expander's SES device: 0, or -1 when the record has no master.
int ORBAEnclosureHandlerSelect(const ENCLOSURE_INFO *pInfo, char *szBuf, int cbBuf);

// List nodes: a new empty node; the free of a list (a one-block list in one call); the unlink of a
// node (its pNext cleared, the node kept); the append at the tail.
int ORBAEnclosureListInit(ENCLOSURE_LIST **ppNode);
void ORBAEnclosureListFree(ENCLOSURE_LIST *pList);
int ORBAEnclosureListRemove(ENCLOSURE_LIST **ppList, ENCLOSURE_LIST *pNode);
int ORBAEnclosureListAdd(ENCLOSURE_LIST **ppList, ENCLOSURE_LIST *pNode);
