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
// short write removes the temporary instead of publishing it.
#pragma once

#include <cstddef>

#include "enclosure/enclosure.h"

#define ORBA_RUN_ORBASAS_DIR "/run/orbasas/"
#define ORBA_ENC_LIST_CACHE "/run/orbasas/.encList"
#define ORBA_ENC_LIST_TMP "/run/orbasas/encListTmp"
#define ORBA_ENC_LIST_WRITER_LOCK "/run/orbasas/.encListWriter.lock"
#define ORBA_ENC_LIST_MP_COPY "/var/lib/orbasas/.encList"
#define ORBA_ENC_SNAPSHOT "/run/orbasas/.encSnapShot"

enum {
    ORBA_ENC_LIST_TRAILER_LEN = 32,
    ORBA_ENC_LIST_IMAGE_MAX = 10240,
    ORBA_ENC_NODE_IMAGE_LEN = 24,
    ORBA_ENC_RECORD_IMAGE_LEN = 224,
    ORBA_ENC_WIDEPORT_IMAGE_LEN = 32,
    ORBA_ENC_HBA_IMAGE_LEN = 96,
    ORBA_ENC_EXPANDER_IMAGE_LEN = 192,
};

int ORBAEnclosureListCacheGet(ENCLOSURE_LIST **ppList);
int ORBAEnclosureListCacheFree(ENCLOSURE_LIST *pList);
int ORBAEnclosureListCacheUpdate();
int ORBAEnclosureSnapShotGet(ENCLOSURE_LIST **ppList);
int ORBAEnclosureSnapShotFree(ENCLOSURE_LIST *pList);
int ORBAEnclosureListGetFromFile(ENCLOSURE_LIST **ppList, const char *szPath);
// A new serialized block of the freshly enumerated and ordered list: its length, or -1.
int ORBAEnclosureSerializedListGet(void **ppBlock);
// The image of the list with absolute in-buffer addresses, trailer included: its length; -1 with
// 0x0100 when cbBuf is too small, 0x0D00 for a NULL list or buffer or a size of 0.
int ORBAEnclosureListSerialize(ENCLOSURE_LIST *pList, void *pBuf, int cbBuf);
// In place: the absolute addresses of a block from ORBAEnclosureListSerialize become offsets.
int ORBAEnclosureListPointerToOffset(void *pBlock, int cbBlock);
// A list from an image without its trailer (cbBlock bytes): 0 with a one-block list; -1 when the
// image fails a check (nothing allocated).
int ORBAEnclosureListOffsetToPointer(const void *pBlock, int cbBlock, ENCLOSURE_LIST **ppList);
// A whole file image: 0 with the list; 1 when it is not current (size, trailer or a failed check).
int ORBAEnclosureListImageDecode(const void *pImage, size_t cbImage, ENCLOSURE_LIST **ppList);
const unsigned char *ORBAEnclosureCacheVerInfoGet();
int ORBAEnclosureCacheVerInfoCompare(const void *pTrailer);
int ORBAEnclosureRunOrbasasFolderCreate();
