// Model, vendor and the yes/no questions about one disk. sysfs is read through the device floor's
// context; the attribute cache through disk_cache.h.
#include "hardware/disk/disk_identity.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <string>
#include <syslog.h>

#include "core/capability.h"
#include "core/error.h"
#include "core/filelock.h"
#include "core/kv_read.h"
#include "core/marker.h"
#include "core/path.h"
#include "core/proc.h"
#include "core/proc_lookup.h"
#include "core/strutil.h"
#include "dev/sys_roots.h"
#include "hardware/disk/disk_cache.h"
#include "hardware/nvme/nvme.h"

namespace {

constexpr ORBA_DISK_VENDOR_ROW kVendorTable[] = {
    {"^ST.+", "Seagate"},          {"^D...-.+", "IBM"},        {"^IBM.+", "IBM"},
    {"^HITACHI.+", "Hitachi"},     {"^IC.+", "Hitachi"},       {"^HTS.+", "Hitachi"},
    {"^FUJITSU.+", "Fujitsu"},     {"^MP.+", "Fujitsu"},       {"^TOSHIBA.+", "Toshiba"},
    {"^MK.+", "Toshiba"},          {"^MAXTOR.+", "Maxtor"},    {"^Pioneer.+", "Pioneer"},
    {"^PHILIPS.+", "Philips"},     {"^QUANTUM.+", "Quantum"},  {"FIREBALL.+", "Quantum"},
    {"^WDC.+", "Western Digital"}, {"WD.+", "Western Digital"}, {nullptr, nullptr},
};

// The last component of a device path ("sda" for "/dev/sda"), or NULL when it is no plain name.
const char *LastComponent(const char *path)
{
    const char *slash = strrchr(path, '/');
    const char *szName = nullptr != slash ? slash + 1 : path;
    return OrbaPathIsSafeComponent(szName) ? szName : nullptr;
}

// The first line of a /sys/block/<name>/device attribute, newline cut, into buf: the count of bytes
// the attribute held (0 for an empty file, which holds no line at all), or -1.
ssize_t BlockDeviceAttr(const char *szName, const char *szAttr, char *buf, size_t cb)
{
    std::string rel = std::string("block/") + szName + "/device/" + szAttr;
    char value[512];
    SysPathContext sys = ORBASysfsOpen();
    ssize_t got = sys.ReadRaw(rel.c_str(), value, sizeof value);
    if (0 > got) {
        return -1;
    }
    value[strcspn(value, "\n")] = '\0';
    snprintf(buf, cb, "%s", value);
    return got;
}

}  // namespace

const ORBA_DISK_VENDOR_ROW *ORBADiskVendorTableGet()
{
    return kVendorTable;
}

namespace model {
constexpr const char ORBA_UNIT[] = "disk/disk_lnx_disk_get_model";
}

int ORBADiskLnxDiskGetModel(const char *path, char *buf, int len)
{
    using model::ORBA_UNIT;
    if (nullptr == path || nullptr == buf || 0 >= len) {
        ORBA_LOG(LOG_ERR, "Bad parameters.");
        return -1;
    }
    if (1 == ORBANVMeCheckSupportNVMeSSD(path)) {
        if (1 == ORBADiskIsSecureErasing(path)) {
            if (0 > ORBADiskLnxDiskGetModelFromCache(path, buf, len)) {
                ORBA_LOG(LOG_ERR, "Fail to get disk model from cache: %s", path);
                return -1;
            }
        } else if (0 > ORBANVMeDiskModelGet(path, buf, len)) {
            ORBA_LOG(LOG_ERR, "Fail to get nvme disk model: %s", path);
            return -1;
        }
        return 0;
    }
    memset(buf, 0, len);
    const char *szName = LastComponent(path);
    char model[512];
    ssize_t got = nullptr != szName ? BlockDeviceAttr(szName, "model", model, sizeof model) : -1;
    if (0 > got) {
        ORBA_LOG(LOG_ERR, "Failed to open %s", path);
        return -1;
    }
    // An attribute without a line is a model that could not be read, not the model "": the rules and
    // the compatibility lookup must not judge a disk by it.
    if (0 == got) {
        ORBA_LOG(LOG_ERR, "Failed get disk model");
        return -1;
    }
    // Trimmed before it is fitted into the caller's buffer, so leading blanks take no room.
    if (0 > OLIBCStrTrimSpace(model, nullptr)) {
        ORBA_LOG(LOG_ERR, "Failed to trim model %s.", model);
    }
    snprintf(buf, len, "%s", model);
    return 0;
}

namespace vendor {
constexpr const char ORBA_UNIT[] = "disk/disk_lnx_disk_get_vendor";
}

int ORBADiskLnxDiskGetVendorFromSysfs(const char *path, char *buf, int len)
{
    using vendor::ORBA_UNIT;
    if (nullptr == path || nullptr == buf || 0 >= len) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (1 == ORBANVMeCheckSupportNVMeSSD(path)) {
        if (0 > ORBANVMeDiskVendorGet(path, buf, len)) {
            snprintf(buf, len, "%s", "Unknown");
        }
        return 0;
    }
    const char *szName = LastComponent(path);
    if (nullptr == szName || 0 > BlockDeviceAttr(szName, "vendor", buf, len)) {
        OLIBC_ERR_SET(OLIBC_ERR_NO_SUCH_FILE);
        return -1;
    }
    if (0 != strncmp(buf, "ATA", 3)) {
        return 0;
    }
    char model[128];
    if (0 > ORBADiskLnxDiskGetModel(path, model, sizeof model)) {
        return 0;
    }
    for (const ORBA_DISK_VENDOR_ROW *row = kVendorTable; nullptr != row->szPattern; ++row) {
        regex_t re;
        if (0 != regcomp(&re, row->szPattern, REG_EXTENDED | REG_ICASE | REG_NOSUB)) {
            OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
            continue;
        }
        int rc = regexec(&re, model, 0, nullptr, 0);
        regfree(&re);
        if (0 == rc) {
            snprintf(buf, len, "%s", row->szVendor);
            break;
        }
    }
    return 0;
}

int ORBADiskLnxDiskGetVendor(const char *path, char *buf, int len)
{
    using vendor::ORBA_UNIT;
    if (nullptr == path || nullptr == buf || 0 >= len) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (0 == ORBADiskGetCacheStr(path, "vendor", buf, len)) {
        return 0;
    }
    if (0 > ORBADiskLnxDiskGetVendorFromSysfs(path, buf, len)) {
        ORBA_LOG(LOG_ERR, "Fail to get disk vendor, err=[0x%d]", OLIBCErrGet());
        return -1;
    }
    return 0;
}

int ORBADiskRegexMatch(const char *szText, const char *szPattern, int cflags, int eflags, int blWhole)
{
    if (nullptr == szText || nullptr == szPattern) {
        return 0;
    }
    regex_t re;
    // The whole-text test needs the match's offsets.
    if (0 != regcomp(&re, szPattern, blWhole ? cflags & ~REG_NOSUB : cflags)) {
        return 0;
    }
    regmatch_t match{};
    int rc = regexec(&re, szText, 1, &match, eflags);
    regfree(&re);
    if (0 != rc) {
        return 0;
    }
    return !blWhole || (0 == match.rm_so && static_cast<size_t>(match.rm_eo) == strlen(szText)) ? 1 : 0;
}

namespace vendor_match {
constexpr const char ORBA_UNIT[] = "disk/disk_vendor_match";
}

int ORBADiskVendorMatch(const char *path, const char *szPattern)
{
    using vendor_match::ORBA_UNIT;
    if (nullptr == path || nullptr == szPattern) {
        ORBA_LOG(LOG_ERR, "Invalid arguments");
        return 0;
    }
    if ('\0' == szPattern[0]) {
        return 1;
    }
    char vendorName[32] = "";
    if (0 > ORBADiskLnxDiskGetVendor(path, vendorName, sizeof vendorName)) {
        ORBA_LOG(LOG_ERR, "Fail to get disk vendor name of %s", path);
        return 0;
    }
    return ORBADiskRegexMatch(vendorName, szPattern, REG_EXTENDED, REG_NOTEOL, 0);
}

namespace orbalith {
constexpr const char ORBA_UNIT[] = "disk/disk_is_orbalith";
}

int ORBADiskIsOrbalith(const char *path)
{
    using orbalith::ORBA_UNIT;
    if (nullptr == path) {
        ORBA_LOG(LOG_ERR, "Invalide input parameters");
        return -1;
    }
    return ORBADiskVendorMatch(path, "Orbalith");
}

namespace ssd {
constexpr const char ORBA_UNIT[] = "disk/disk_is_ssd";
}

int ORBADiskIsSSD(const char *path)
{
    using ssd::ORBA_UNIT;
    if (nullptr == path) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szName[256] = "";
    if (1 != sscanf(path, "/dev/%255s", szName) || !OrbaPathIsSafeComponent(szName)) {
        ORBA_LOG(LOG_ERR, "Can't parse Node name from %s", path);
        return -1;
    }
    std::string rel = std::string("block/") + szName + "/queue/rotational";
    char value[64] = "0";
    SysPathContext sys = ORBASysfsOpen();
    if (!sys.IsRegular(rel.c_str())) {
        ORBA_LOG(LOG_ERR, "Can't open file /sys/%s", rel.c_str());
        return -1;
    }
    ssize_t got = sys.ReadRaw(rel.c_str(), value, sizeof value);
    if (0 > got) {
        ORBA_LOG(LOG_ERR, "Can't read file /sys/%s", rel.c_str());
        return -1;
    }
    // The byte is preset to "0": an empty attribute counts as an SSD.
    return 0 == got || '0' == value[0] ? 1 : 0;
}

namespace erasing {
constexpr const char ORBA_UNIT[] = "disk/disk_is_secure_erasing";
}

int ORBADiskIsSecureErasing(const char *path)
{
    using erasing::ORBA_UNIT;
    if (nullptr == path) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // Anyone may make the registry's name in /tmp: a FIFO there would hold every enumeration in open()
    // for good, and another user's file would mark any disk as being erased. Only root's own regular
    // file is read; anything else is no registry.
    UniqueFile registry = OrbaTrustedFileOpen(ORBA_DISK_ERASING_PID_FILE);
    if (!registry) {
        return 0;
    }
    char value[1024];
    if (0 >= OLIBCStreamGetKeyValue(registry.get(), path, value, sizeof value, 0)) {
        return 0;
    }
    // Only a whole positive decimal pid names a process: 0 or a negative value would ask about the
    // process group instead.
    errno = 0;
    char *end = nullptr;
    long pid = strtol(value, &end, 10);
    if (end == value || '\0' != *end || 0 != errno || 0 >= pid || INT_MAX < pid) {
        return 0;
    }
    return 1 == OLIBCProcPidAlive(static_cast<pid_t>(pid)) ? 1 : 0;
}

namespace mask_serial {
constexpr const char ORBA_UNIT[] = "disk/disk_is_mask_serial";
}

int ORBADiskIsMaskSerial(const char *path)
{
    using mask_serial::ORBA_UNIT;
    if (nullptr == path) {
        return 0;
    }
    int value = 0;
    if (0 == ORBADiskGetCacheInt(path, "mask_serial", &value)) {
        return 1 == value ? 1 : 0;
    }
    if (0 != ORBADiskIsSSD(path) || 1 != ORBADiskIsOrbalith(path)) {
        return 0;
    }
    ORBA_LOG(LOG_ERR, "Failed to get %s status of %s, retry it", "mask_serial", path);
    const char *szName = path + 5;  // ORBADiskGetCacheInt took it as "/dev/<name>"
    char dir[4096];
    char lockPath[4096];
    int lockFd = -1;
    bool locked = false;
    if (OrbaPathJoin(dir, ORBA_DISK_CACHE_DIR, szName) && OrbaPathJoin(lockPath, dir, ".lock.mask_serial")) {
        locked = 1 == OLIBCFileLockTimeByFile(lockPath, 1, 3, &lockFd);
    }
    // A tool that failed, or was killed half way, may have left a cache entry written in part: what
    // stands there then is no answer, and the disk is taken as one whose serial is not masked.
    bool blAnswered = true;
    if (locked && 0 != ORBADiskGetCacheInt(path, "mask_serial", &value) &&
        0 != OLIBCExeclIsolated(ORBA_STORAGE_TOOL, "--reset-disk-attr", "serial-mask", szName,
                                static_cast<char *>(nullptr))) {
        ORBA_LOG(LOG_ERR, "Failed to re-set %s status of %s", "mask_serial", path);
        blAnswered = false;
    }
    int rc = 0;
    if (!blAnswered) {
        ORBA_LOG(LOG_ERR, "Failed to re-get %s status of %s", "mask_serial", path);
    } else if (0 == ORBADiskGetCacheInt(path, "mask_serial", &value)) {
        rc = 1 == value ? 1 : 0;
    } else {
        ORBA_LOG(LOG_ERR, "Failed to re-get %s status of %s", "mask_serial", path);
    }
    if (locked) {
        OLIBCFileUnlockByFile(lockFd);
    } else if (0 <= lockFd) {
        close(lockFd);
    }
    return rc;
}

namespace sata_driver {
constexpr const char ORBA_UNIT[] = "disk/disk_is_mv_soc_driver";

int DriverIs(const char *path, const char *szDriver)
{
    if (nullptr == path) {
        ORBA_LOG(LOG_ERR, "Bad parameter");
        return -1;
    }
    if (1 == OLIBCConfSupportSas()) {
        return 0;
    }
    const char *szName = LastComponent(path);
    std::string hosts = std::string("block/") + (nullptr != szName ? szName : "") + "/device/../../scsi_host";
    SysPathContext sys = ORBASysfsOpen();
    POLIBSZLIST list = OLIBCSzListAlloc(512);
    int count = nullptr != szName && nullptr != list ? sys.ListDir(hosts.c_str(), &list, 0) : -1;
    int rc = -1;
    int matches = 0;
    for (int i = 0; 0 < count && i < list->nItem && 1 != rc; ++i) {
        const char *szHost = OLIBCSzListGet(list, i);
        if (0 != strncmp(szHost, "host", 4)) {
            continue;
        }
        ++matches;
        rc = 0;
        std::string attr = hosts + "/" + szHost + "/proc_name";
        char line[16] = "";
        if (0 > sys.ReadRaw(attr.c_str(), line, sizeof line)) {
            ORBA_LOG(LOG_ERR, "can't open /sys/%s", attr.c_str());
            continue;
        }
        line[strcspn(line, "\n") + ('\n' == line[strcspn(line, "\n")] ? 1 : 0)] = '\0';
        // Compared over the line's own length: a line that is a prefix of the text matches too.
        if (0 == strncmp(line, szDriver, strlen(line))) {
            rc = 1;
        }
    }
    OLIBCSzListFree(list);
    if (0 == matches) {
        ORBA_LOG(LOG_ERR, "Can't get sata chip name from pattern /sys/block/%s/device/../../scsi_host/host*/proc_name",
                 nullptr != szName ? szName : path);
        return -1;
    }
    return rc;
}
}  // namespace sata_driver

int ORBADiskIsMvSocDriver(const char *path)
{
    return sata_driver::DriverIs(path, "mvSata\n");
}

int ORBADiskIsMv1475Driver(const char *path)
{
    return sata_driver::DriverIs(path, "mv14xx\n");
}
