// enclosure/list_cache_testing.h — for tests and the probe only: replaces the enumeration the cache
// writer serializes, so that a list of any size can be written through the real writer. The call is
// defined in the fakes library (tests/fakes), which the shipped program never links.
#pragma once

#include "enclosure/enclosure.h"

using ORBA_ENC_LIST_ENUM_FN = int (*)(ENCLOSURE_LIST **ppOut, int *pValid);

extern ORBA_ENC_LIST_ENUM_FN gpOrbaEncListEnum;

// Installs fn (nullptr: the real enumeration) and returns the one it replaced.
ORBA_ENC_LIST_ENUM_FN ORBAEnclosureListEnumInstall(ORBA_ENC_LIST_ENUM_FN fn);
