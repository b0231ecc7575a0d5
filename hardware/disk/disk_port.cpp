// Port types of block devices and the enumeration of the devices of one port type.
#include "hardware/disk/disk_port.h"

#include "core/capability.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/kv_read.h"
#include "core/path.h"
#include "hardware/disk/disk_name.h"
#include "hardware/disk/disk_sas.h"
#include "hardware/ebox/ebox.h"
#include "hardware/external/adapter_card.h"
#include "hardware/nvme/nvme.h"
#include "dev/sys_roots.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <memory>
#include <string>
#include <vector>
#include <syslog.h>

namespace {

// The last components of the matches of a pattern in /sys, in byte order, as glob(3) with its
// default flags gives them, walked through the sysfs context: 0, or GLOB_NOMATCH or GLOB_NOSPACE. A
// pattern outside /sys names no device: it matches nothing.
int PatternMatch(const char *szPattern, POLIBSZLIST *ppNames)
{
    const char *inside = ORBASysfsRelative(szPattern);
    if (nullptr == inside) {
        return GLOB_NOMATCH;
    }
    std::vector<std::string> found;
    // A failed walk is turned into glob(3) codes. ENOMEM is told apart because the caller stops on
    // GLOB_NOSPACE but moves on to the next pattern after GLOB_NOMATCH, so other errors count as
    // no match.
    if (0 > ORBASysfsOpen().Glob(inside, &found)) {
        return ENOMEM == errno ? GLOB_NOSPACE : GLOB_NOMATCH;
    }
    for (const std::string &match : found) {
        const size_t slash = match.rfind('/');
        if (0 > OLIBCSzListPush(ppNames, std::string::npos == slash ? match.c_str() : match.c_str() + slash + 1)) {
            return GLOB_NOSPACE;
        }
    }
    return found.empty() ? GLOB_NOMATCH : 0;
}

}  // namespace

namespace port_type {
constexpr const char ORBA_UNIT[] = "disk/disk_port_type_get";

// The bit maps of the system info file, kept for the process once usbportcfg reads non-zero.
uint64_t gEsataCfg;
uint64_t gInternalCfg;
uint64_t gUsbCfg;
uint64_t gCacheCfg;

// Reads one bit map as hexadecimal text: "f0" gives 240, which is bits 4 to 7. When the key is
// missing or empty, *pValue keeps its old value, so a map that was never read stays 0 and matches
// no disk.
bool ReadCfg(const char *szKey, uint64_t *pValue)
{
    char value[65];
    if (0 >= OLIBCFileGetKeyValue(ORBA_DISK_PORT_CFG_FILE, szKey, value, sizeof value, 0)) {
        return false;
    }
    *pValue = strtoull(value, nullptr, 16);
    return true;
}

// Turns an index into a mask: 3 gives 8. Indexes below 0 or from 64 up give 0, which matches no
// map; shifting a 64-bit value that far would be undefined.
uint64_t Bit(int index)
{
    return 0 <= index && 64 > index ? 1ULL << index : 0;
}

}  // namespace port_type

// Tests the maps in a fixed order, eSATA, internal, USB, cache, and the first map with the disk's
// bit wins; a disk in none of them is type OTHER. A name whose index cannot be told is type NONE.
int ORBADiskPortTypeGetByPortCfg(const char *szName)
{
    using namespace port_type;
    // A zero USB map doubles as the not-yet-loaded mark, so while it stays 0 each call reads the
    // file again.
    if (0 == gUsbCfg) {
        if (!ReadCfg("usbportcfg", &gUsbCfg)) {
            ORBA_LOG(LOG_ERR, "Get %s key from %s Error", "usbportcfg", ORBA_DISK_PORT_CFG_FILE);
            return ORBA_DISK_PORT_NONE;
        }
        ReadCfg("esataportcfg", &gEsataCfg);
        ReadCfg("internalportcfg", &gInternalCfg);
        ReadCfg("cacheportcfg", &gCacheCfg);
    }
    if (nullptr == szName) {
        return ORBA_DISK_PORT_NONE;
    }
    if (0 == strncmp(szName, "isd", 3)) {
        return ORBA_DISK_PORT_ISCSI;
    }
    if (0 != strncmp(szName, "sd", 2)) {
        ORBA_LOG(LOG_DEBUG, "expected sdx or /dev/sdx, not %s, not match any port type", szName);
        return ORBA_DISK_PORT_NONE;
    }
    int index = ORBADiskSdIndexGet(szName);
    if (0 > index) {
        ORBA_LOG(LOG_ERR, "error or not supported disk path %s.", szName);
        return ORBA_DISK_PORT_NONE;
    }
    uint64_t mask = Bit(index);
    if (0 != gEsataCfg) {
        // Indexes above 25 belong to two-letter names. With sda as 0, sdba has index 52, and 52 /
        // 26 - 1 = 1 selects the bit of sdb, the port its unit hangs on.
        if (25 < index) {
            // A two-letter name is a disk of the unit on the eSATA port its first letter names.
            if (0 != (gEsataCfg & Bit(index / 26 - 1))) {
                return ORBA_DISK_PORT_EUNIT;
            }
        } else if (0 != (gEsataCfg & mask)) {
            // A one-letter name on an eSATA port may be a lone disk or a disk of a unit, so the
            // list of devices behind port multipliers decides. That call also fails when the list
            // is empty, which leaves plain eSATA.
            char devices[1024];
            if (0 > ORBADiskPortEnumEunit(0, devices, sizeof devices)) {
                return ORBA_DISK_PORT_ESATA;
            }
            return nullptr != strstr(devices, szName) ? ORBA_DISK_PORT_EUNIT : ORBA_DISK_PORT_ESATA;
        }
    }
    if (0 != (gInternalCfg & mask)) {
        return ORBA_DISK_PORT_INTERNAL;
    }
    if (0 != (gUsbCfg & mask)) {
        return ORBA_DISK_PORT_USB;
    }
    if (0 != (gCacheCfg & mask)) {
        return ORBA_DISK_PORT_CACHE;
    }
    return ORBA_DISK_PORT_OTHER;
}

// Settles the type in steps, and the order matters: refused devices first, then kinds told by
// name, then NVMe, then the SAS road, and the sd bit maps last. The first name tests search the
// whole string, so bare names and /dev paths both work.
int ORBADiskPortTypeGet(const char *path)
{
    using port_type::ORBA_UNIT;
    if (nullptr == path) {
        ORBA_LOG(LOG_ERR, "device path should not be NULL");
        return ORBA_DISK_PORT_NONE;
    }
    // Just a plain 0 blocks the device. A negative answer, such as an adapter card setting that
    // could not be read, lets the lookup go on.
    if (0 == ORBADiskCheckValid(path)) {
        ORBA_LOG(LOG_INFO, "The device %s is blocked", path);
        return ORBA_DISK_PORT_BLOCKED;
    }
    if (nullptr != strstr(path, "mmcblk")) {
        return ORBA_DISK_PORT_MMC;
    }
    if (nullptr != strstr(path, "nvc")) {
        if (M2_CARD_UNKNOWN == ORBAM2AdapterCardModelIDGet(path)) {
            ORBA_LOG(LOG_ERR, "Unkonwn port location of M.2 SATA device: %s", path);
            return ORBA_DISK_PORT_NONE;
        }
        return ORBA_DISK_PORT_CACHE;
    }
    if (nullptr != strstr(path, "sysd")) {
        return ORBA_DISK_PORT_SYSTEM;
    }
    if (1 == ORBANVMeCheckSupportNVMeSSD(path)) {
        switch (ORBANVMeDevPortCheck(path)) {
        case NVME_PORT_INTERNAL: return ORBA_DISK_PORT_INTERNAL;
        case NVME_PORT_CACHE: return ORBA_DISK_PORT_CACHE;
        case NVME_PORT_BLOCKED: return ORBA_DISK_PORT_BLOCKED;
        default: return ORBA_DISK_PORT_NONE;
        }
    }
    if (1 == OLIBCConfSupportSas()) {
        int slot = 0;
        int unit = 0;
        int partition = 0;
        int diskType = ORBA_DISK_PORT_NONE;
        // On dual-head models the null unit pointer makes ORBADiskSasPathParse go by the phy the
        // disk is cabled to; with a pointer it searches the enclosure list.
        int *pUnit = 1 == OLIBCConfSupportDualHead() ? nullptr : &unit;
        if (0 > ORBADiskSasPathParse(path, &slot, pUnit, &partition, &diskType)) {
            ORBA_LOG(LOG_ERR, "failed to parse sas disk: %s", path);
        }
        return diskType;
    }
    char disk[32];
    if (0 > ORBADiskPartitionNumRemove(path, disk, sizeof disk)) {
        ORBA_LOG(LOG_ERR, "Failed to remove the partition number of %s", path);
        return ORBA_DISK_PORT_NONE;
    }
    const char *name = disk;
    if (const char *dev = strstr(disk, "/dev")) {
        // Steps over "/dev/" so that "/dev/sda" becomes "sda". For a bare "/dev" it stops at the
        // terminator, since five characters on would lie behind the end of the string.
        name = '\0' == dev[4] ? dev + 4 : dev + 5;
    }
    if (0 == strncmp(name, "orbaboot", 8)) {
        return ORBA_DISK_PORT_BOOT;
    }
    return ORBADiskPortTypeGetByPortCfg(name);
}

namespace glob_check {
constexpr const char ORBA_UNIT[] = "disk/disk_path_glob_and_port_check";
}

// Handles the patterns one after the other and appends to *ppOut, so names keep pattern order, and
// a name matched by two patterns is appended twice. After -1 the names already appended stay in
// the list.
int ORBADiskPathGlobAndPortCheck(POLIBSZLIST pPatterns, const int *pTypes, int nTypes, POLIBSZLIST *ppOut)
{
    using glob_check::ORBA_UNIT;
    if ((nullptr != pTypes && 1 > nTypes) || (nullptr == pTypes && 0 != nTypes) || nullptr == ppOut ||
        nullptr == *ppOut || nullptr == pPatterns) {
        ORBA_LOG(LOG_ERR, "Bad parameter");
        return -1;
    }
    for (int i = 0; i < pPatterns->nItem; ++i) {
        const char *pattern = OLIBCSzListGet(pPatterns, i);
        OrbaSzList names(OLIBCSzListAlloc(1024));
        int rc = nullptr == names.get() ? GLOB_NOSPACE : PatternMatch(pattern, names.Out());
        // A pattern without a match is no error: the system may simply lack that kind of device,
        // so the next pattern is tried.
        if (GLOB_NOMATCH == rc) {
            continue;
        }
        if (GLOB_ABORTED == rc) {
            ORBA_LOG(LOG_ERR, "read error :%s", pattern);
            return -1;
        }
        if (GLOB_NOSPACE == rc) {
            ORBA_LOG(LOG_ERR, "out of memory to alloc glob function when looking for:%s", pattern);
            return -1;
        }
        if (0 != rc) {
            return -1;
        }
        for (int m = 0; m < names.get()->nItem; ++m) {
            const char *name = OLIBCSzListGet(names.get(), m);
            int type = ORBADiskPortTypeGet(name);
            // Without a type list even devices of type NONE are kept and just BLOCKED ones drop
            // out; the loop below then runs zero times.
            bool wanted = nullptr == pTypes ? ORBA_DISK_PORT_BLOCKED != type : false;
            for (int t = 0; t < nTypes && !wanted; ++t) {
                wanted = pTypes[t] == type;
            }
            if (wanted && 0 > OLIBCSzListPush(ppOut, name)) {
                return -1;
            }
        }
    }
    return 0;
}

namespace port_enum {
constexpr const char ORBA_UNIT[] = "disk/disk_port_enum";

// Builds the pattern: "sd" gives /sys/block/sd*, while "orbaboot" is one exact name. For "nvme" a
// second n is required, so nvme0n1 matches and a bare nvme0 does not.
bool PushPattern(POLIBSZLIST *ppList, const char *szPrefix)
{
    char pattern[64];
    if (0 == strcmp(szPrefix, "orbaboot")) {
        snprintf(pattern, sizeof pattern, "/sys/block/%s", szPrefix);
    } else if (0 == strcmp(szPrefix, "nvme")) {
        snprintf(pattern, sizeof pattern, "/sys/block/%s*n*", szPrefix);
    } else {
        snprintf(pattern, sizeof pattern, "/sys/block/%s*", szPrefix);
    }
    return 0 <= OLIBCSzListPush(ppList, pattern);
}

// The name prefixes of one port type; false for a type that has no devices to list.
bool Prefixes(int type, POLIBSZLIST *ppList)
{
    bool sas = 1 == OLIBCConfSupportSas();
    bool nvme = 1 == OLIBCConfSupportNvme();
    const char *disk = sas ? "sas" : "sd";
    bool ok = true;
    // Several types share a pattern, for example sd* for internal, eSATA and USB disks on models
    // without SAS. The patterns merely give candidates; the port type check in
    // ORBADiskPathGlobAndPortCheck picks the right ones.
    switch (type) {
    case ORBA_DISK_PORT_INTERNAL:
        ok = PushPattern(ppList, disk) && (!nvme || PushPattern(ppList, "nvme"));
        break;
    case ORBA_DISK_PORT_ESATA:
        // SAS models get no pattern here but still count as success, so an eSATA enumeration there
        // adds nothing and returns 0.
        ok = sas || PushPattern(ppList, "sd");
        break;
    case ORBA_DISK_PORT_EUNIT: ok = PushPattern(ppList, disk); break;
    case ORBA_DISK_PORT_USB: ok = PushPattern(ppList, sas ? "usb" : "sd"); break;
    case ORBA_DISK_PORT_BOOT: ok = PushPattern(ppList, "orbaboot"); break;
    case ORBA_DISK_PORT_ISCSI: ok = PushPattern(ppList, sas ? "iscsi" : "isd"); break;
    case ORBA_DISK_PORT_CACHE:
        ok = PushPattern(ppList, disk) && (1 == OLIBCConfBlockM2Sata() || PushPattern(ppList, "nvc")) &&
             (!nvme || PushPattern(ppList, "nvme"));
        break;
    case ORBA_DISK_PORT_SYSTEM: ok = PushPattern(ppList, "sysd"); break;
    default: return false;
    }
    return ok;
}

}  // namespace port_enum

int ORBADiskPortEnum(int portType, POLIBSZLIST *ppOut)
{
    using port_enum::ORBA_UNIT;
    if (ORBA_DISK_PORT_NONE == portType || nullptr == ppOut || nullptr == *ppOut) {
        ORBA_LOG(LOG_ERR, "device name list can not be NULL");
        return -1;
    }
    POLIBSZLIST patterns = OLIBCSzListAlloc(1024);
    if (nullptr == patterns) {
        return -1;
    }
    int types[] = {portType};
    bool known = port_enum::Prefixes(portType, &patterns);
    // Ownership is taken after Prefixes because that call gets the address of the pointer and may
    // replace the list; an earlier owner could hold a stale pointer.
    OrbaSzList owner(patterns);
    if (!known) {
        ORBA_LOG(LOG_ERR, "disk port type doesn't exist");
        return -1;
    }
    if (0 > ORBADiskPathGlobAndPortCheck(patterns, types, 1, ppOut)) {
        ORBA_LOG(LOG_ERR, "ORBADiskPathGlobAndPortCheck fail!");
        return -1;
    }
    OLIBCSzListSort(*ppOut, OP_SORTED);
    return 0;
}

namespace port_enum_internal {
constexpr const char ORBA_UNIT[] = "disk/disk_port_enum_internal";
}

int ORBADiskPortEnumInternal(POLIBSZLIST *ppOut)
{
    using port_enum_internal::ORBA_UNIT;
    if (nullptr == ppOut || nullptr == *ppOut) {
        ORBA_LOG(LOG_ERR, "device name list can not be NULL");
        return -1;
    }
    OrbaSzList all(OLIBCSzListAlloc(1024));
    POLIBSZLIST list = all.release();
    int rc = nullptr == list ? -1 : ORBADiskPortEnum(ORBA_DISK_PORT_INTERNAL, &list);
    all.reset(list);
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "Fail to enumerate the internal disks");
        return -1;
    }
    for (int i = 0; i < list->nItem; ++i) {
        const char *name = OLIBCSzListGet(list, i);
        // Keeps a name just when the NVMe check says exactly 0; a negative answer drops it like a
        // real NVMe disk. Names come in the order ORBADiskPortEnum sorted them, and *ppOut is not
        // sorted again.
        if (nullptr == strstr(name, "nvc") && 0 == ORBANVMeCheckSupportNVMeSSD(name) &&
            0 > OLIBCSzListPush(ppOut, name)) {
            return -1;
        }
    }
    return 0;
}

namespace port_enum_m2 {
constexpr const char ORBA_UNIT[] = "disk/disk_port_enum_m2_cache";
}

int ORBADiskPortEnumM2Cache(POLIBSZLIST *ppOut)
{
    using port_enum_m2::ORBA_UNIT;
    if (nullptr == ppOut || nullptr == *ppOut) {
        ORBA_LOG(LOG_ERR, "device name list can not be NULL");
        return -1;
    }
    POLIBSZLIST patterns = OLIBCSzListAlloc(1024);
    if (nullptr == patterns) {
        return -1;
    }
    bool ok = (1 == OLIBCConfBlockM2Sata() || port_enum::PushPattern(&patterns, "nvc")) &&
              (1 != OLIBCConfSupportNvme() || port_enum::PushPattern(&patterns, "nvme"));
    OrbaSzList owner(patterns);
    if (!ok || 0 > ORBADiskPathGlobAndPortCheck(patterns, nullptr, 0, ppOut)) {
        ORBA_LOG(LOG_ERR, "ORBADiskPathGlobAndPortCheck fail!");
        return -1;
    }
    // Walks backwards because a removal shifts the later entries down by one. It covers the whole
    // output list, so U.2 NVMe names the caller had put in are removed as well.
    for (int i = (*ppOut)->nItem - 1; i >= 0; --i) {
        const char *name = OLIBCSzListGet(*ppOut, i);
        if (1 == ORBANVMeCheckSupportNVMeSSD(name) && 1 == ORBANVMeDevIsU2Slot(name)) {
            OLIBCSzListRemove(*ppOut, i);
        }
    }
    OLIBCSzListSort(*ppOut, OP_SORTED);
    return 0;
}

namespace port_enum_u2 {
constexpr const char ORBA_UNIT[] = "disk/disk_port_enum_u2_nvme";
}

int ORBADiskPortEnumU2Nvme(POLIBSZLIST *ppOut)
{
    using port_enum_u2::ORBA_UNIT;
    if (nullptr == ppOut || nullptr == *ppOut) {
        ORBA_LOG(LOG_ERR, "device name list can not be NULL");
        return -1;
    }
    OrbaSzList devices(OLIBCSzListAlloc(1024));
    if (!devices) {
        ORBA_LOG(LOG_ERR, "unable to allocate pDisklList");
        return -1;
    }
    OrbaSzList patterns(OLIBCSzListAlloc(1024));
    if (!patterns) {
        ORBA_LOG(LOG_ERR, "unable to allocate pListPatterns");
        return -1;
    }
    // A model without NVMe is an error here, unlike in ORBADiskPortEnumM2Cache, which just leaves
    // the pattern out.
    if (1 != OLIBCConfSupportNvme()) {
        return -1;
    }
    POLIBSZLIST p = patterns.release();
    bool pushed = port_enum::PushPattern(&p, "nvme");
    patterns.reset(p);
    POLIBSZLIST d = devices.release();
    int rc = pushed ? ORBADiskPathGlobAndPortCheck(p, nullptr, 0, &d) : -1;
    devices.reset(d);
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "ORBADiskPathGlobAndPortCheck fail!");
        return -1;
    }
    for (int i = 0; i < d->nItem; ++i) {
        const char *name = OLIBCSzListGet(d, i);
        // Drops a name just when it is confirmed as NVMe and not confirmed in a U.2 slot. d is
        // still valid here, since devices took the pointer back above.
        if ((1 != ORBANVMeCheckSupportNVMeSSD(name) || 1 == ORBANVMeDevIsU2Slot(name)) &&
            0 > OLIBCSzListPush(ppOut, name)) {
            return -1;
        }
    }
    OLIBCSzListSort(*ppOut, OP_SORTED);
    return 0;
}

namespace port_enum_system {
constexpr const char ORBA_UNIT[] = "disk/disk_port_enum_system_disk";

// SAS models and the others keep the unit number in different fields. On false neither output is
// written, so they must not be read.
bool Location(const char *szName, int *pUnit, int *pIndex)
{
    DISK_PATH_INFO info;
    if (0 > ORBADiskPathParse(szName, &info)) {
        return false;
    }
    *pUnit = 1 == OLIBCConfSupportSas() ? info.unitNo : info.eunitNo;
    *pIndex = info.diskIndex;
    return true;
}

}  // namespace port_enum_system

int ORBADiskPortEnumSystemDisk(POLIBSZLIST *ppOut)
{
    using namespace port_enum_system;
    if (nullptr == ppOut || nullptr == *ppOut) {
        ORBA_LOG(LOG_ERR, "device name list can not be NULL");
        return -1;
    }
    POLIBSZLIST list = OLIBCSzListAlloc(1024);
    if (nullptr == list) {
        ORBA_LOG(LOG_ERR, "Failed to allocate list.");
        return -1;
    }
    // The candidates depend on the model: the isolated system disks if the root lives there, else
    // the disks of type EUNIT on dual-head models, else the internal ones.
    int type = 1 == OLIBCConfRootOnIsolatedDisk() ? ORBA_DISK_PORT_SYSTEM
               : 1 == OLIBCConfSupportDualHead()  ? ORBA_DISK_PORT_EUNIT
                                                  : ORBA_DISK_PORT_INTERNAL;
    int rc = ORBADiskPortEnum(type, &list);
    OrbaSzList owner(list);
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "Fail to enumerate the disks those can be used to install system.");
        return -1;
    }
    // A selection sort by unit, then disk index: each pass appends the lowest disk not yet in
    // *ppOut. Disks at unit and index (1,1), (0,2), (0,1) come out as (0,1), (0,2), (1,1). Names
    // already in *ppOut at entry are skipped and keep their place.
    for (;;) {
        const char *best = nullptr;
        int bestUnit = 0;
        int bestIndex = 0;
        for (int i = 0; i < list->nItem; ++i) {
            const char *name = OLIBCSzListGet(list, i);
            if (0 <= OLIBCSzListFind(*ppOut, name)) {
                continue;
            }
            int unit;
            int index;
            if (!Location(name, &unit, &index)) {
                ORBA_LOG(LOG_ERR, "Failed to compare system disks.");
                continue;
            }
            // On a tie the first one seen stays best; the other follows in the next pass, when the
            // first is already in *ppOut.
            if (nullptr == best || unit < bestUnit || (unit == bestUnit && index < bestIndex)) {
                best = name;
                bestUnit = unit;
                bestIndex = index;
            } else if (unit == bestUnit && index == bestIndex) {
                ORBA_LOG(LOG_ERR, "Failed to compare system disks.");
            }
        }
        if (nullptr == best) {
            return 0;
        }
        if (0 > OLIBCSzListPush(ppOut, best)) {
            ORBA_LOG(LOG_ERR, "Failed to push system disks.");
            ORBA_LOG(LOG_ERR, "Fail to sort system disks");
            return -1;
        }
    }
}

namespace port_enum_eunit {
constexpr const char ORBA_UNIT[] = "disk/disk_port_enum_eunit";
}

int ORBADiskPortEnumEunit(int blOpenTest, char *szBuf, int cbBuf)
{
    using port_enum_eunit::ORBA_UNIT;
    if (nullptr == szBuf || 0 >= cbBuf) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    memset(szBuf, 0, cbBuf);
    const SysPathContext sys = ORBASysfsOpen();
    const char *hostDir = ORBASysfsRelative(ORBA_SCSI_HOST_DIR);
    OrbaSzList hosts(OLIBCSzListAlloc(1024));
    if (nullptr == hosts.get() || 0 > sys.ListDir(hostDir, hosts.Out(), 0)) {
        return -1;
    }
    OLIBCSzListSort(hosts.get(), OP_SORTED);
    size_t written = 0;
    for (int i = 0; i < hosts.get()->nItem; ++i) {
        char infoPath[4096];
        char value[256];
        const char *host = OLIBCSzListGet(hosts.get(), i);
        // hostDir and host are joined without a separator, so hostDir has to end in a slash. Hosts
        // without a readable device list are passed over and do not end the walk.
        if (0 != strncmp(host, "host", 4) || !OrbaPathIsSafeComponent(host) ||
            0 > snprintf(infoPath, sizeof infoPath, "%s%s/%s", hostDir, host, ORBA_EBOX_PM_INFO) ||
            0 >= ORBASysAttrKeyValueGet(sys, infoPath, "orba_device_list", value, sizeof value)) {
            continue;
        }
        const char *cursor = value;
        for (;;) {
            char name[16];
            int used = 0;
            // Takes one entry: in "/dev/sdb,/dev/sdc" name becomes "sdb" and used 8, which leaves
            // the cursor on the comma. The width 15 leaves room for the terminator in name, and %n
            // does not count in the result.
            if (1 != sscanf(cursor, "/dev/%15[a-zA-Z]%n", name, &used)) {
                break;
            }
            cursor += used;
            bool present = true;
            if (blOpenTest) {
                char devPath[32];
                snprintf(devPath, sizeof devPath, "/dev/%s", name);
                UniqueFd fd(open(devPath, O_RDWR | O_CLOEXEC | O_NONBLOCK));
                present = static_cast<bool>(fd);
            }
            if (present) {
                size_t len = strlen(name);
                // The name, its blank and the terminator must all fit.
                if (written + len + 2 > static_cast<size_t>(cbBuf)) {
                    OLIBC_ERR_SET(OLIBC_ERR_DEVICE_LIST_OVERFLOW);
                    return -1;
                }
                snprintf(szBuf + written, cbBuf - written, "%s ", name);
                // The terminator is left out of the count, so the next name overwrites it and the
                // names form one string.
                written += len + 1;
            }
            if (',' != *cursor) {
                break;
            }
            ++cursor;
        }
    }
    return 0 < written ? 0 : -1;
}

namespace check_valid {
constexpr const char ORBA_UNIT[] = "disk/disk_check_valid";
}

int ORBADiskCheckValid(const char *path)
{
    using check_valid::ORBA_UNIT;
    if (nullptr == path) {
        ORBA_LOG(LOG_ERR, "device path should not be NULL");
        return -1;
    }
    bool nvc = nullptr != strstr(path, "nvc");
    if (!nvc && 1 != ORBANVMeCheckSupportNVMeSSD(path)) {
        return 1;
    }
    int card = ORBAM2AdapterCardModelIDGet(path);
    // An unknown card refuses the device, which ORBADiskPortTypeGet then reports as BLOCKED.
    if (M2_CARD_UNKNOWN == card) {
        ORBA_LOG(LOG_ERR, "%s is on unknown adapter card", path);
        return 0;
    }
    if (M2_CARD_ON_BOARD == card) {
        return 1;
    }
    // The card's own setting decides, one key for M.2 SATA and one for NVMe. The result is passed
    // on as it is, so a failed lookup comes out negative instead of 0.
    int rc = ORBAAdapterCardConfGet(ORBAM2AdapterCardModelNameGet(card), nvc ? "sup_sata" : "sup_nvme");
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "failed to get %s adapter card conf", path);
    }
    return rc;
}
