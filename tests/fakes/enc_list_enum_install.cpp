/*
 * Swaps the enclosure enumeration hook and returns the old one; null selects
 * ORBAEnclosureEnumByValidLink.
 */
#include "enclosure/list_cache_testing.h"
#include "enclosure/topology.h"

ORBA_ENC_LIST_ENUM_FN ORBAEnclosureListEnumInstall(ORBA_ENC_LIST_ENUM_FN fn)
{
    ORBA_ENC_LIST_ENUM_FN previous = gpOrbaEncListEnum;
    gpOrbaEncListEnum = nullptr != fn ? fn : ORBAEnclosureEnumByValidLink;
    return previous;
}
