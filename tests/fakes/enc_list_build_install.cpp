/*
 * Swaps the enclosure list build hook and returns the old one, storing null unchanged.
 */
#include "enclosure/enclosure_list_testing.h"

ORBA_ENC_LIST_BUILD_FN ORBAEnclosureListBuildInstall(ORBA_ENC_LIST_BUILD_FN fn)
{
    ORBA_ENC_LIST_BUILD_FN previous = gpOrbaEncListBuild;
    gpOrbaEncListBuild = fn;
    return previous;
}
