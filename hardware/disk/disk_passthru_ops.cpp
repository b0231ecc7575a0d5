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
#include "hardware/disk/disk_sas.h"
#include "hardware/disk/disk_port.h"
#include "hardware/smart/smart_data.h"

namespace {

constexpr const char ORBA_UNIT[] = "disk/disk_passthru";

// Every disk, NVMe included, through the one reader, so that the rules, the databases and the
// debug overrides know a disk by the serial the rest of the system shows for it.
int FirmAndSerialRead(const char *path, char *szFirm, int cbFirm, char *szSerial, int cbSerial)
{
    if (nullptr == path) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return SmartFirmAndSerialRead(path, szFirm, cbFirm, szSerial, cbSerial);
}


constexpr ORBA_DISK_PASSTHRU_OPS kShippedOps = {FirmAndSerialRead, ORBADiskLocateHostGet, ORBADiskLocateHostModelGet};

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
