// The readers of the per-disk attribute cache. An entry is opened without waiting on a FIFO and read
// only when it is a regular file: a planted FIFO or device under an entry's name is no entry.
#include "hardware/disk/disk_cache.h"

#include <cerrno>
#include <cstring>
#include <syslog.h>

#include "core/error.h"
#include "core/path.h"
#include "core/regular_file.h"

namespace {

// The name behind "/dev/" when it is one plain component, else NULL.
const char *CacheDiskName(const char *path)
{
    // "/dev/sda" gives "sda". The result points into the caller's path, so it lives only as long
    // as that does and must not be freed.
    if (nullptr == path || 0 != strncmp(path, "/dev/", 5) || !OrbaPathIsSafeComponent(path + 5)) {
        return nullptr;
    }
    return path + 5;
}

// Builds <cache folder>/<disk>/<attribute>. Only the attribute is checked here; szName must
// already have passed OrbaPathIsSafeComponent, as it has in each caller, or it could lead out of
// the cache folder.
bool CachePath(const char *szName, const char *szAttr, char *buf, size_t cb)
{
    char dir[4096];
    return OrbaPathIsSafeComponent(szAttr) && OrbaPathJoin(dir, ORBA_DISK_CACHE_DIR, szName) &&
           OrbaPathJoin(buf, cb, dir, szAttr);
}

// The entry as a stream; empty with errno ENOENT when it is missing, another errno when it cannot
// be opened or is no regular file.
UniqueFile CacheOpen(const char *szPath)
{
    return OrbaRegularFileStream(szPath);
}

// Indexed by the type argument of ORBADiskGetAttrStrFromCache, so the order must follow the
// DISK_CACHE_ATTR constants, with DISK_CACHE_ATTR_TYPE as the last index.
constexpr const char *kAttrNames[] = {"model", "serial", "is_bundle_ssd", "type"};

}  // namespace

namespace attr_str {
constexpr const char ORBA_UNIT[] = "disk/disk_get_attr_str_from_cache";
}

int ORBADiskGetAttrStrFromCache(const char *path, int type, char *buf, size_t len)
{
    using attr_str::ORBA_UNIT;
    if (nullptr == path || nullptr == buf || 0 == len) {
        ORBA_LOG(LOG_ERR, "Invalid input argument");
        return -1;
    }
    // Cleared before the other checks, so a bad name, a bad type or a missing entry leaves an
    // empty string.
    memset(buf, 0, len);
    const char *szName = CacheDiskName(path);
    if (nullptr == szName) {
        ORBA_LOG(LOG_ERR, "Failed ot parse device name from %s", path);
        return -1;
    }
    if (0 > type || DISK_CACHE_ATTR_TYPE < type) {
        ORBA_LOG(LOG_ERR, "Unknown cache file type: %d", type);
        return -1;
    }
    char file[4096];
    if (!CachePath(szName, kAttrNames[type], file, sizeof file)) {
        ORBA_LOG(LOG_ERR, "Failed ot parse device name from %s", path);
        return -1;
    }
    UniqueFile fp = CacheOpen(file);
    if (!fp) {
        // A missing entry is an ordinary case with its own result, 1, and is not logged. errno is
        // tested first, before a log call can change it.
        if (ENOENT == errno) {
            return 1;
        }
        ORBA_LOG(LOG_ERR, "Failed to open %s: %s", file, strerror(errno));
        return -1;
    }
    // One byte is kept back for the terminator, so a longer entry is cut without an error. A line
    // break in the entry stays in the text.
    size_t got = fread(buf, 1, len - 1, fp.get());
    buf[got] = '\0';
    if (ferror(fp.get())) {
        ORBA_LOG(LOG_ERR, "fread failed on %s", kAttrNames[type]);
        return -1;
    }
    buf[len - 1] = '\0';
    return 0;
}

namespace cache_file {
constexpr const char ORBA_UNIT[] = "disk/disk_get_cache_file";

// ORBADiskGetCacheFile's work with the error stored under the caller's unit.
FILE *Open(const char *unit, const char *path, const char *szAttr)
{
    // A null path comes back from CacheDiskName as a null name, so it ends as a bad parameter
    // below.
    const char *szName = CacheDiskName(path);
    char file[4096];
    if (nullptr == szName || nullptr == szAttr || !CachePath(szName, szAttr, file, sizeof file)) {
        OLIBCErrSet(OLIBC_ERR_BAD_PARAMETER, unit, __LINE__);
        return nullptr;
    }
    UniqueFile fp = CacheOpen(file);
    if (!fp) {
        OLIBCErrSet(ENOENT == errno ? OLIBC_ERR_NO_SUCH_FILE : OLIBC_ERR_OPEN, unit, __LINE__);
        return nullptr;
    }
    return fp.release();
}

// The format must fit T, because fscanf writes through the pointer by what the format says: "%d"
// for int, "%lld" for long long.
template <typename T>
int ReadNumber(const char *path, const char *szAttr, T *pValue, const char *szFormat)
{
    if (nullptr == path || nullptr == szAttr || nullptr == pValue) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile fp{Open(ORBA_UNIT, path, szAttr)};
    if (!fp) {
        return -1;
    }
    // Read into a local first, so *pValue keeps its old value when the entry is empty or does not
    // start with a number.
    T value{};
    if (1 != fscanf(fp.get(), szFormat, &value)) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return -1;
    }
    *pValue = value;
    return 0;
}
}  // namespace cache_file

// The stream passes to the caller, who must close it with fclose. On NULL the stored error tells a
// missing entry from one that could not be opened.
FILE *ORBADiskGetCacheFile(const char *path, const char *szAttr)
{
    return cache_file::Open(cache_file::ORBA_UNIT, path, szAttr);
}

int ORBADiskGetCacheInt(const char *path, const char *szAttr, int *pValue)
{
    return cache_file::ReadNumber(path, szAttr, pValue, "%d");
}

int ORBADiskGetCacheLongLong(const char *path, const char *szAttr, long long *pValue)
{
    return cache_file::ReadNumber(path, szAttr, pValue, "%lld");
}

int ORBADiskGetCacheStr(const char *path, const char *szAttr, char *buf, int len)
{
    using cache_file::ORBA_UNIT;
    if (nullptr == path || nullptr == szAttr || nullptr == buf || 0 >= len) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile fp{cache_file::Open(ORBA_UNIT, path, szAttr)};
    if (!fp) {
        return -1;
    }
    // The entry is read here before buf is touched, so a failed read leaves the caller's text
    // alone. At most 255 characters are taken, then cut again to len - 1.
    char text[256];
    size_t got = fread(text, 1, sizeof text - 1, fp.get());
    text[got] = '\0';
    if (ferror(fp.get())) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return -1;
    }
    snprintf(buf, len, "%s", text);
    return 0;
}

namespace model_cache {
constexpr const char ORBA_UNIT[] = "disk/disk_lnx_disk_get_model";
}

int ORBADiskLnxDiskGetModelFromCache(const char *path, char *buf, int len)
{
    using model_cache::ORBA_UNIT;
    if (nullptr == buf || 0 >= len || nullptr == path) {
        ORBA_LOG(LOG_ERR, "Bad parameter.");
        return -1;
    }
    // Takes a device path as well as a bare name: "/dev/sda" and "sda" both give "sda". The test
    // of path[4] keeps path + 5 from passing the end of the string when the path is just "/dev".
    const char *szName = 0 == strncmp(path, "/dev", 4) && '\0' != path[4] ? path + 5 : path;
    char file[4096];
    if (!OrbaPathIsSafeComponent(szName) || !CachePath(szName, "model", file, sizeof file)) {
        ORBA_LOG(LOG_ERR, "Failed to open cache file: %s", path);
        return -1;
    }
    UniqueFile fp = CacheOpen(file);
    if (!fp) {
        ORBA_LOG(LOG_ERR, "Failed to open cache file: %s", file);
        return -1;
    }
    // Only the first line is taken, with its line break if it fits. An empty entry is a failure;
    // fgets then leaves buf unwritten, hence the terminator set below.
    if (nullptr == fgets(buf, len, fp.get())) {
        buf[0] = '\0';
        ORBA_LOG(LOG_ERR, "Failed to read cache file: %s", file);
        return -1;
    }
    return 0;
}

namespace temp_cache {
constexpr const char ORBA_UNIT[] = "disk/disk_temperature_get";
}

// Expects the bare disk name, such as "sda"; a path with "/dev/" in front is refused by the
// component check.
int ORBADiskTemperatureGetFromCache(const char *szName)
{
    using temp_cache::ORBA_UNIT;
    if (nullptr == szName) {
        ORBA_LOG(LOG_ERR, "Device Path shouldn't be NULL");
        return -1;
    }
    char file[4096];
    if (!OrbaPathIsSafeComponent(szName) || !CachePath(szName, "temperature", file, sizeof file)) {
        return -1;
    }
    UniqueFile fp = CacheOpen(file);
    char line[64];
    int value = 0;
    // The order matters: the stream is tested before fgets uses it, and the line is parsed only
    // once it has been filled. A first line of "41" returns 41.
    if (!fp || nullptr == fgets(line, sizeof line, fp.get()) || 1 != sscanf(line, "%d", &value)) {
        return -1;
    }
    return value;
}
