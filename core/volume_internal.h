// core/volume_internal.h — the row and attribute parsers of core/volume.cpp, callable on plain text so
// that tests and the fuzzer reach them without the fixed table path.
#pragma once

#include <sys/types.h>

#include "core/volume.h"

enum {
    VOLUME_ROW_OK = 0,
    VOLUME_ROW_WRONG_FORMAT = -1,
    VOLUME_ROW_BAD_LOCATION = -2,
};

// Parses one table line into *pRow (zero-filled first; pNext untouched).
int VolumeTabRowParse(const char *szLine, ORBAVolumeTabRow *pRow);

// ORBAVolumeTableEnum over the table at szTable.
int VolumeTableEnumFromFile(const char *szTable, ORBAVolumeTabRow **ppRows, const ORBAVolumeTabFilter *pFilter);

// Turns the cbValue bytes that getxattr returned into the attribute; *pAttr keeps its value when the
// attribute is empty. 0, or -1 when the text is not a number. value must hold at least cbValue bytes.
int VolumeAttributeFromValue(char *value, ssize_t cbValue, int *pAttr);
