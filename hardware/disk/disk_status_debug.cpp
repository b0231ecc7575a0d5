// The disk status debug overrides.
#include "hardware/disk/disk_status_debug.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>

#include "core/capability.h"
#include "core/error.h"
#include "core/guards.h"
#include "core/hash.h"
#include "core/kv_read.h"
#include "core/marker.h"
#include "core/strutil.h"
#include "hardware/disk/disk_passthru_ops.h"

namespace {

// Replacement values for a disk come from a text file whose sections are named by disk serial
// number, and one lookup fetches the raw text for a key. The other getters go through that lookup
// and hand its 0 or -1 straight back; only on 1 do they turn the text into an integer, a status
// word's number or a list of records. The file is opened and read anew for each value, so nothing
// is kept between calls.
constexpr const char ORBA_UNIT[] = "disk/disk_status_debug_get";

// Writes *pValue only when it returns 1, so a caller's default survives the other results. The
// text "45" gives 45.
int IntOverride(const char *path, const char *szKey, int *pValue)
{
    if (nullptr == path || nullptr == pValue) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char value[128] = "";
    int rc = ORBADiskStatusDebugValueGet(path, szKey, value, sizeof value);
    if (1 != rc) {
        return rc;
    }
    // Only the whole text as a decimal number: "abc" or "12abc" is no override.
    char *end = nullptr;
    // strtol reports overflow only through errno, so a stale value has to be cleared first. The
    // separate int limits matter where long is wider: 3000000000 fits a 64-bit long but is above
    // INT_MAX, and so is no override.
    errno = 0;
    long number = strtol(value, &end, 10);
    if (end == value || '\0' != *end || 0 != errno || INT_MIN > number || INT_MAX < number) {
        return 0;
    }
    *pValue = static_cast<int>(number);
    return 1;
}

}  // namespace

int ORBADiskStatusDebugValueGet(const char *path, const char *szKey, char *buf, int len)
{
    if (nullptr == path || nullptr == szKey || nullptr == buf || 0 >= len) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Tested before the disk or the file is touched, so with the capability off a lookup sends no
    // command to the disk.
    if (1 != OLIBCConfSupportDiskStatusDebug()) {
        return 0;
    }
    OrbaSzHash hash{OLIBCSzHashAlloc(1024)};
    if (!hash) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    char firmware[32] = "";
    char serial[32] = "";
    if (0 > ORBADiskPassthruFirmAndSerialRead(path, firmware, sizeof firmware, serial, sizeof serial)) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC);
        return -1;
    }
    OLIBCStrTrimSpace(serial, nullptr);
    // Anyone may create the file in /tmp, and what it holds stands in for temperatures and SMART
    // answers: it is opened once, without following a link or waiting on a FIFO, and read only as
    // root's own regular file that nobody else may write. Anything else at the name, like no file at
    // all, is no override.
    UniqueFile in = OrbaTrustedFileOpen(ORBA_DISK_STATUS_DEBUG_FILE);
    if (!in) {
        // errno still has to be the one left by the open, so no other call may come in between. A
        // missing file is the normal case and is not logged.
        if (ENOENT == errno) {
            return 0;
        }
        if (ELOOP == errno || EACCES == errno || EINVAL == errno || EXDEV == errno) {
            ORBA_LOG(LOG_ERR, "%s is no regular file of root's alone, no override", ORBA_DISK_STATUS_DEBUG_FILE);
            return 0;
        }
        return -1;
    }
    // Only a negative result is an error here; otherwise the key lookup below decides, and a key
    // that is not in the hash gives 0.
    if (0 > OLIBCStreamGetSection(in.get(), serial, hash.Out())) {
        return -1;
    }
    const char *szValue = OLIBCSzHashGetValue(hash.get(), szKey);
    if (nullptr == szValue) {
        return 0;
    }
    // The text is copied out because the hash is released on return. A value longer than len - 1
    // characters is cut and still counts as an override.
    snprintf(buf, len, "%s", szValue);
    return 1;
}

// Words must match exactly, case included. An unknown word sets *pStatus to 0 and returns 0, while
// a lookup without an override leaves *pStatus as it was.
int ORBADiskStatusDebugSmartTestGet(const char *path, int *pStatus)
{
    if (nullptr == path || nullptr == pStatus) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char value[128] = "";
    int rc = ORBADiskStatusDebugValueGet(path, "smart_test", value, sizeof value);
    if (1 != rc) {
        return rc;
    }
    static constexpr struct {
        const char *szWord;
        int status;
    } kWords[] = {{"completed", DISK_DEBUG_SMART_TEST_COMPLETED},
                  {"aborted", DISK_DEBUG_SMART_TEST_ABORTED},
                  {"interrupted", DISK_DEBUG_SMART_TEST_INTERRUPTED},
                  {"damage", DISK_DEBUG_SMART_TEST_DAMAGE},
                  {"none", DISK_DEBUG_SMART_TEST_NONE}};
    for (const auto &word : kWords) {
        if (0 == strcmp(value, word.szWord)) {
            *pStatus = word.status;
            return 1;
        }
    }
    *pStatus = 0;
    return 0;
}

int ORBADiskStatusDebugAdvCodeGet(const char *path, char *buf, int len)
{
    return ORBADiskStatusDebugValueGet(path, "adv_code", buf, len);
}

int ORBADiskStatusDebugUncGet(const char *path, int *pValue)
{
    return IntOverride(path, "unc", pValue);
}

int ORBADiskStatusDebugLifeGet(const char *path, int *pValue)
{
    return IntOverride(path, "life", pValue);
}

int ORBADiskStatusDebugTempGet(const char *path, int *pValue)
{
    return IntOverride(path, "temp", pValue);
}

int ORBADiskStatusDebugCritGet(const char *path, int *pValue)
{
    return IntOverride(path, "crit", pValue);
}

int ORBADiskStatusDebugPercUsedGet(const char *path, int *pValue)
{
    return IntOverride(path, "perc_used", pValue);
}

void ORBADiskStatusDebugSmartInfoFree(DISK_STATUS_DEBUG_SMART_INFO *pList)
{
    OrbaChainFree(pList, [](DISK_STATUS_DEBUG_SMART_INFO *pNode) {
        // Texts never filled are NULL, which free accepts, so half-built nodes can be released
        // here too.
        for (char *p : {pNode->pszText1, pNode->pszText2, pNode->pszText3, pNode->pszText4, pNode->pszText5,
                        pNode->pszText6}) {
            free(p);
        }
        free(pNode);
    });
}

// Builds one node per entry between semicolons, in the order of the text: "#5, 10, 20, 30;#9, 1,
// 2, 3" gives two nodes. *ppList is written only on 1 and then belongs to the caller, to be
// released with ORBADiskStatusDebugSmartInfoFree. It is NULL if the value holds no entry.
int ORBADiskStatusDebugSmartInfoGet(const char *path, DISK_STATUS_DEBUG_SMART_INFO **ppList)
{
    if (nullptr == path || nullptr == ppList) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char value[128] = "";
    int rc = ORBADiskStatusDebugValueGet(path, "smart_info", value, sizeof value);
    if (1 != rc) {
        return rc;
    }
    DISK_STATUS_DEBUG_SMART_INFO *pHead = nullptr;
    DISK_STATUS_DEBUG_SMART_INFO **ppTail = &pHead;
    char *cursor = value;
    for (char *entry; nullptr != (entry = OLIBCStrSepNonEmpty(&cursor, ";"));) {
        auto *pInfo = static_cast<DISK_STATUS_DEBUG_SMART_INFO *>(calloc(1, sizeof(DISK_STATUS_DEBUG_SMART_INFO)));
        if (nullptr == pInfo) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            ORBADiskStatusDebugSmartInfoFree(pHead);
            return -1;
        }
        *ppTail = pInfo;
        // The node is in the chain before its texts are copied, so a failed strdup below frees it
        // along with the earlier nodes.
        ppTail = &pInfo->pNext;
        char fields[4][32] = {"", "", "", ""};
        // The width 31 leaves room for the terminator in each 32-byte field. Scanning stops at the
        // first mismatch and the remaining fields stay empty strings: "#5, 10" gives "5", "10", ""
        // and "". An entry that does not start with "#" gives four empty texts.
        sscanf(entry, "#%31[^,], %31[^,], %31[^,], %31[^,]", fields[0], fields[1], fields[2], fields[3]);
        pInfo->pszText2 = strdup(fields[0]);
        pInfo->pszText3 = strdup(fields[1]);
        pInfo->pszText4 = strdup(fields[2]);
        pInfo->pszText6 = strdup(fields[3]);
        if (nullptr == pInfo->pszText2 || nullptr == pInfo->pszText3 || nullptr == pInfo->pszText4 ||
            nullptr == pInfo->pszText6) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            ORBADiskStatusDebugSmartInfoFree(pHead);
            return -1;
        }
    }
    *ppList = pHead;
    return 1;
}
