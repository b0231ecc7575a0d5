/*
 * Picks a fixed device path from the model's capability flags and writes it to the caller's
 * buffer, without probing any device.
 */
#include "hardware/disk/disk_path.h"

#include "core/capability.h"
#include "core/error.h"

#include <cstdio>
#include <syslog.h>

namespace unit_disk_sys_device_path_get {
constexpr const char ORBA_UNIT[] = "disk/disk_sys_device_path_get";
}

int ORBADiskSysDevicePathGet(char *buf, int len)
{
    using unit_disk_sys_device_path_get::ORBA_UNIT;
    if (nullptr == buf || 0 >= len) {
        ORBA_LOG(LOG_ERR, "out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    // RAID is asked first, so a model that supports both RAID and SAS gets /dev/md0 and does not
    // reach the SAS failure below.
    if (1 == OLIBCConfSupportRaid()) {
        snprintf(buf, len, "%s", "/dev/md0");
        return 0;
    }
    if (1 == OLIBCConfSupportSas()) {
        ORBA_LOG(LOG_ERR, "SAS model should goes here ! Please check orbainfo.conf or implement 1 bay sas logic here");
        return -1;
    }
    if (1 == OLIBCConfIsQorJxm()) {
        snprintf(buf, len, "%s/%sa5", "/dev", "sd");
    } else {
        snprintf(buf, len, "%s/%sa1", "/dev", "sd");
    }
    return 0;
}
