// SAS disk location stands on the enclosure library's records, which this build does not carry yet:
// every SAS disk is a device of no known location.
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
