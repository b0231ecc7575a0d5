/*
 * Tells how a disk is attached and which container bit belongs to its port type.
 * ORBADiskScsiProtocolGet settles what the platform and the device name can tell and asks the
 * enclosure about the rest. ORBADiskIsSataDisk builds on that answer, while ORBADiskContainerGet
 * goes through the port type instead.
 */
#include "hardware/disk/disk_protocol.h"

#include <syslog.h>

#include <cstring>

#include "core/capability.h"
#include "core/error.h"
#include "core/marker.h"
#include "enclosure/enclosure_lookup.h"
#include "hardware/disk/disk_name.h"
#include "hardware/disk/disk_port.h"
#include "hardware/nvme/nvme.h"

namespace {
constexpr const char ORBA_UNIT[] = "disk/disk_scsi_protocol_get";
}

int ORBADiskScsiProtocolGet(const char *path)
{
    if (nullptr == path) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return ORBA_DISK_PROTOCOL_NONE;
    }
    // Tested before the path is looked at, so on a virtual platform even an nvc or NVMe name is
    // reported as SAS.
    if (1 == OLIBCConfIsVirtualPlatform()) {
        return ORBA_DISK_PROTOCOL_SAS;
    }
    if (1 == ORBANVMeCheckSupportNVMeSSD(path)) {
        return ORBA_DISK_PROTOCOL_NVME;
    }
    if (nullptr != strstr(path, "nvc") || nullptr != strstr(path, "sysd")) {
        return ORBA_DISK_PROTOCOL_SATA;
    }
    // The remaining names depend on the enclosure's answer; one that is neither SSP nor SATA gives
    // NONE, which ORBADiskIsSataDisk then settles by model.
    switch (ORBAEnclosureSASProtocolGet(path)) {
    case ORBA_SAS_PROTOCOL_SSP:
        return ORBA_DISK_PROTOCOL_SAS;
    case ORBA_SAS_PROTOCOL_SATA:
        // Anyone may create a name in /tmp: only root's own marker turns SATA disks into SAS ones.
        return OrbaMarkerIsTrusted(SZF_ORBA_SATA2SAS) ? ORBA_DISK_PROTOCOL_SAS : ORBA_DISK_PROTOCOL_SATA;
    default:
        return ORBA_DISK_PROTOCOL_NONE;
    }
}

int ORBADiskContainerGet(const char *path, int *container)
{
    constexpr const char ORBA_UNIT[] = "disk/disk_container_get";
    if (nullptr == path || nullptr == container) {
        ORBA_LOG(LOG_ERR, "bad paramters");
        return -1;
    }
    return ORBADiskPortToContainer(ORBADiskPortTypeGet(path), container);
}

int ORBADiskIsSataDisk(const char *path)
{
    if (nullptr == path) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    int protocol = ORBADiskScsiProtocolGet(path);
    if (ORBA_DISK_PROTOCOL_SATA == protocol) {
        return 1;
    }
    if (ORBA_DISK_PROTOCOL_NONE != protocol) {
        return 0;
    }
    return 1 == OLIBCConfSupportSas() ? 0 : 1;
}
