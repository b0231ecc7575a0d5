#include "hardware/disk/disk_passthru_ops.h"

#include <syslog.h>

#include <cstdio>

#include "core/capability.h"
#include "core/error.h"
#include "core/kv_read.h"
#include "hardware/disk/disk_info.h"
#include "hardware/ebox/ebox.h"
#include "hardware/disk/disk_name.h"
#include "hardware/disk/disk_passthru_ops_testing.h"
#include "hardware/disk/disk_port.h"
#include "hardware/nvme/nvme.h"
#include "hardware/smart/smart_data.h"

namespace {

constexpr const char ORBA_UNIT[] = "disk/disk_passthru";

int FirmAndSerialRead(const char *path, char *szFirm, int cbFirm, char *szSerial, int cbSerial)
{
    if (nullptr == path) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (1 == ORBANVMeCheckSupportNVMeSSD(path)) {
        return ORBANVMeFirmAndSerialRead(path, szFirm, cbFirm, szSerial, cbSerial);
    }
    return SmartFirmAndSerialRead(path, szFirm, cbFirm, szSerial, cbSerial);
}

namespace locate_host {
constexpr const char ORBA_UNIT[] = "disk/disk_locate_host_get";

// The unit of a port-multiplier disk by its name (blModel: without the check of the unit's state);
// the platform model for other disks with flag set. SAS enclosures are reached through the enclosure
// library, which this build does not carry: a SAS model's expansion-unit disk fails.
int Locate(const char *path, char *buf, int len, int flag, bool blModel)
{
    if (nullptr == path || nullptr == buf || 0 >= len) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    DISK_PATH_INFO info{};
    if (0 > ORBADiskPathParse(path, &info)) {
        ORBA_LOG(LOG_ERR, "Failed to parse disk path");
        return -1;
    }
    if (ORBA_DISK_CONTAINER_EUNIT == info.container) {
        if (1 == OLIBCConfSupportSas()) {
            ORBA_LOG(LOG_ERR, "Failed to get enc name of disk: %s", path);
            OLIBC_ERR_SET(OLIBC_ERR_UNIT_OPERATION);
            return -1;
        }
        int rc = blModel ? ORBAEBoxNameGetByDevNoCheck(path, buf, len) : ORBAEBoxNameGetByDev(path, buf, len);
        if (0 > rc) {
            snprintf(buf, len, "%s-%d", "Enclosure", info.eunitNo);
            ORBA_LOG(LOG_ERR, "Failed to get ebox name of disk: %s", path);
        }
        return 0;
    }
    if (0 != flag && 0 >= OLIBCFileGetKeyValue(ORBA_DISK_PORT_CFG_FILE, "upnpmodelname", buf, len, 0)) {
        ORBA_LOG(LOG_ERR, "Failed to get value of %s in %s", "upnpmodelname", ORBA_DISK_PORT_CFG_FILE);
        return -1;
    }
    return 0;
}

int HostGet(const char *path, char *buf, int len, int flag)
{
    return Locate(path, buf, len, flag, false);
}

int HostModelGet(const char *path, char *buf, int len, int flag)
{
    return Locate(path, buf, len, flag, true);
}
}  // namespace locate_host

constexpr ORBA_DISK_PASSTHRU_OPS kShippedOps = {FirmAndSerialRead, locate_host::HostGet, locate_host::HostModelGet};

const ORBA_DISK_PASSTHRU_OPS &Ops()
{
    return nullptr != gpOrbaDiskPassthruOps ? *gpOrbaDiskPassthruOps : kShippedOps;
}

}  // namespace

const ORBA_DISK_PASSTHRU_OPS *gpOrbaDiskPassthruOps = nullptr;

const ORBA_DISK_PASSTHRU_OPS *ORBADiskPassthruShippedOpsGet()
{
    return &kShippedOps;
}

int ORBADiskPassthruFirmAndSerialRead(const char *path, char *szFirm, int cbFirm, char *szSerial, int cbSerial)
{
    return Ops().pfnFirmAndSerialRead(path, szFirm, cbFirm, szSerial, cbSerial);
}

int ORBADiskPassthruLocateHostGet(const char *path, char *buf, int len, int flag)
{
    return Ops().pfnLocateHostGet(path, buf, len, flag);
}

int ORBADiskPassthruLocateHostModelGet(const char *path, char *buf, int len, int flag)
{
    return Ops().pfnLocateHostModelGet(path, buf, len, flag);
}
