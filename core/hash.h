// core/hash.h — string-to-string map in one heap block: a slot table with open addressing and linear
// probing, followed by the string space where keys and values are appended and never moved. Slot
// order, not insertion order, is the order in which pairs are listed (and written to files).
// Setting a value may rebuild the block: the new one is stored through the caller's pointer, and
// value pointers taken earlier are stale afterwards.
#pragma once

#include "core/list.h"

// Empty: both NULL. Live: szKey set. Deleted: szKey NULL, szVal still set.
typedef struct {
    char *szKey;
    char *szVal;
} OLIBSZPAIR, *POLIBSZPAIR;

typedef struct {
    int nSize;        // size of the string space in bytes
    int nFree;        // string-space bytes not yet used
    int nHash;        // number of slots
    int nPair;        // number of live keys
    char *pNextFree;  // next free byte of the string space
    OLIBSZPAIR pPairs[];
} OLIBSZHASH, *POLIBSZHASH;

POLIBSZHASH OLIBCSzHashAlloc(int cbSize);
void OLIBCSzHashFree(POLIBSZHASH pHash);

// The value inside the hash, or NULL when the key is absent (no error code is stored).
const char *OLIBCSzHashGetValue(POLIBSZHASH pHash, const char *szKey);

// Slot index of the key, or -1. key and value may point into the hash itself.
int OLIBCSzHashSetValue(POLIBSZHASH *ppHash, const char *szKey, const char *szVal);

// The removed value, readable until the block is next rebuilt; NULL when absent.
const char *OLIBCSzHashRemoveKey(POLIBSZHASH pHash, const char *szKey);

// Number of live keys, each pushed in slot order onto *ppList when ppList is given; -1 on failure.
int OLIBCSzHashEnumKey(POLIBSZHASH pHash, POLIBSZLIST *ppList);

using OrbaSzHash = OrbaBlockOwner<OLIBSZHASH, OLIBCSzHashFree>;
