// SAS disk location (the slot, unit and kind of a disk behind a SAS host or expander, found through
// enclosure/enclosure_lookup.h and the enclosure list) is not built yet: until it is, every SAS disk is a
// device of no known location, and this stand-in says so for each one it is asked about.
#include "hardware/disk/disk_sas.h"

#include "core/error.h"

#include <syslog.h>

namespace {
constexpr const char ORBA_UNIT[] = "disk/disk_sas_path_parse";
}

int ORBADiskSasPathParse(const char *szDevice, int *, int *, int *, int *pDiskType)
{
    if (nullptr != pDiskType) {
        *pDiskType = 0;
    }
    ORBA_LOG(LOG_ERR, "SAS disk location is not available: %s", nullptr != szDevice ? szDevice : "(null)");
    return -1;
}
