// enclosure/list_cache.h — the ordered enclosure list kept in a cache file, so that the disk library
// can place a disk without walking sysfs and the SES devices: one binary image of the whole list,
// every pointer turned into an offset, and a 32-byte trailer naming the format. The same format is
// the snapshot another program of the system writes for disks whose device is gone.
//
// An image is outside input: the decoder checks every offset, count, chain and string against the
// bytes it has before it builds anything, copies the records into one aligned allocation (the
// blocks of a file are not 8-aligned) and clears the function and native-record pointers that the
// writing process left there. An image that fails a check counts as an old format: the reader then
// enumerates afresh. The writer zeroes padding and pointer-valued fields, so one list always gives
// the same bytes; it holds a lock file of its own from opening the temporary to the rename, and a
// short write removes the temporary instead of publishing it. Only an image the call wrote whole is
// published: a temporary a killed writer left is never renamed over the cache.
#pragma once

#include <cstddef>

#include "enclosure/enclosure.h"
#include "enclosure/list_codec.h"

#define ORBA_ENC_LIST_CACHE "/run/orbasas/.encList"
#define ORBA_ENC_LIST_TMP "/run/orbasas/encListTmp"
#define ORBA_ENC_LIST_WRITER_LOCK "/run/orbasas/.encListWriter.lock"
#define ORBA_ENC_LIST_MP_COPY "/var/lib/orbasas/.encList"
#define ORBA_ENC_SNAPSHOT "/run/orbasas/.encSnapShot"

int ORBAEnclosureListCacheGet(ENCLOSURE_LIST **ppList);
int ORBAEnclosureListCacheFree(ENCLOSURE_LIST *pList);
int ORBAEnclosureListCacheUpdate();
int ORBAEnclosureSnapShotGet(ENCLOSURE_LIST **ppList);
int ORBAEnclosureSnapShotFree(ENCLOSURE_LIST *pList);
int ORBAEnclosureListGetFromFile(ENCLOSURE_LIST **ppList, const char *szPath);
// A new serialized block of the freshly enumerated and ordered list: its length, or -1.
int ORBAEnclosureSerializedListGet(void **ppBlock);
