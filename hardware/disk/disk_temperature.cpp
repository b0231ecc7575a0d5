// A disk's temperature, from the first source that answers: the debug override, SCT, then what the
// disk's protocol offers (the SAS temperature log page, the NVMe health log, SMART attributes).
#include <syslog.h>

#include "core/error.h"
#include "dev/sg_dev.h"
#include "hardware/disk/disk_dm.h"
#include "hardware/disk/disk_identity.h"
#include "hardware/disk/disk_protocol.h"
#include "hardware/disk/disk_status_debug.h"
#include "hardware/nvme/nvme.h"
#include "hardware/smart/sct.h"
#include "hardware/smart/smart_command.h"
#include "hardware/smart/smart_data.h"

namespace {

// Reads a disk's temperature in degrees Celsius by trying sources in a fixed order and stopping at
// the first that answers. The public call first turns away disks that should not be queried, then
// filters the reading for plausibility; -1 stands for no reading throughout.
constexpr const char ORBA_UNIT[] = "disk/disk_temperature_get";

// Anything this hot is a misreading.
enum { CELSIUS_IMPLAUSIBLE = 201 };

int SasTemperatureGet(const char *path)
{
    SgDev dev(path, O_RDONLY | O_NONBLOCK);
    if (!dev) {
        ORBA_LOG(LOG_ERR, "open %s failed.", path);
        return -1;
    }
    unsigned char page[SMART_SECTOR_SIZE] = {};
    int received = 0;
    if (0 != SmartSasCommand(dev.fd(), SMART_CMD_LOG_TEMPERATURE, page, &received)) {
        ORBA_LOG(LOG_ERR, "sas_command_interface get temp failed.");
        return -1;
    }
    // A negative result is passed on as the failure. The low six bits of the first byte are the
    // page code in a SCSI log page header.
    int celsius = SmartSasTemperaturePageParse(page, received);
    if (0 > celsius) {
        ORBA_LOG(LOG_ERR, "Invaild SMART log page: %x", page[0] & 0x3F);
    }
    return celsius;
}

int AtaTemperatureGet(const char *path)
{
    unsigned char values[SMART_SECTOR_SIZE] = {};
    if (0 != SmartDataRead(path, values, nullptr)) {
        ORBA_LOG(LOG_ERR, "read value %s fail", path);
        return -1;
    }
    int celsius = SmartTemperatureAttrGet(values);
    // Only -1 means the attribute is absent, so a reading of 0 is kept and the airflow attribute
    // is not consulted.
    return -1 != celsius ? celsius : SmartAirflowTemperatureAttrGet(values);
}

int ReadingGet(const char *path)
{
    int celsius = -1;
    // An override still passes the plausibility limit in the caller: 250 is reported as 0.
    if (1 == ORBADiskStatusDebugTempGet(path, &celsius)) {
        return celsius;
    }
    celsius = ORBADiskSctTemperatureGet(path);
    if (-1 != celsius) {
        return celsius;
    }
    switch (ORBADiskScsiProtocolGet(path)) {
    case ORBA_DISK_PROTOCOL_SAS:
        return SasTemperatureGet(path);
    case ORBA_DISK_PROTOCOL_NVME:
        return ORBANVMeTemperatureGet(path);
    default:
        return AtaTemperatureGet(path);
    }
}

}  // namespace

int ORBADiskTemperatureGet(const char *path)
{
    // Checked before any source is tried; a failed running check also ends here, since only 1
    // counts as running.
    if (nullptr == path || 1 != ORBADiskIsRunning(path) || 1 == ORBADiskIsSecureErasing(path)) {
        return -1;
    }
    int celsius = ReadingGet(path);
    // 200 is reported as it is, 201 becomes 0, and -1 passes through.
    return CELSIUS_IMPLAUSIBLE <= celsius ? 0 : celsius;
}
