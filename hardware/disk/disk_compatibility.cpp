// The disk compatibility database.
#include "hardware/disk/disk_compatibility.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <utility>

#include "core/capability.h"
#include "core/credentials.h"
#include "core/error.h"
#include "core/json_owner.h"
#include "core/kv_read.h"
#include "core/path.h"
#include "core/strutil.h"
#include "hardware/disk/disk_action.h"
#include "hardware/disk/disk_identity.h"
#include "hardware/disk/disk_passthru_ops.h"
#include "hardware/external/adapter_card.h"

namespace {
// Rates how well an OS version supports a disk by turning the disk into lookup keys (model,
// firmware, database file name) and searching a JSON timeline with the version.
// ORBADiskCompatibilityGetCurrent reads the installed version and calls ORBADiskCompatibilityGet,
// which gathers the keys, parses the database and passes the tree to ORBADiskCompatibilityLookup;
// that picks a firmware node and leaves the interval to ORBADiskCompatibilityIntervalGet. The
// database is parsed anew on each call, and the json_object pointers passed between these steps
// are borrowed from that tree. Result codes use 0 for an error, while the helpers return 0 for
// success, so the two kinds must not be mixed.
constexpr const char ORBA_UNIT[] = "disk/disk_compatibility_get";

// Reads exactly cb bytes, so the part before a dot can be parsed in place without a copy. A sign,
// blank or letter fails, and *pValue is written only on success.
bool DigitsParse(const char *szText, size_t cb, long long *pValue)
{
    // Eighteen digits give at most 999999999999999999, which fits a long long, so the loop needs
    // no overflow test. An empty part, as in "42218." or ".5", fails here too.
    if (0 == cb || 18 < cb) {
        return false;
    }
    long long value = 0;
    for (size_t i = 0; i < cb; ++i) {
        if ('0' > szText[i] || '9' < szText[i]) {
            return false;
        }
        value = value * 10 + (szText[i] - '0');
    }
    *pValue = value;
    return true;
}

// The version text's pair, or false after the two lines of a text that is no version.
bool VersionOf(const char *szText, std::pair<long long, long long> *pOut)
{
    if (ORBADiskCompatibilityVersionParse(szText, &pOut->first, &pOut->second)) {
        return true;
    }
    ORBA_LOG(LOG_ERR, "unexpected input string: %s", szText);
    ORBA_LOG(LOG_ERR, "Failed to transform timetag: %s from char to float", szText);
    return false;
}

// A missing member and one that is no array both count as length 0 with *ppArray null; an empty
// array also has length 0 but leaves the pointer set, which lets the caller tell them apart.
int ArrayLength(json_object *pObj, const char *szKey, json_object **ppArray)
{
    *ppArray = nullptr;
    if (0 > ORBADiskCompatibilityJsonArrayGet(pObj, szKey, ppArray)) {
        return 0;
    }
    return static_cast<int>(json_object_array_length(*ppArray));
}

}  // namespace

// The outputs are written together once both parts have parsed, so a failure leaves them
// untouched. Without a dot nano is 0: "42218" and "42218.0" give the same pair.
bool ORBADiskCompatibilityVersionParse(const char *szText, long long *pBuild, long long *pNano)
{
    if (nullptr == szText || nullptr == pBuild || nullptr == pNano) {
        return false;
    }
    // Only the first dot splits the text. "1.2.3" leaves "2.3" as the second part, which then
    // fails on its own dot.
    const char *dot = strchr(szText, '.');
    long long build = 0;
    long long nano = 0;
    if (nullptr == dot) {
        if (!DigitsParse(szText, strlen(szText), &build)) {
            return false;
        }
    } else if (!DigitsParse(szText, dot - szText, &build) || !DigitsParse(dot + 1, strlen(dot + 1), &nano)) {
        return false;
    }
    *pBuild = build;
    *pNano = nano;
    return true;
}

int ORBADiskCompatibilityJsonStrGet(json_object *pObj, const char *szKey, char *buf, int len)
{
    json_object *pMember = nullptr;
    if (nullptr == pObj || nullptr == szKey || nullptr == buf || 0 >= len ||
        !json_object_object_get_ex(pObj, szKey, &pMember) || !json_object_is_type(pMember, json_type_string)) {
        return -1;
    }
    // A value longer than the buffer is cut to len - 1 bytes and still counts as success, so
    // callers size the buffer for the values they compare.
    snprintf(buf, len, "%s", json_object_get_string(pMember));
    return 0;
}

int ORBADiskCompatibilityJsonArrayGet(json_object *pObj, const char *szKey, json_object **ppOut)
{
    json_object *pMember = nullptr;
    if (nullptr == pObj || nullptr == szKey || nullptr == ppOut || !json_object_object_get_ex(pObj, szKey, &pMember) ||
        !json_object_is_type(pMember, json_type_array)) {
        return -1;
    }
    *ppOut = pMember;
    return 0;
}

// The n bounds of "jxm_ver" split the versions into n + 1 intervals, and the bounds must ascend
// because the search stops at the first one above the version. With bounds 42218 and 42962.1,
// version 42218.0 gets index 1 and 42962.1 gets index 2.
int ORBADiskCompatibilityIntervalGet(json_object *pFirmware, const char *szVersion, int *pResult)
{
    if (nullptr == pFirmware || nullptr == szVersion || nullptr == pResult) {
        ORBA_LOG(LOG_ERR, "Invalid Input");
        return -1;
    }
    json_object *pBounds = nullptr;
    json_object *pIntervals = nullptr;
    const int n = ArrayLength(pFirmware, "jxm_ver", &pBounds);
    const int m = ArrayLength(pFirmware, "compatibility_interval", &pIntervals);
    // A node without bounds but with one interval passes (0 + 1 == 1), and that interval then
    // covers every version.
    if ((nullptr == pBounds && nullptr == pIntervals) || n + 1 != m) {
        ORBA_LOG(LOG_ERR, "length does not match: %s", json_object_to_json_string(pFirmware));
        return -1;
    }
    std::pair<long long, long long> version;
    if (!VersionOf(szVersion, &version)) {
        return -1;
    }
    // A version at or past the last bound never meets a greater one and keeps this index, the last
    // interval.
    int index = n;
    for (int i = 0; i < n; ++i) {
        json_object *pBound = json_object_array_get_idx(pBounds, i);
        if (nullptr == pBound) {
            ORBA_LOG(LOG_ERR, "Failed to get array's index %d from %s", i, json_object_to_json_string(pBounds));
            continue;
        }
        std::pair<long long, long long> bound;
        // json_object_get_string also renders a JSON number as text, so a bound written as 42218
        // without quotes is read like "42218". A bound that does not parse is passed over and the
        // next one is tried.
        if (!VersionOf(json_object_get_string(pBound), &bound)) {
            continue;
        }
        // The pair compares builds first and nanos only on a tie. The strict comparison puts a
        // version equal to a bound into the interval that starts there.
        if (bound > version) {
            index = i;
            break;
        }
    }
    json_object *pInterval = json_object_array_get_idx(pIntervals, index);
    // The length check keeps index within the array, so a null here is a JSON null element. It
    // still returns 0, because a result was written.
    if (nullptr == pInterval) {
        ORBA_LOG(LOG_ERR, "Failed to get array's index %d from %s", index, json_object_to_json_string(pIntervals));
        *pResult = DISK_COMPAT_ERROR;
        return 0;
    }
    char text[32] = "";
    if (0 > ORBADiskCompatibilityJsonStrGet(pInterval, "compatibility", text, sizeof text)) {
        ORBA_LOG(LOG_ERR, "Failed to get compatibility From Node %s", json_object_to_json_string(pInterval));
        *pResult = DISK_COMPAT_ERROR;
        return 0;
    }
    // Both words must match exactly, case included; any other text counts as unverified, not as an
    // error.
    if (0 == strcmp(text, "support")) {
        *pResult = DISK_COMPAT_SUPPORT;
    } else if (0 == strcmp(text, "not_support")) {
        *pResult = DISK_COMPAT_NOT_SUPPORT;
    } else {
        *pResult = DISK_COMPAT_UNVERIFIED;
    }
    return 0;
}

// Three kinds of database name are possible: "<platform>_<card>" for a disk on a known M.2 adapter
// card, the expansion unit's model for a disk in such a unit, and "<platform>_host" otherwise.
int ORBADiskCompatibilityDBPathGet(const char *path, char *buf, int len)
{
    if (nullptr == path || nullptr == buf || 0 >= len) {
        ORBA_LOG(LOG_ERR, "Invalid argument");
        return -1;
    }
    const int card = ORBAM2AdapterCardModelIDGet(path);
    char platform[32] = "";
    if (0 >= OLIBCFileGetKeyValue(ORBA_DISK_INFO_FILE, "upnpmodelname", platform, sizeof platform, 0)) {
        ORBA_LOG(LOG_ERR, "Failed to get value of %s in %s", "upnpmodelname", ORBA_DISK_INFO_FILE);
        return -1;
    }
    if (nullptr == OLIBCStrCaseLower(platform, nullptr, 0) || 0 > OLIBCStrTrimSpace(platform, nullptr)) {
        ORBA_LOG(LOG_ERR, "Failed to lower case/trim model name %s", platform);
        return -1;
    }
    std::string name;
    // The card is recognised by a range of ids, so this relies on the numeric order of the M2_CARD
    // values. Any id outside the range goes on to the unit or host name.
    if (M2_CARD_V5P43 <= card && M2_CARD_V5P52 >= card) {
        const char *szCard = ORBAM2AdapterCardModelNameGet(card);
        name = std::string(platform) + "_" + (nullptr != szCard ? szCard : "");
    } else {
        char unit[64] = "";
        int rc;
        {
            // The inner block ends the privileged section as soon as the passthrough call returns,
            // so the logging and the name building below run outside it.
            OrbaPrivilegedSection privileged(ORBA_UNIT, __LINE__);
            rc = ORBADiskPassthruLocateHostModelGet(path, unit, sizeof unit, 0);
        }
        if (0 > rc) {
            ORBA_LOG(LOG_ERR, "Failed to get container name %s", path);
            return -1;
        }
        // An empty unit name from a successful call selects the host database, and so does the
        // drive ability setting, whatever unit was found.
        if ('\0' == unit[0] || 1 == OLIBCConfSupportOrbaDriveAbility()) {
            name = std::string(platform) + "_host";
        } else {
            name = unit;
            // Drops a trailing "-<digits>" so that numbered units share one database: "unit12-3"
            // becomes "unit12", while "unit-x3" and "unit-" stay whole.
            size_t dash = name.rfind('-');
            if (std::string::npos != dash && dash + 1 < name.size() &&
                std::string::npos == name.find_first_not_of("0123456789", dash + 1)) {
                name.erase(dash);
            }
        }
    }
    if (nullptr == OLIBCStrCaseLower(name.data(), nullptr, 0)) {
        ORBA_LOG(LOG_ERR, "Failed to lower case container name %s", name.c_str());
        return -1;
    }
    // The name becomes a file name in the database folder: one plain component only.
    if (!OrbaPathIsSafeComponent(name)) {
        ORBA_LOG(LOG_ERR, "Failed to lower case container name %s", name.c_str());
        return -1;
    }
    int n = snprintf(buf, len, ORBA_DISK_COMPAT_DB_FORMAT, name.c_str());
    // A cut path could name another file, so the buffer is emptied and the call fails.
    if (0 > n || n >= len) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

int ORBADiskCompatibilityLookup(json_object *pDb, const char *szModel, const char *szFirmware, int build, int nano)
{
    if (nullptr == pDb || nullptr == szModel || nullptr == szFirmware) {
        return DISK_COMPAT_ERROR;
    }
    json_object *pInfo = nullptr;
    if (!json_object_object_get_ex(pDb, "disk_compatbility_info", &pInfo) ||
        !json_object_is_type(pInfo, json_type_object)) {
        return DISK_COMPAT_ERROR;
    }
    json_object *pModel = nullptr;
    // The exact key wins over any expression, even one that stands earlier in the database.
    if (!json_object_object_get_ex(pInfo, szModel, &pModel)) {
        // json-c walks members in insertion order, so when several expressions match, the one that
        // comes first in the file decides.
        json_object_object_foreach(pInfo, key, value)
        {
            if (1 == ORBADiskRegexMatch(szModel, key, REG_EXTENDED | REG_ICASE | REG_NOSUB, 0, 0)) {
                pModel = value;
                break;
            }
        }
    }
    // No matching key, or a key whose value is JSON null, means the disk is unknown to the
    // database: unverified, not an error.
    if (nullptr == pModel) {
        return DISK_COMPAT_UNVERIFIED;
    }
    // "default" is tried only when the firmware key is absent. A firmware key holding JSON null
    // ends in the error branch instead.
    json_object *pFirmware = nullptr;
    if (!json_object_is_type(pModel, json_type_object) ||
        (!json_object_object_get_ex(pModel, szFirmware, &pFirmware) &&
         !json_object_object_get_ex(pModel, "default", &pFirmware)) ||
        nullptr == pFirmware) {
        ORBA_LOG(LOG_ERR, "There's no default firmware for disk model info %s", json_object_to_json_string(pModel));
        ORBA_LOG(LOG_ERR, "Failed to get default time line for disk model %s firmware %s", szModel, szFirmware);
        ORBA_LOG(LOG_ERR, "Failed to get compatibility info");
        return DISK_COMPAT_ERROR;
    }
    // The numbers go through text so that version and bounds share one parser: 42218 and 1 become
    // "42218.1". A negative number brings a minus sign, fails the digit test and ends as
    // DISK_COMPAT_ERROR.
    char version[64];
    snprintf(version, sizeof version, "%d.%d", build, nano);
    int result = DISK_COMPAT_ERROR;
    if (0 > ORBADiskCompatibilityIntervalGet(pFirmware, version, &result)) {
        ORBA_LOG(LOG_ERR, "Failed to get compatibility timeline from database");
        return DISK_COMPAT_ERROR;
    }
    return result;
}

int ORBADiskCompatibilityGet(const char *path, int build, int nano, int force)
{
    if (nullptr == path) {
        ORBA_LOG(LOG_ERR, "Invalid argument");
        return DISK_COMPAT_ERROR;
    }
    // Whether the platform checks at all is decided before the disk is touched.
    if (!force && 1 != OLIBCConfSupportDiskCompatibility()) {
        return DISK_COMPAT_CHECK_OFF;
    }
    const bool branded = 1 == ORBADiskIsOrbalith(path);
    char model[64] = "";
    if (0 > ORBADiskLnxDiskGetModel(path, model, sizeof model)) {
        ORBA_LOG(LOG_ERR, "Failed to get Disk Model name %s", path);
        return DISK_COMPAT_ERROR;
    }
    // The exact key lookup compares every byte, so blanks around the model name would make it
    // miss.
    if (0 > OLIBCStrTrimSpace(model, nullptr)) {
        ORBA_LOG(LOG_ERR, "Failed to trim space %s", path);
        return DISK_COMPAT_ERROR;
    }
    char firmware[64] = "";
    char serial[64] = "";
    if (0 > ORBADiskPassthruFirmAndSerialRead(path, firmware, sizeof firmware, serial, sizeof serial)) {
        ORBA_LOG(LOG_ERR, "Failed to get firmware and SN of %s", path);
        return DISK_COMPAT_ERROR;
    }
    // An NVMe disk's firmware field is padded with blanks; the database keys are not.
    OLIBCStrTrim(firmware, nullptr, " ");
    char dbPath[4096];
    if (0 > ORBADiskCompatibilityDBPathGet(path, dbPath, sizeof dbPath)) {
        ORBA_LOG(LOG_ERR, "Failed to get database path on %s", path);
        return DISK_COMPAT_ERROR;
    }
    struct stat st;
    if (0 != stat(dbPath, &st)) {
        ORBA_LOG(LOG_ERR, "Compatibility database %s is not exist", dbPath);
        return DISK_COMPAT_ERROR;
    }
    // db owns the whole tree until this function returns; the lookup hands back a plain int, so no
    // node outlives it.
    OrbaUniqueJson db = OrbaJsonParseFile(dbPath);
    if (!db || !json_object_is_type(db.get(), json_type_object)) {
        ORBA_LOG(LOG_ERR, "Failed to load Compatibility database %s", dbPath);
        return DISK_COMPAT_ERROR;
    }
    // The lookup makes the same test, but only here is the path known for the log.
    json_object *pInfo = nullptr;
    if (!json_object_object_get_ex(db.get(), "disk_compatbility_info", &pInfo) ||
        !json_object_is_type(pInfo, json_type_object)) {
        ORBA_LOG(LOG_ERR, "Failed to parse compatibility database %s", dbPath);
        return DISK_COMPAT_ERROR;
    }
    int result = ORBADiskCompatibilityLookup(db.get(), model, firmware, build, nano);
    // Only "not supported" changes for a branded disk, from 3 to 5; the other codes pass through
    // unchanged.
    return DISK_COMPAT_NOT_SUPPORT == result && branded ? DISK_COMPAT_BRAND_NOT_SUPPORT : result;
}

int ORBADiskCompatibilityOSVersionGet(int *pBuild, int *pNano)
{
    if (nullptr == pBuild || nullptr == pNano) {
        ORBA_LOG(LOG_ERR, "Invalid input");
        return -1;
    }
    char base[16] = "";
    char nano[16] = "";
    if (0 >= OLIBCFileGetKeyValue(ORBA_DISK_VERSION_FILE, "base", base, sizeof base, 0)) {
        ORBA_LOG(LOG_ERR, "Failed to get JXM base number");
        return -1;
    }
    if (0 >= OLIBCFileGetKeyValue(ORBA_DISK_VERSION_FILE, "nano", nano, sizeof nano, 0)) {
        ORBA_LOG(LOG_ERR, "Failed to get JXM nano number");
        return -1;
    }
    // "%d" takes the leading number and ignores what follows. A value that does not start with a
    // number is logged and becomes 0, and the call still succeeds; only a failed read of a key
    // returns -1.
    if (1 != sscanf(base, "%d", pBuild)) {
        ORBA_LOG(LOG_ERR, "Fail to get build number from %s", base);
        *pBuild = 0;
    }
    if (1 != sscanf(nano, "%d", pNano)) {
        ORBA_LOG(LOG_ERR, "Fail to get nano from %s", nano);
        *pNano = 0;
    }
    return 0;
}

int ORBADiskCompatibilityGetCurrent(const char *path, int force)
{
    int build = 0;
    int nano = 0;
    // The version is read before the platform switch is looked at, so a failure here gives
    // DISK_COMPAT_ERROR even where checking is off.
    if (0 > ORBADiskCompatibilityOSVersionGet(&build, &nano)) {
        ORBA_LOG(LOG_ERR, "Fail to get jxm version from %s", ORBA_DISK_VERSION_FILE);
        return DISK_COMPAT_ERROR;
    }
    return ORBADiskCompatibilityGet(path, build, nano, force);
}
