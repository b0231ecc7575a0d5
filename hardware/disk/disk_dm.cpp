// Device-mapper devices, their slave paths and whether a disk runs.
#include "hardware/disk/disk_dm.h"
#include "hardware/disk/disk_dm_testing.h"

#include "core/capability.h"
#include "core/error.h"
#include "core/file.h"
#include "core/path.h"
#include "core/sleep.h"
#include "hardware/disk/disk_name.h"
#include "hardware/nvme/nvme.h"
#include "dev/sys_roots.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <syslog.h>

namespace disk_dm {
// Finds out from sysfs and the kernel's table of majors whether a device is a device-mapper
// device, which disks lie behind it and whether one of them runs. ORBADiskIsRunning takes its
// names from ORBADiskDmDiskListGet, which on multipath models defers to ORBADiskDmSlaveListGet;
// that one uses ORBADiskIsDeviceMapper to choose between the slaves folder and the device's own
// name. The device-mapper major is kept in gDmMajor for later calls. A returned list belongs to
// the caller, who frees it with OLIBCSzListFree; on failure the output pointer is left as it was.
constexpr const char ORBA_UNIT[] = "orba_disk_dm";

// The block major of "device-mapper", looked up until it was found.
int gDmMajor = -1;

// Only a major that was found is kept. After a failure gDmMajor stays -1 and the next call reads
// the table again, so a device-mapper driver registered later is still noticed.
int DmMajorGet()
{
    if (0 <= gDmMajor) {
        return gDmMajor;
    }
    // The kernel's table of majors comes whole in one read.
    char table[16384];
    const SysPathContext proc = ORBAProcfsOpen();
    const ssize_t n = proc.ReadRaw("devices", table, sizeof table);
    if (0 > n) {
        ORBA_LOG(LOG_ERR, "fopen %s failed", ORBA_PROCFS_ROOT "/devices");
        return -1;
    }
    gDmMajor = ORBADiskDmMajorParse(table, static_cast<size_t>(n));
    return gDmMajor;
}

// "block/<name>/<attr>" inside the sysfs context, for a name that is one plain component.
bool SysBlockPath(char *szBuf, size_t cbBuf, const char *szName, const char *szAttr)
{
    if (!OrbaPathIsSafeComponent(szName)) {
        return false;
    }
    // A path that does not fit counts as a failure, since a cut one would name another entry.
    int n = snprintf(szBuf, cbBuf, "block/%s/%s", szName, szAttr);
    return 0 <= n && static_cast<size_t>(n) < cbBuf;
}

// There is no pause after the last listing, so 22 listings mean 21 pauses of one second: a caller
// can block for about 21 seconds.
constexpr int kSlaveListings = 22;

}  // namespace disk_dm

// Goes by cbTable, so the table needs no terminator, and a null table counts as empty. Headings
// such as "Block devices:" drop out because they do not start with a number.
int ORBADiskDmMajorParse(const char *szTable, size_t cbTable)
{
    std::string_view rest(nullptr == szTable ? "" : szTable, nullptr == szTable ? 0 : cbTable);
    while (!rest.empty()) {
        // The last line may lack a newline; end is then npos, the minimum still gives 63, and the
        // remainder becomes empty, which ends the loop.
        const size_t end = rest.find('\n');
        // Each line is read as the 64-byte lines of the table's own format.
        std::string line(rest.substr(0, std::min<size_t>(end, 63)));
        rest = std::string_view::npos == end ? std::string_view{} : rest.substr(end + 1);
        // A major that is no number of int range (the conversion of "%d" would be undefined) makes
        // no match.
        const char *szLine = line.c_str();
        char *szEnd = nullptr;
        // strtol sets errno on overflow but never clears it, so a value left from an earlier call
        // would reject a good line.
        errno = 0;
        const long major = strtol(szLine, &szEnd, 10);
        char name[256];
        // For "253 device-mapper" strtol yields 253 and stops at the blank, which "%255s" skips
        // before it reads the name. A line without a leading number leaves szEnd at szLine and
        // fails the first test.
        if (szEnd != szLine && 0 == errno && 0 <= major && INT_MAX >= major && 1 == sscanf(szEnd, "%255s", name) &&
            0 == strcmp(name, "device-mapper")) {
            return static_cast<int>(major);
        }
    }
    return -1;
}

int ORBADiskIsDeviceMapper(const char *szDevice)
{
    using namespace disk_dm;
    if (nullptr == szDevice) {
        ORBA_LOG_ARG_INVALID("((void *)0) != szDevice", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    char name[32];
    if (0 > ORBADevNameGet(szDevice, name, sizeof name)) {
        ORBA_LOG(LOG_ERR, "Failed to get device name of %s", szDevice);
        return 0;
    }
    char devPath[4096];
    const SysPathContext sys = ORBASysfsOpen();
    // A name without a "dev" entry in sysfs is an ordinary "no" and is not logged, unlike the read
    // failures below.
    if (!SysBlockPath(devPath, sizeof devPath, name, "dev") || !sys.Exists(devPath)) {
        return 0;
    }
    char line[64];
    const ssize_t n = sys.ReadAttr(devPath, line, sizeof line);
    if (0 > n) {
        ORBA_LOG(LOG_ERR, "fopen %s/%s failed", ORBA_SYSFS_ROOT, devPath);
        return 0;
    }
    if (0 == n) {
        ORBA_LOG(LOG_ERR, "Failed to read from %s/%s", ORBA_SYSFS_ROOT, devPath);
        return 0;
    }
    int major;
    int minor;
    // The attribute reads like "253:0". The minor is parsed only to check the form; the major
    // alone decides.
    if (2 != sscanf(line, "%d:%d", &major, &minor)) {
        ORBA_LOG(LOG_ERR, "content is not major:minor : %s", line);
        return 0;
    }
    int dmMajor = DmMajorGet();
    return 0 <= dmMajor && major == dmMajor ? 1 : 0;
}

int ORBADiskDmSlaveListGet(const char *szDevice, POLIBSZLIST *ppslDiskList)
{
    using namespace disk_dm;
    if (nullptr == szDevice || nullptr == ppslDiskList) {
        ORBA_LOG_ARG_INVALID(nullptr == szDevice ? "(((void *)0) != szDevice)" : "(NULL != ppslDiskList)", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // The list stays local until it is handed over, so each failing exit below has to free it.
    POLIBSZLIST list = OLIBCSzListAlloc(1024);
    if (nullptr == list) {
        ORBA_LOG(LOG_ERR, "Failed to alloc disk list");
        return -1;
    }
    char name[4096];
    if (0 > ORBADevNameGet(szDevice, name, sizeof name)) {
        ORBA_LOG(LOG_ERR, "Can't get the device name %s", szDevice);
        OLIBCSzListFree(list);
        return -1;
    }
    // ORBADiskIsDeviceMapper also returns 0 on errors, so a device that could not be examined is
    // listed under its own name as well.
    if (1 != ORBADiskIsDeviceMapper(szDevice)) {
        if (0 > OLIBCSzListPush(&list, name)) {
            OLIBCSzListFree(list);
            return -1;
        }
        *ppslDiskList = list;
        return 0;
    }
    // Room for a name of 4095 bytes plus "block/", "/" and "slaves/", 4109 bytes in all, and the
    // terminator.
    char slaves[4200];
    if (!SysBlockPath(slaves, sizeof slaves, name, "slaves/")) {
        OLIBCSzListFree(list);
        return -1;
    }
    const SysPathContext sys = ORBASysfsOpen();
    // A multipath device is being assembled while its slave folder is empty: ask again, a second
    // apart. The first listing that finds any path decides.
    for (int listing = 0; listing < kSlaveListings; ++listing) {
        if (!sys.IsDir(slaves)) {
            ORBA_LOG(LOG_ERR, "slave path is not existed: %s/%s", ORBA_SYSFS_ROOT, slaves);
            OLIBCSzListFree(list);
            return -1;
        }
        sys.ListDir(slaves, &list, OLIBC_FILE_ENUM_DIR);
        // Only one or two paths end the wait. Any other count leads to another listing, and after
        // the last one to failure.
        if (1 == list->nItem || 2 == list->nItem) {
            *ppslDiskList = list;
            return 0;
        }
        if (listing + 1 < kSlaveListings) {
            OrbaSleepSeconds(1);
        }
    }
    ORBA_LOG(LOG_ERR, "Failed to opendir %s/%s", ORBA_SYSFS_ROOT, slaves);
    OLIBCSzListFree(list);
    return -1;
}

int ORBADiskDmDiskListGet(const char *szDevice, POLIBSZLIST *ppslDiskList)
{
    using namespace disk_dm;
    if (nullptr == szDevice || nullptr == ppslDiskList) {
        ORBA_LOG_ARG_INVALID(nullptr == szDevice ? "(((void *)0) != szDevice)" : "(NULL != ppslDiskList)", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Without multipath support the slaves are never looked at, so even a device-mapper device is
    // listed under its own name.
    if (1 == OLIBCConfSupportMultipath()) {
        return ORBADiskDmSlaveListGet(szDevice, ppslDiskList);
    }
    char name[4096];
    if (0 > ORBADevNameGet(szDevice, name, sizeof name)) {
        ORBA_LOG(LOG_ERR, "Can't get the device name %s", szDevice);
        return -1;
    }
    POLIBSZLIST list = OLIBCSzListAlloc(1024);
    if (nullptr == list || 0 > OLIBCSzListPush(&list, name)) {
        ORBA_LOG(LOG_ERR, "Failed to alloc disk list");
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        OLIBCSzListFree(list);
        return -1;
    }
    *ppslDiskList = list;
    return 0;
}

// On multipath models the first listed path stands for the disk; otherwise the device's own name
// is returned.
int ORBADiskDmDiskNameGet(const char *szDevice, char *szDiskName, int cbDiskName)
{
    using namespace disk_dm;
    if (nullptr == szDevice || nullptr == szDiskName || 0 >= cbDiskName) {
        ORBA_LOG_ARG_INVALID(nullptr == szDevice     ? "(((void *)0) != szDevice)"
                             : nullptr == szDiskName ? "(((void *)0) != szDiskName)"
                                                     : "(0 < cbDiskName)",
                             0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (1 != OLIBCConfSupportMultipath()) {
        if (0 > ORBADevNameGet(szDevice, szDiskName, cbDiskName)) {
            ORBA_LOG(LOG_ERR, "Can't get the device name %s", szDevice);
            return -1;
        }
        return 0;
    }
    POLIBSZLIST list = nullptr;
    if (0 > ORBADiskDmSlaveListGet(szDevice, &list)) {
        ORBA_LOG(LOG_ERR, "Failed to disk list from multipath device %s", szDevice);
        return -1;
    }
    // A path's name cut to the buffer would name another disk (sdab as sda).
    const int n = snprintf(szDiskName, cbDiskName, "%s", OLIBCSzListGet(list, 0));
    OLIBCSzListFree(list);
    // snprintf returns the full length without the terminator: "sdab" in a 4-byte buffer gives 4,
    // which is not below 4, so the name is refused and the buffer emptied.
    if (0 > n || n >= cbDiskName) {
        ORBA_LOG(LOG_ERR, "The disk name behind %s does not fit in %d bytes", szDevice, cbDiskName);
        szDiskName[0] = '\0';
        return -1;
    }
    return 0;
}

namespace disk_running {
constexpr const char ORBA_UNIT[] = "disk/disk_is_running";
}

// One running path is enough for 1. Errors also give 0, so 0 means "not known to run" rather than
// "stopped".
int ORBADiskIsRunning(const char *path)
{
    using disk_running::ORBA_UNIT;
    if (nullptr == path) {
        return 0;
    }
    // An NVMe disk counts as running at once; its state is not read from sysfs.
    if (1 == ORBANVMeCheckSupportNVMeSSD(path)) {
        return 1;
    }
    POLIBSZLIST list = nullptr;
    if (0 > ORBADiskDmDiskListGet(path, &list)) {
        ORBA_LOG(LOG_ERR, "Failed to get physical disk list from %s\n", path);
        return 0;
    }
    int running = 0;
    const SysPathContext sys = ORBASysfsOpen();
    for (int i = 0; i < list->nItem; ++i) {
        char statePath[4200];
        if (!disk_dm::SysBlockPath(statePath, sizeof statePath, OLIBCSzListGet(list, i), "device/state")) {
            break;
        }
        char state[1024];
        if (0 >= sys.ReadRaw(statePath, state, sizeof state)) {
            break;  // a path whose state cannot be read ends the test
        }
        // The sysfs text ends in a newline, so only the seven letters are compared. Another state,
        // such as "offline", moves on to the next path.
        if (0 == strncmp(state, "running", 7)) {
            running = 1;
            break;
        }
    }
    // Every way out of the loop passes here, so the list is freed exactly once.
    OLIBCSzListFree(list);
    return running;
}
