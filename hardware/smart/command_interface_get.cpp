// Which of the four interfaces talks to a disk: by its transport protocol, its container and the
// SATA host driver it hangs on.
#include <syslog.h>

#include "core/error.h"
#include "hardware/disk/disk_identity.h"
#include "hardware/disk/disk_info.h"
#include "hardware/disk/disk_protocol.h"
#include "hardware/smart/smart_command.h"

namespace {
// Asks for the container first, then the protocol, then the host driver, and returns at the first
// match. Each path ends in a real function, so a caller never gets a null pointer, even after a
// failed lookup.
constexpr const char ORBA_UNIT[] = "smartctl/smartctl_command_interface_get";
}

SMART_COMMAND_INTERFACE SmartCommandInterfaceGet(const char *path)
{
    int container = 0;
    if (0 > ORBADiskContainerGet(path, &container)) {
        ORBA_LOG(LOG_ERR, "Failed to get container of %s, return ata_command_interface instead",
                 nullptr != path ? path : "(null)");
        return ata_command_interface;
    }
    int protocol = ORBADiskScsiProtocolGet(path);
    if (ORBA_DISK_PROTOCOL_NVME == protocol) {
        ORBA_LOG(LOG_ERR, "NVMe device has no smart command interface. Return ata_command_interface instead.");
        return ata_command_interface;
    }
    // Tested before SAS: a disk in a USB container gets SCSI-ATA translation even when it reports
    // SAS.
    if (ORBA_DISK_PROTOCOL_SATA == protocol || ORBA_DISK_CONTAINER_USB == container) {
        return sat_command_interface;
    }
    if (ORBA_DISK_PROTOCOL_SAS == protocol) {
        return sas_command_interface;
    }
    // The driver decides only for a disk that is neither NVMe, SATA nor SAS and not in a USB
    // container.
    if (1 == ORBADiskIsMvSocDriver(path)) {
        return marvell_command_interface;
    }
    if (1 == ORBADiskIsMv1475Driver(path)) {
        return sat_command_interface;
    }
    return ata_command_interface;
}
