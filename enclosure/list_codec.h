// enclosure/list_codec.h — the byte image of an enclosure list, the form of the cache file and of
// the snapshot (enclosure/list_cache.h): every record at a fixed little-endian layout, every
// pointer an offset from the block's start, and a 32-byte trailer naming the format. The decoder
// takes an image as outside input and checks it whole before it builds anything.
#pragma once

#include <cstddef>

#include "enclosure/enclosure.h"

enum {
    ORBA_ENC_LIST_TRAILER_LEN = 32,
    ORBA_ENC_LIST_IMAGE_MAX = 10240,
    ORBA_ENC_NODE_IMAGE_LEN = 24,
    ORBA_ENC_RECORD_IMAGE_LEN = 224,
    ORBA_ENC_WIDEPORT_IMAGE_LEN = 32,
    ORBA_ENC_HBA_IMAGE_LEN = 96,
    ORBA_ENC_EXPANDER_IMAGE_LEN = 192,
};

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
