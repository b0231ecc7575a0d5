// enclosure/enclosure_list_testing.h — for tests and the probe only: replaces what the enclosure
// list enumeration hands out, so that a test chooses the enclosures each enumeration finds (an
// enclosure of several expanders, one that is gone by the next enumeration). The call is defined in
// the fakes library (tests/fakes), which the shipped program never links.
#pragma once

#include "enclosure/enclosure.h"

// What ORBAEnclosureListEnum returns, and the list it stores in *ppList; nullptr: the enumeration of
// the SAS topology.
using ORBA_ENC_LIST_BUILD_FN = int (*)(ENCLOSURE_LIST **ppList);

extern ORBA_ENC_LIST_BUILD_FN gpOrbaEncListBuild;

// Installs fn (nullptr: the real enumeration) and returns the one it replaced.
ORBA_ENC_LIST_BUILD_FN ORBAEnclosureListBuildInstall(ORBA_ENC_LIST_BUILD_FN fn);
