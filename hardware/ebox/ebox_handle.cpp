// The expansion-unit handle's attribute readers (a host's orba_pm_info) and the model table. The
// handle is built in ebox_handle_get.cpp, on top of these and of the chip members.
#include "hardware/ebox/ebox.h"

#include "dev/sys_roots.h"

#include "core/error.h"
#include "core/kv_read.h"
#include "hardware/system/platform.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <syslog.h>

namespace {

// Columns are the Unique value, the 9705 family flag, the fans and the disks per port multiplier:
// NK853 is a 3xxx model with two fans and five disks. Row order matters, because FamilyModelString
// uses a row's index to pick from kModelStrings; a new row needs its string at the same position.
constexpr EBOX_MODEL_INFO kModels[] = {
    {"NK8", 0, 1, 5},      {"NK827", 0, 1, 5},    {"NK846", 0, 1, 2},     {"NK853", 0, 2, 5},
    {"NK4836", 0, 4, 3},   {"QK7", 0, 1, 4},      {"QK735", 0, 1, 4},     {"QK781", 0, 3, 4},
    {"QK4836", 0, 4, 3},   {"QK4836qz", 0, 4, 3}, {"NK869", 1, 2, 5},     {"NK4873", 1, 2, 3},
    {"NK4873JJ", 1, 2, 3}, {"NK4946", 1, 2, 3},   {"QK762", 1, 3, 4},     {"QK794", 1, 3, 4},
    {"QK4867", 1, 4, 3},   {"QK4867qz", 1, 4, 3}, {"QK4925", 1, 3, 3},    {"QK4925qz", 1, 3, 3},
};

// The model strings UniqueGet answers, "Orbalith-" and the Unique value, one per model row.
constexpr const char *kModelStrings[] = {
    "Orbalith-NK8",      "Orbalith-NK827",    "Orbalith-NK846",   "Orbalith-NK853",   "Orbalith-NK4836",
    "Orbalith-QK7",      "Orbalith-QK735",    "Orbalith-QK781",   "Orbalith-QK4836",  "Orbalith-QK4836qz",
    "Orbalith-NK869",    "Orbalith-NK4873",   "Orbalith-NK4873JJ", "Orbalith-NK4946", "Orbalith-QK762",
    "Orbalith-QK794",    "Orbalith-QK4867",   "Orbalith-QK4867qz", "Orbalith-QK4925", "Orbalith-QK4925qz",
};
// This catches a missing or extra entry but not a different order: two swapped strings still
// compile and would name the wrong model.
static_assert(sizeof kModels / sizeof kModels[0] == sizeof kModelStrings / sizeof kModelStrings[0]);

constexpr const char kModelPrefix[] = "Orbalith-";
// The text lacks the maker prefix, so ORBAEBoxModelInfoGet finds no row for it and the count
// getters answer -1.
constexpr const char kUnknown[] = "Unknown";

// The family's model string of a Unique value, or "Unknown".
const char *FamilyModelString(const char *szUnique, int blIs9705)
{
    // Name and family must both match: "NK869" asked for with blIs9705 0 gives "Unknown", since
    // its row belongs to the 9705 family. The result points to static storage and must not be
    // freed.
    for (size_t i = 0; i < sizeof kModels / sizeof kModels[0]; ++i) {
        if (kModels[i].blIs9705 == blIs9705 && 0 == strcmp(kModels[i].szUnique, szUnique)) {
            return kModelStrings[i];
        }
    }
    return kUnknown;
}

int InfoKeyGet(ORBA_EBOX_HANDLE *pHandle, const char *szKey, char *szBuf, int cbBuf)
{
    if (nullptr == pHandle || nullptr == szBuf || 0 >= cbBuf) {
        return 0;
    }
    return ORBAEBoxKeyValueGet(szKey, pHandle->szPmInfoPath, szBuf, cbBuf);
}

}  // namespace

const EBOX_MODEL_INFO *ORBAEBoxModelInfoGet(const char *szModel)
{
    // The prefix length leaves out the terminating NUL. "Orbalith-NK853" is looked up as "NK853",
    // whereas a bare "NK853" is refused.
    if (nullptr == szModel || 0 != strncmp(szModel, kModelPrefix, sizeof kModelPrefix - 1)) {
        return nullptr;
    }
    // The rows hold the bare Unique value: compare behind the maker prefix.
    const char *unique = szModel + sizeof kModelPrefix - 1;
    for (const EBOX_MODEL_INFO &row : kModels) {
        if (0 == strcmp(row.szUnique, unique)) {
            return &row;
        }
    }
    return nullptr;
}

int ORBAEBoxKeyValueGet(const char *szKey, const char *szFile, char *szBuf, int cbBuf)
{
    if (nullptr == szKey || nullptr == szFile || nullptr == szBuf || 0 >= cbBuf) {
        return 0;
    }
    szBuf[0] = '\0';
    // A host's attributes are read through the sysfs context; a record kept elsewhere as a file.
    if (const char *attr = ORBASysfsRelative(szFile)) {
        // A reader result of 1 or less counts as failure on both paths, so callers see just 1 or
        // 0.
        return 1 < ORBASysAttrKeyValueGet(ORBASysfsOpen(), attr, szKey, szBuf, cbBuf) ? 1 : 0;
    }
    return 1 < OLIBCFileGetKeyValue(szFile, szKey, szBuf, cbBuf, 0) ? 1 : 0;
}

int ORBAEBoxHostDeviceListExist(const char *szHostDir)
{
    if (nullptr == szHostDir || 1 != ORBAEBoxIsSupport()) {
        return 0;
    }
    char path[4096];
    char list[512];
    // A cut-off path shows in snprintf's result as a large length, not a negative one, hence the
    // separate length test. The file name has 12 characters, so a directory of 4083 still fits
    // with the NUL and one of 4084 is refused. Nothing is put between the two parts: szHostDir
    // must end in "/".
    if (0 > snprintf(path, sizeof path, "%s%s", szHostDir, ORBA_EBOX_PM_INFO) ||
        strlen(szHostDir) + strlen(ORBA_EBOX_PM_INFO) >= sizeof path) {
        return 0;
    }
    return ORBAEBoxKeyValueGet("orba_device_list", path, list, sizeof list);
}

int ORBAEBoxVendorIdGet(ORBA_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf)
{
    return InfoKeyGet(pHandle, "vendorid", szBuf, cbBuf);
}

int ORBAEBoxDeviceIdGet(ORBA_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf)
{
    // A buffer below 32 bytes is refused before anything is read, even if the value itself would
    // fit.
    return 32 > cbBuf ? 0 : InfoKeyGet(pHandle, "deviceid", szBuf, cbBuf);
}

int ORBAEBoxDeviceListGet(ORBA_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf)
{
    return 512 > cbBuf ? 0 : InfoKeyGet(pHandle, "orba_device_list", szBuf, cbBuf);
}

int ORBAEBoxHostInfoDeviceEMIDGet(ORBA_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf)
{
    static constexpr const char ORBA_UNIT[] = "ebox/ebox_host_info_device_emid_get";
    if (32 > cbBuf || 1 != InfoKeyGet(pHandle, "EMID", szBuf, cbBuf)) {
        // The handle can be NULL here, since InfoKeyGet refuses it only by returning 0; the
        // message then shows host 0.
        ORBA_LOG(LOG_ERR, "Failed to get EMID of host %u", nullptr != pHandle ? pHandle->hostNo : 0);
        return 0;
    }
    return 1;
}

int ORBAEBoxHostInfoDeviceUniqueGet(ORBA_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf)
{
    static constexpr const char ORBA_UNIT[] = "ebox/ebox_host_info_device_unique_get";
    if (32 > cbBuf || 1 != InfoKeyGet(pHandle, "Unique", szBuf, cbBuf)) {
        ORBA_LOG(LOG_ERR, "Failed to get Unique of host %u", nullptr != pHandle ? pHandle->hostNo : 0);
        return 0;
    }
    return 1;
}

int ORBAEBoxHostInfoDeviceSataHostGet(ORBA_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf)
{
    return 32 > cbBuf ? 0 : InfoKeyGet(pHandle, "sata_host", szBuf, cbBuf);
}

int ORBAEBoxHostInfoDevicePortNoGet(ORBA_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf)
{
    return 32 > cbBuf ? 0 : InfoKeyGet(pHandle, "port_no", szBuf, cbBuf);
}

int ORBAEBoxDeviceListExist(ORBA_EBOX_HANDLE *pHandle)
{
    char list[512];
    return InfoKeyGet(pHandle, "orba_device_list", list, sizeof list);
}

int ORBAEBoxHostInfoErrorProcessGet(ORBA_EBOX_HANDLE *pHandle, int *pFlag)
{
    static constexpr const char ORBA_UNIT[] = "ebox/ebox_host_info_error_process_get";
    if (nullptr == pFlag) {
        return 0;
    }
    *pFlag = 0;
    char value[256];
    if (1 != InfoKeyGet(pHandle, "error_handle", value, sizeof value)) {
        return 0;
    }
    // Only the start of the value is compared, so trailing characters after "no" or "yes" do no
    // harm. Any other text fails with the flag left at 0, so the return code must be checked
    // before the flag is believed.
    if (0 == strncmp(value, "no", 2)) {
        return 1;
    }
    if (0 == strncmp(value, "yes", 3)) {
        *pFlag = 1;
        return 1;
    }
    ORBA_LOG(LOG_ERR, "value of [%s] is [%s]. Not right", "error_handle", value);
    return 0;
}

int ORBAEBoxDeviceIdIs3xxx(const char *szDeviceId)
{
    // The number may stand anywhere in the id, so text around it does not prevent a match.
    return nullptr != szDeviceId && (nullptr != strstr(szDeviceId, "3726") || nullptr != strstr(szDeviceId, "3826"))
               ? 1
               : 0;
}

int ORBAEBoxDeviceIdIs9705(const char *szDeviceId)
{
    return nullptr != szDeviceId && nullptr != strstr(szDeviceId, "9705") ? 1 : 0;
}

const char *ORBAEBox3xxxUniqueGet(ORBA_EBOX_HANDLE *pHandle)
{
    char unique[32];
    if (1 != ORBAEBoxHostInfoDeviceUniqueGet(pHandle, unique, sizeof unique)) {
        return kUnknown;
    }
    // The answer is one of the static strings, not the local buffer, so it stays valid after the
    // return.
    return FamilyModelString(unique, 0);
}

// A failed read and a model of the other family both answer "Unknown", not NULL. The 9705 GPIO
// code relies on this, as it passes the result straight to strcmp.
const char *ORBAEBox9705UniqueGet(ORBA_EBOX_HANDLE *pHandle)
{
    static constexpr const char ORBA_UNIT[] = "ebox/ebox_9705_unique_get";
    if (nullptr == pHandle) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return kUnknown;
    }
    char unique[32];
    if (1 != ORBAEBoxHostInfoDeviceUniqueGet(pHandle, unique, sizeof unique)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return kUnknown;
    }
    return FamilyModelString(unique, 1);
}

namespace {

const EBOX_MODEL_INFO *HandleModel(ORBA_EBOX_HANDLE *pHandle)
{
    if (nullptr == pHandle || nullptr == pHandle->UniqueGet) {
        return nullptr;
    }
    // The error flag is asked before the model: a set flag or a failed read leaves the handle
    // without a model. A handle that has no ErrorProcessGet skips this test.
    if (nullptr != pHandle->ErrorProcessGet) {
        int flag = 0;
        if (1 != pHandle->ErrorProcessGet(pHandle, &flag) || 0 != flag) {
            return nullptr;
        }
    }
    return ORBAEBoxModelInfoGet(pHandle->UniqueGet(pHandle));
}

}  // namespace

int ORBAEBoxFanCountGet(ORBA_EBOX_HANDLE *pHandle)
{
    const EBOX_MODEL_INFO *model = HandleModel(pHandle);
    // A fan count of 0 would be a valid figure, so failure is told apart by -1.
    return nullptr != model ? model->fanCount : -1;
}

int ORBAEBoxMaxDiskGet(ORBA_EBOX_HANDLE *pHandle)
{
    const EBOX_MODEL_INFO *model = HandleModel(pHandle);
    // The figure covers one port multiplier, not a whole unit: "Orbalith-QK4867" gives 3, however
    // many chips the unit has.
    return nullptr != model ? model->maxDisk : -1;
}
