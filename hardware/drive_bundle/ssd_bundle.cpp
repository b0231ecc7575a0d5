// Bundle SSDs and the list filters of the maker-branded disks.
#include <cstdio>
#include <syslog.h>

#include "core/error.h"
#include "hardware/disk/disk_cache.h"
#include "hardware/disk/disk_compatibility.h"
#include "hardware/disk/disk_identity.h"
#include "hardware/drive_bundle/drive_bundle.h"

namespace bundle_ssd {
constexpr const char ORBA_UNIT[] = "drive_bundle/ssd_bundle_is_bundle_ssd";
}

// Three conditions are tested in turn: the disk is an SSD, its compatibility status is
// DISK_COMPAT_SUPPORT, and the attribute database yields a conf for its model.
int ORBASsdBundleIsBundleSsdCheck(const char *path)
{
    using bundle_ssd::ORBA_UNIT;
    if (nullptr == path) {
        ORBA_LOG(LOG_ERR, "Invalide input parameters");
        return -1;
    }
    int ssd = ORBADiskIsSSD(path);
    if (0 > ssd) {
        ORBA_LOG(LOG_ERR, "Failed to check if %s is ssd", path);
        return -1;
    }
    // Any compatibility result other than DISK_COMPAT_SUPPORT means "no" rather than an error, and
    // the database is then not consulted.
    if (0 == ssd || DISK_COMPAT_SUPPORT != ORBADiskCompatibilityGetCurrent(path, 1)) {
        return 0;
    }
    DRIVE_BUNDLE_MODEL_CONF *pConf = nullptr;
    // Only the return code matters here. The conf pointer starts as NULL because the getter
    // demands it, and the conf is released before the code is judged so that no return path leaks
    // it.
    int rc = ORBADriveBundleModelConfGet(path, &pConf);
    ORBADriveBundleModelConfFree(&pConf);
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "Failed to get model conf for %s", path);
        return -1;
    }
    // Codes 1 (no bundle drive) and 2 (model not listed) both end as 0.
    return 0 == rc ? 1 : 0;
}

int ORBASsdBundleIsBundleSsd(const char *path)
{
    using bundle_ssd::ORBA_UNIT;
    if (nullptr == path) {
        ORBA_LOG(LOG_ERR, "Invalid input parameters");
        return -1;
    }
    char value[32] = "";
    int rc = ORBADiskGetAttrStrFromCache(path, DISK_CACHE_ATTR_IS_BUNDLE_SSD, value, sizeof value);
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "Failed to get is bundle ssd from cache");
        return -1;
    }
    // The answer computed on this path is returned without being stored here.
    if (1 == rc) {
        return ORBASsdBundleIsBundleSsdCheck(path);
    }
    int number = 0;
    // The cached text must parse as the number 1: "1" gives 1, while "0", "2" or text that is no
    // number gives 0.
    return 1 == sscanf(value, "%d", &number) && 1 == number ? 1 : 0;
}

namespace bundle_filter {
constexpr const char ORBA_UNIT[] = "drive_bundle/drive_bundle_disk_enum";
}

int ORBADriveBundleDriveFilter(DISK_INFO_LIST *pNode)
{
    using bundle_filter::ORBA_UNIT;
    if (nullptr == pNode || nullptr == pNode->pInfo) {
        return 1;
    }
    int rc = ORBADiskIsOrbalith(pNode->pInfo->szPath);
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "Failed to check if %s is bundle drive", pNode->pInfo->szPath);
    }
    // The sense is inverted for the list filter: only a definite 1 keeps the node, so a failed
    // check is logged and the disk dropped.
    return 1 == rc ? 0 : 1;
}

int ORBADriveBundleSsdFilter(DISK_INFO_LIST *pNode)
{
    using bundle_filter::ORBA_UNIT;
    if (nullptr == pNode || nullptr == pNode->pInfo) {
        return 1;
    }
    int rc = ORBASsdBundleIsBundleSsd(pNode->pInfo->szPath);
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "Failed to check if %s is bundle ssd", pNode->pInfo->szPath);
    }
    return 1 == rc ? 0 : 1;
}
