// enclosure/multipath.h — the multipath merge: an expansion enclosure cabled to the system twice shows
// two native paths, each a record of its own; one multipath record replaces them, lists the
// multipath devices above the native disks and keeps the native records it was made from.
#pragma once

#include "enclosure/enclosure.h"

// Wraps every expansion record of the list, merging the two records of one enclosure: 0; -1 for a
// NULL or empty list, a list without the internal record, or a record that cannot be made.
int ORBAEnclosureMultipathEnclosureMerge(ENCLOSURE_LIST **ppList);
// A new multipath record over the native records (either may be NULL, not both), or NULL.
ENCLOSURE_INFO *ORBAEnclosureMultipathInfoCreate(ENCLOSURE_INFO *pPrimary, ENCLOSURE_INFO *pSecondary);
// 1 when the record's host controller is the primary path's, 0 when not, -1 when unknown.
int ORBAEnclosureMultipathIsPrimary(const ENCLOSURE_INFO *pInfo);
// The multipath disk numbers above two native arrays of n entries (none while multipathd is down).
int ORBAEnclosureMultipathDiskIdsMerge(const int *pA, const int *pB, int n, int **ppOut);
// The number of the multipath disk that holds native disk nSas<n>; 0 when none does.
int ORBAEnclosureMultipathDiskIdGet(int nativeDiskId);
