// The maker-branded disks and the bundle SSDs among the disks of the internal, expansion-unit, cache
// and system locations, system devices left out.
#include <syslog.h>

#include "core/error.h"
#include "hardware/disk/disk_name.h"
#include "hardware/drive_bundle/drive_bundle.h"

namespace {
constexpr const char ORBA_UNIT[] = "drive_bundle/drive_bundle_disk_enum";
}

// The list is narrowed step by step and handed over only while disks remain. With a count of 0 or
// a negative value *ppOut is not written, so a caller may read it only after a positive result.
int ORBADriveBundleDiskEnum(DISK_INFO_LIST **ppOut, int type)
{
    if (nullptr == ppOut) {
        ORBA_LOG(LOG_ERR, "Invalid input arguments");
        return -1;
    }
    int mask = ORBA_DISK_CONTAINER_INTERNAL | ORBA_DISK_CONTAINER_EUNIT | ORBA_DISK_CONTAINER_CACHE |
               ORBA_DISK_CONTAINER_SYSTEM;
    DISK_ENUM_FILTER filter{&mask};
    DISK_INFO_LIST *pList = nullptr;
    int count = DiskInfoEnumCached(&filter, &pList);
    if (0 > count) {
        ORBA_LOG(LOG_ERR, "Failed to enum all disk");
        return count;
    }
    if (0 == count) {
        return 0;
    }
    // System devices go first, whatever type is asked, so the costlier bundle checks below do not
    // run for them.
    count = DiskInfoListFilter(&pList, ORBADiskSysDeviceFilter);
    if (0 < count && DRIVE_BUNDLE_ENUM_SSD == type) {
        count = DiskInfoListFilter(&pList, ORBADriveBundleSsdFilter);
    } else if (0 < count && DRIVE_BUNDLE_ENUM_DRIVE == type) {
        count = DiskInfoListFilter(&pList, ORBADriveBundleDriveFilter);
    }
    // A positive count passes ownership of the list to the caller. Otherwise it is released here,
    // also when a filter reported a failure.
    if (0 < count) {
        *ppOut = pList;
    } else {
        DiskInfoListFree(pList);
    }
    return count;
}

int ORBABundleDriveEnum(DISK_INFO_LIST **ppOut)
{
    return ORBADriveBundleDiskEnum(ppOut, DRIVE_BUNDLE_ENUM_DRIVE);
}

int ORBABundleSsdEnum(DISK_INFO_LIST **ppOut)
{
    return ORBADriveBundleDiskEnum(ppOut, DRIVE_BUNDLE_ENUM_SSD);
}
