/*
 * Reads the volume table and turns its rows into a list of volume descriptions. VolumeTabRowParse
 * splits a line, VolumeTableEnumFromFile chains the rows that a filter keeps, and
 * ORBAVolumeInfoListFromTable adds to each what its mount path, volume attribute and file system
 * tell. The two mount enumerators run these steps for internal and external locations and free the
 * rows afterwards. Two path parsers serve them: one yields a number and a location, the other the
 * volume's root path, on which attributes and bricks are looked up.
 */
#include "core/volume.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "core/capability.h"
#include "core/error.h"
#include "core/guards.h"
#include "core/file.h"
#include "core/fs.h"
#include "core/gluster.h"
#include "core/volume_internal.h"

static constexpr const char ORBA_UNIT[] = "volume";

namespace {
constexpr const char kVolumeTable[] = "/run/orbastorage/volumetab";
constexpr const char kVolumeAttr[] = "user.orba.vol.attr";
constexpr int kLineBuffer = 1024;
constexpr int kAttrBuffer = 1024;
constexpr int kRowColumns = 6;

using UniqueFile = OrbaUniqueFile;

// Pairs a word from a volume table column with the code it stands for.
struct WordCode {
    std::string_view word;
    int code;
};
constexpr WordCode kLocations[] = {
    {"loc-internal", ORBA_VOL_LOC_INTERNAL},
    {"loc-eunit", ORBA_VOL_LOC_EUNIT},
    {"loc-usb", ORBA_VOL_LOC_USB},
    {"loc-esata", ORBA_VOL_LOC_ESATA},
};
constexpr WordCode kContainers[] = {
    {"cnr-cross", ORBA_VOL_CNR_CROSS},
    {"cnr-internal", ORBA_VOL_CNR_INTERNAL},
    {"cnr-eunit", ORBA_VOL_CNR_EUNIT},
};

// Only an exact match counts. An unknown word gives otherwise, so the caller decides whether that
// is acceptable or, as with a location of 0, an error.
int CodeOf(const WordCode *table, size_t count, std::string_view word, int otherwise)
{
    for (size_t i = 0; i < count; ++i) {
        if (table[i].word == word) {
            return table[i].code;
        }
    }
    return otherwise;
}

// cbDst must be at least 1, or the subtraction wraps. The view need not end in a terminator, so
// one is added: with cbDst 4, "abcdef" becomes "abc".
void CopyCut(char *dst, size_t cbDst, std::string_view src)
{
    const size_t n = src.size() < cbDst - 1 ? src.size() : cbDst - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

bool IsDigit(char c) { return '0' <= c && c <= '9'; }

// Digits up to the first non-digit; none gives 0. Values beyond INT_MAX stay at INT_MAX.
int LeadingNumber(const char *sz)
{
    long long value = 0;
    for (; IsDigit(*sz); ++sz) {
        value = value * 10 + (*sz - '0');
        // Clamping after every digit keeps the next multiplication by 10 within range, however
        // many digits follow.
        if (value > INT_MAX) {
            value = INT_MAX;
        }
    }
    return static_cast<int>(value);
}

bool StartsWith(const char *sz, std::string_view prefix) { return 0 == strncmp(sz, prefix.data(), prefix.size()); }
}  // namespace

// Splits the line at blanks into exactly six columns: device, mount point, status, task, location
// and container. The row is left alone when the count is wrong; with a bad location it has already
// been filled in.
int VolumeTabRowParse(const char *szLine, ORBAVolumeTabRow *pRow)
{
    if (nullptr == szLine || nullptr == pRow) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return VOLUME_ROW_WRONG_FORMAT;
    }
    std::string_view tokens[kRowColumns];
    int count = 0;
    std::string_view rest{szLine};
    constexpr std::string_view kBlanks{" \t\n"};
    while (true) {
        const size_t begin = rest.find_first_not_of(kBlanks);
        if (std::string_view::npos == begin) {
            break;
        }
        rest.remove_prefix(begin);
        const size_t end = rest.find_first_of(kBlanks);
        // A seventh token is refused before it could be stored past the end of tokens.
        if (count == kRowColumns) {
            return VOLUME_ROW_WRONG_FORMAT;
        }
        tokens[count++] = rest.substr(0, end);
        if (std::string_view::npos == end) {
            break;
        }
        rest.remove_prefix(end);
    }
    if (count != kRowColumns) {
        return VOLUME_ROW_WRONG_FORMAT;
    }
    // The link belongs to whatever chain the caller keeps the row in, so it survives the clearing.
    ORBAVolumeTabRow *pNext = pRow->pNext;
    memset(pRow, 0, sizeof(*pRow));
    pRow->pNext = pNext;
    CopyCut(pRow->szDevPath, sizeof(pRow->szDevPath), tokens[0]);
    CopyCut(pRow->szMountPoint, sizeof(pRow->szMountPoint), tokens[1]);
    // Unknown words are tolerated here: any other status counts as normal, and any other task as
    // none.
    pRow->status = "crashed" == tokens[2]       ? ORBA_VOL_STATUS_CRASHED
                   : "not_support" == tokens[2] ? ORBA_VOL_STATUS_NOT_SUPPORT
                                                : ORBA_VOL_STATUS_NORMAL;
    pRow->task = "building" == tokens[3] ? ORBA_VOL_TASK_BUILDING : ORBA_VOL_TASK_NONE;
    pRow->container = CodeOf(kContainers, std::size(kContainers), tokens[5], ORBA_VOL_CNR_OTHER);
    pRow->location = CodeOf(kLocations, std::size(kLocations), tokens[4], 0);
    // The location is the one column whose unknown words reject the row.
    if (0 == pRow->location) {
        return VOLUME_ROW_BAD_LOCATION;
    }
    return VOLUME_ROW_OK;
}

int VolumeTableEnumFromFile(const char *szTable, ORBAVolumeTabRow **ppRows, const ORBAVolumeTabFilter *pFilter)
{
    if (nullptr == ppRows || nullptr == szTable) {
        ORBA_LOG(LOG_ERR, "Bad parameters");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    struct stat st;
    // A table that is absent or not a regular file counts as empty. *ppRows is not written then,
    // so callers must set it to NULL beforehand.
    if (0 != stat(szTable, &st) || !S_ISREG(st.st_mode)) {
        return 0;
    }
    // The "e" opens the file close-on-exec, so a program started meanwhile does not inherit it.
    UniqueFile fp{fopen(szTable, "re")};
    if (!fp) {
        ORBA_LOG(LOG_DEBUG, "Fail to open [%s]", szTable);
        OLIBC_ERR_SET(OLIBC_ERR_VOLUME_TABLE);
        return -1;
    }

    ORBAVolumeTabRow *pChain = nullptr;
    char line[kLineBuffer];
    while (nullptr != fgets(line, sizeof(line), fp.get())) {
        ORBAVolumeTabRow parsed{};
        const int rc = VolumeTabRowParse(line, &parsed);
        if (VOLUME_ROW_WRONG_FORMAT == rc) {
            ORBA_LOG(LOG_DEBUG, "Wrong volume table row format [%s]", line);
            continue;
        }
        // A bad row is skipped, not fatal. The error state set here can therefore remain although
        // the function returns 0.
        if (VOLUME_ROW_BAD_LOCATION == rc) {
            ORBA_LOG(LOG_DEBUG, "Invalid location [%s] in volumetab column", line);
            OLIBC_ERR_SET(OLIBC_ERR_VOLUME_TABLE);
            ORBA_LOG(LOG_DEBUG, "Fail to parse volume table column from [%s]", line);
            continue;
        }
        auto *pRow = static_cast<ORBAVolumeTabRow *>(calloc(1, sizeof(ORBAVolumeTabRow)));
        if (nullptr == pRow) {
            ORBA_LOG(LOG_DEBUG, "calloc failed. %m");
            continue;
        }
        *pRow = parsed;
        pRow->pNext = nullptr;

        // Without a filter function every parsed row is kept. The filter sees the row before it is
        // linked, so its verdict can still drop it with a plain free.
        const int verdict = nullptr != pFilter && nullptr != pFilter->pFunc ? pFilter->pFunc(pRow, pFilter->pUserData)
                                                                            : ORBA_VOL_FILTER_KEEP;
        if (ORBA_VOL_FILTER_SKIP == verdict) {
            free(pRow);
            continue;
        }
        // The current row is not in the chain yet and needs its own free. *ppRows stays as it was.
        if (ORBA_VOL_FILTER_ABORT == verdict) {
            free(pRow);
            ORBAVolumeTableListFree(pChain);
            return -1;
        }
        pRow->pNext = pChain;
        pChain = pRow;
        if (ORBA_VOL_FILTER_KEEP_AND_STOP == verdict) {
            break;
        }
    }
    *ppRows = pChain;
    return 0;
}

int ORBAVolumeTableEnum(ORBAVolumeTabRow **ppRows, const ORBAVolumeTabFilter *pFilter)
{
    return VolumeTableEnumFromFile(kVolumeTable, ppRows, pFilter);
}

int ORBAVolumeTabFilterByLocation(const ORBAVolumeTabRow *pRow, void *pMask)
{
    if (nullptr == pRow) {
        return ORBA_VOL_FILTER_ABORT;
    }
    // Locations are bits, so one mask can accept several. Without a mask no row is kept.
    const int mask = nullptr != pMask ? *static_cast<const int *>(pMask) : 0;
    return 0 != (pRow->location & mask) ? ORBA_VOL_FILTER_KEEP : ORBA_VOL_FILTER_SKIP;
}

void ORBAVolumeTableListFree(ORBAVolumeTabRow *pRows)
{
    OrbaChainFree(pRows);
}

void ORBAVolumeInfoListFree(ORBAVolumeInfo *pList)
{
    OrbaChainFree(pList);
}

ORBAVolumeInfo *ORBAVolumeInfoListSort(ORBAVolumeInfo *pList)
{
    // Insertion into a new chain: volume lists hold a handful of nodes.
    ORBAVolumeInfo *pSorted = nullptr;
    while (nullptr != pList) {
        ORBAVolumeInfo *pNode = pList;
        pList = pList->pNext;
        ORBAVolumeInfo **ppAt = &pSorted;
        // Passing equal numbers keeps nodes with the same volNum in their old order. The input 3,
        // 1, 2 grows as 3, then 1 3, then 1 2 3. Since ppAt points at a link rather than a node,
        // inserting at the head needs no special case.
        while (nullptr != *ppAt && (*ppAt)->volNum <= pNode->volNum) {
            ppAt = &(*ppAt)->pNext;
        }
        pNode->pNext = *ppAt;
        *ppAt = pNode;
    }
    return pSorted;
}

// Builds the nodes in a chain of their own and appends it to *ppList only at the end, so a failure
// leaves the caller's list unchanged. *ppList must be NULL or a proper chain on entry. Some rows
// are merely left out, but a mount point that cannot be parsed gives up the whole call.
int ORBAVolumeInfoListFromTable(ORBAVolumeInfo **ppList, const ORBAVolumeTabRow *pRows, int firstOnly, int flags)
{
    if (nullptr == ppList) {
        ORBA_LOG(LOG_ERR, "Bad parameters");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    ORBAVolumeInfo *pBuilt = nullptr;
    for (const ORBAVolumeTabRow *pRow = pRows; nullptr != pRow; pRow = pRow->pNext) {
        auto *pNode = static_cast<ORBAVolumeInfo *>(calloc(1, sizeof(ORBAVolumeInfo)));
        if (nullptr == pNode) {
            ORBA_LOG(LOG_ERR, "Fail to allocate. errno=%m");
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            ORBAVolumeInfoListFree(pBuilt);
            return -1;
        }
        // Only these two locations are tested for bricks and the hidden attribute; rows of other
        // locations go straight to the path parsing.
        if (0 != (pRow->location & (ORBA_VOL_LOC_INTERNAL | ORBA_VOL_LOC_EUNIT))) {
            // Only a definite 1 drops the row. A failed check returns a negative value and lets
            // the row through.
            if (1 == ORBAVolumeIsUsedByGlusterfs(pRow->szMountPoint) && !(flags & ORBA_VOL_KEEP_GLUSTER_BRICK)) {
                free(pNode);
                continue;
            }
            int attr = 0;
            if (0 != ORBAVolumeAttributeGet(pRow->szMountPoint, &attr)) {
                ORBA_LOG(LOG_ERR, "Failed to get volume attribute over [%s]", pRow->szMountPoint);
                free(pNode);
                continue;
            }
            if ((attr & ORBA_VOL_ATTR_HIDDEN) && !(flags & ORBA_VOL_KEEP_ATTR_HIDDEN)) {
                free(pNode);
                continue;
            }
        }
        int parsed[2] = {0, 0};
        // Yields the volume number and a location derived from the path. The node takes this
        // location, not the one in the table row.
        if (1 != ORBAVolumePathParse(pRow->szMountPoint, parsed)) {
            ORBA_LOG(LOG_ERR, "Failed to parse volume path: %s", pRow->szMountPoint);
            free(pNode);
            ORBAVolumeInfoListFree(pBuilt);
            return -1;
        }
        PFS_INFO pFS = nullptr;
        // Failing to read the file system does not drop the volume: the NULL pointer selects the
        // branch below that lists it as not mounted, not writable and with fsType -1.
        if (0 > ORBAFSInfoGet(pRow->szMountPoint, &pFS)) {
            ORBA_LOG(LOG_ERR, "Failed to get file system information: %s", pRow->szMountPoint);
            pFS = nullptr;
        }
        pNode->volNum = parsed[0];
        pNode->location = parsed[1];
        pNode->container = pRow->container;
        CopyCut(pNode->szDevPath, sizeof(pNode->szDevPath), pRow->szDevPath);
        CopyCut(pNode->szMountPoint, sizeof(pNode->szMountPoint), pRow->szMountPoint);
        if (nullptr != pFS) {
            pNode->blMounted = 1;
            pNode->fsType = pFS->fsType;
            pNode->ullAvailBytes = pFS->ullAvailBytes;
            pNode->ullTotalBytes = pFS->ullTotalBytes;
            // A crashed volume is reported as not writable whatever the file system says.
            pNode->blWritable = (ORBA_VOL_STATUS_CRASHED == pRow->status || 2 == pFS->access) ? 0 : 1;
            ORBAFSInfoFree(pFS);
        } else {
            pNode->blMounted = 0;
            pNode->fsType = -1;
            pNode->blWritable = 0;
        }
        // This reverses pRows once more, so rows chained by VolumeTableEnumFromFile come back in
        // the order of the table.
        pNode->pNext = pBuilt;
        pBuilt = pNode;
        // Rows left out above do not count, so this stops at the first row that became a node.
        // With rows from VolumeTableEnumFromFile that is the last suitable line of the table.
        if (firstOnly) {
            break;
        }
    }
    // Walks to the final link, so new nodes follow those the caller already has.
    // ORBAVolumeMountVolAllEnum uses this to put external volumes behind the internal ones.
    ORBAVolumeInfo **ppTail = ppList;
    while (nullptr != *ppTail) {
        ppTail = &(*ppTail)->pNext;
    }
    *ppTail = pBuilt;
    return 0;
}

// Lists internal and eunit volumes sorted by number. NULL stands both for no volumes and for a
// failure; the error state tells them apart.
ORBAVolumeInfo *ORBAVolumeMountVolInfoEnum(int firstOnly, int flags)
{
    int mask = ORBA_VOL_LOC_INTERNAL | ORBA_VOL_LOC_EUNIT;
    const ORBAVolumeTabFilter filter{ORBAVolumeTabFilterByLocation, &mask};
    ORBAVolumeTabRow *pRows = nullptr;
    ORBAVolumeInfo *pList = nullptr;
    if (0 > ORBAVolumeTableEnum(&pRows, &filter)) {
        ORBA_LOG(LOG_ERR, "Fail to enum volume table");
        OLIBC_ERR_SET(OLIBC_ERR_VOLUME_TABLE);
    } else if (0 > ORBAVolumeInfoListFromTable(&pList, pRows, firstOnly, flags)) {
        ORBA_LOG(LOG_ERR, "Fail to get vol info list by vol tab list");
        OLIBC_ERR_SET(OLIBC_ERR_VOLUME_INFO);
        pList = nullptr;
    } else {
        pList = ORBAVolumeInfoListSort(pList);
        // Rows skipped on the way may have left an error behind, which would make a good result
        // look like a failure.
        OLIBC_ERR_SET(OLIBC_ERR_NONE);
    }
    ORBAVolumeTableListFree(pRows);
    return pList;
}

// Collects up to two groups, internal with eunit and USB with eSATA, the second appended unsorted.
// firstOnly applies to each group separately, so both together can give two nodes. A failure in
// the external group is only logged, and the volumes found before it are still returned.
ORBAVolumeInfo *ORBAVolumeMountVolAllEnum(int firstOnly, int typeMask, int flags)
{
    if (0 == typeMask) {
        typeMask = ORBA_VOL_LOC_INTERNAL;
    }
    ORBAVolumeInfo *pList = nullptr;
    // Either bit brings both kinds, because the callee filters with its own fixed mask.
    if (typeMask & (ORBA_VOL_LOC_INTERNAL | ORBA_VOL_LOC_EUNIT)) {
        pList = ORBAVolumeMountVolInfoEnum(firstOnly, flags);
    }
    if (typeMask & (ORBA_VOL_LOC_USB | ORBA_VOL_LOC_ESATA)) {
        int mask = typeMask & (ORBA_VOL_LOC_USB | ORBA_VOL_LOC_ESATA);
        const ORBAVolumeTabFilter filter{ORBAVolumeTabFilterByLocation, &mask};
        ORBAVolumeTabRow *pRows = nullptr;
        if (0 > ORBAVolumeTableEnum(&pRows, &filter)) {
            ORBA_LOG(LOG_ERR, "Fail to enum volume table");
            ORBA_LOG(LOG_ERR, "Fail to enum external volume");
        } else if (0 > ORBAVolumeInfoListFromTable(&pList, pRows, firstOnly, 0)) {
            ORBA_LOG(LOG_ERR, "Fail to get vol info list by vol tab list");
            ORBA_LOG(LOG_ERR, "Fail to enum external volume");
        }
        ORBAVolumeTableListFree(pRows);
    }
    return pList;
}

// Returns 1 with the number in out[0] and the location in out[1], 0 for a path of another shape,
// and -1 for NULL arguments. out is written only when the result is 1.
int ORBAVolumePathParse(const char *szPath, int out[2])
{
    if (nullptr == szPath || nullptr == out) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    struct Prefix {
        std::string_view text;
        int location;
        bool digitsOnly;
    };
    // The order matters: "/volume" is a prefix of all the others and must come last, or it would
    // catch their paths first.
    static constexpr Prefix kPrefixes[] = {
        {"/volumeX", ORBA_VOL_LOC_EUNIT, true},       {"/volumeUSB", ORBA_VOL_LOC_USB, false},
        {"/volumeSATA", ORBA_VOL_LOC_ESATA, false},   {"/volumeGluster", ORBA_VOL_LOC_GLUSTER, false},
        {"/volume", ORBA_VOL_LOC_INTERNAL, true},
    };
    for (const auto &prefix : kPrefixes) {
        if (!StartsWith(szPath, prefix.text)) {
            continue;
        }
        const char *rest = szPath + prefix.text.size();
        // Everything up to the next '/' must be digits for these kinds: "/volume1/share" gives 1,
        // while "/volume1.snap_2" is refused at the dot. For the other kinds
        // "/volumeSATA/satashare1-1" passes with number 0.
        if (prefix.digitsOnly) {
            for (const char *p = rest; '\0' != *p && '/' != *p; ++p) {
                if (!IsDigit(*p)) {
                    ORBA_LOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
                    return 0;
                }
            }
        }
        out[0] = LeadingNumber(rest);
        out[1] = prefix.location;
        return 1;
    }
    ORBA_LOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
    return 0;
}

// Cuts a path down to the root of its volume and notes the location: "/volume1/share/a" gives
// "/volume1". When no form matches it returns -1 and leaves pInfo untouched.
int ORBAVolumePathInfoParse(const char *szPath, ORBAVolumePathInfo *pInfo)
{
    if (nullptr == szPath || nullptr == pInfo) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char *szVolPath = pInfo->szVolPath;
    const size_t cb = sizeof(pInfo->szVolPath);
    int a = 0;
    int b = 0;
    int c = 0;
    // Room for one path item; the scans below stop at the first '/' after it.
    auto item = std::make_unique<char[]>(4096);
    char *szItem = item.get();

    // sscanf returns the number of stored conversions, so a path that ends right after the last
    // number matches too. The snapshot form must be tried first, because the plain form below
    // would also accept "/volume1.snap_2/a" and cut it to "/volume1".
    if (2 == sscanf(szPath, "/volume%d.snap_%d/%*s", &a, &b)) {
        snprintf(szVolPath, cb, "%s%d.snap_%d", "/volume", a, b);
        pInfo->location = ORBA_VOL_LOC_INTERNAL;
    } else if (1 == sscanf(szPath, "/volume%d/%*s", &a)) {
        snprintf(szVolPath, cb, "/volume%d", a);
        pInfo->location = ORBA_VOL_LOC_INTERNAL;
    } else if (1 == sscanf(szPath, "/volumeGluster%d/%*s", &a)) {
        snprintf(szVolPath, cb, "/volumeGluster%d", a);
        pInfo->location = ORBA_VOL_LOC_GLUSTER;
    } else if (1 == sscanf(szPath, "/volumeX%d/%*s", &a)) {
        snprintf(szVolPath, cb, "/volumeX%d", a);
        pInfo->location = ORBA_VOL_LOC_EUNIT;
    } else if (3 == sscanf(szPath, "/volumeUSB%d/usbshare%d-%d/%*s", &a, &b, &c)) {
        snprintf(szVolPath, cb, "%s%d/%s%d-%d", "/volumeUSB", a, "usbshare", b, c);
        pInfo->location = ORBA_VOL_LOC_USB;
    } else if (2 == sscanf(szPath, "/volumeUSB%d/%4095[^/]", &a, szItem) && StartsWith(szItem, "usbshare")) {
        snprintf(szVolPath, cb, "/volumeUSB%d/%s", a, szItem);
        pInfo->location = ORBA_VOL_LOC_USB;
    } else if (3 == sscanf(szPath, "/volumeSATA%d/satashare%d-%d/%*s", &a, &b, &c)) {
        snprintf(szVolPath, cb, "%s%d/%s%d-%d", "/volumeSATA", a, "satashare", b, c);
        pInfo->location = ORBA_VOL_LOC_ESATA;
    } else if (2 == sscanf(szPath, "/volumeSATA%d/%4095[^/]", &a, szItem) && 0 == strcmp(szItem, "satashare")) {
        snprintf(szVolPath, cb, "/volumeSATA%d/satashare", a);
        pInfo->location = ORBA_VOL_LOC_ESATA;
    } else if (2 == sscanf(szPath, "/volumeSATA/satashare%d-%d/%*s", &a, &b)) {
        snprintf(szVolPath, cb, "%s/%s%d-%d", "/volumeSATA", "satashare", a, b);
        pInfo->location = ORBA_VOL_LOC_ESATA;
    } else if (StartsWith(szPath, "/volumeSATA/satashare")) {
        snprintf(szVolPath, cb, "/volumeSATA/satashare");
        pInfo->location = ORBA_VOL_LOC_ESATA;
    } else {
        return -1;
    }
    return 0;
}

// Leaves *pAttr as the caller set it when there is no value, so the caller's preset acts as the
// default.
int VolumeAttributeFromValue(char *value, ssize_t cbValue, int *pAttr)
{
    if (nullptr == value || nullptr == pAttr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // The stored value is a decimal text and one terminating byte. An attribute of no bytes at all
    // holds no terminator to drop: it is an attribute without a value.
    if (0 >= cbValue) {
        return 0;
    }
    // Writing the terminator keeps sscanf inside the buffer whatever the last stored byte was. Two
    // bytes, '4' and a terminator, give 4; a terminator alone counts as no value.
    value[cbValue - 1] = '\0';
    if ('\0' == value[0]) {
        return 0;
    }
    if (1 != sscanf(value, "%d", pAttr)) {
        ORBA_LOG(LOG_ERR, "Failed to read formatted data from string, errno:[%d], szValue:[%s]", errno, value);
        return -1;
    }
    return 0;
}

// Presets *pAttr to 1 and overwrites it only when a stored value can be read. A missing attribute,
// a failed lookup and a location that is not examined all return 0 with that preset.
int ORBAVolumeAttributeGet(const char *szPath, int *pAttr)
{
    if (nullptr == szPath || nullptr == pAttr) {
        ORBA_LOG(LOG_ERR, "Bad Parameter.");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    ORBAVolumePathInfo info{};
    if (0 != ORBAVolumePathInfoParse(szPath, &info)) {
        return -1;
    }
    *pAttr = 1;
    if (ORBA_VOL_LOC_INTERNAL != info.location && ORBA_VOL_LOC_EUNIT != info.location) {
        ORBA_LOG(LOG_INFO,
                 "Device location[%d] of path[%s] is not internal, so it wouldn't check volume attribute on it",
                 info.location, szPath);
        return 0;
    }
    char value[kAttrBuffer];
    // The attribute is read from the volume's root, so a path deep inside the volume gives the
    // same answer as its mount point.
    const ssize_t cb = getxattr(info.szVolPath, kVolumeAttr, value, sizeof(value));
    if (0 > cb) {
        // ENODATA only means that the attribute was never set, so it is not worth a log line.
        if (ENODATA != errno) {
            ORBA_LOG(LOG_INFO, "Failed to get xattr[%s] on path[%s], errno:[%d]", kVolumeAttr, info.szVolPath,
                     errno);
        }
        return 0;
    }
    return VolumeAttributeFromValue(value, cb, pAttr);
}

// Returns 1 when the volume holds a brick, 0 when it does not, and a negative value on failure.
// The node check comes first, so on other machines neither the path nor the directory is looked
// at.
int ORBAVolumeIsUsedByGlusterfs(const char *szPath)
{
    if (nullptr == szPath) {
        ORBA_LOG(LOG_ERR, "Bad Parameter.");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const int storageNode = ORBAGlusterIsStorageNode();
    if (0 > storageNode) {
        ORBA_LOG(LOG_ERR, "Failed to check storage node of glusterservice.");
        return storageNode;
    }
    if (0 == storageNode) {
        return 0;
    }
    ORBAVolumePathInfo info{};
    if (0 != ORBAVolumePathInfoParse(szPath, &info)) {
        return -1;
    }
    // Internal volumes are always examined, eunit volumes only where dual head is supported.
    const bool examined = ORBA_VOL_LOC_INTERNAL == info.location ||
                          (ORBA_VOL_LOC_EUNIT == info.location && 1 == OLIBCConfSupportDualHead());
    if (!examined) {
        return 0;
    }
    // A brick is a file or directory on the volume whose name holds "@brick".
    POLIBSZLIST pList = OLIBCSzListAlloc(1024);
    if (nullptr == pList) {
        ORBA_LOG(LOG_ERR, "Failed to alloc list.");
        return -1;
    }
    // The list merely receives the names and is freed at once; the answer comes from the count.
    const int count = OLIBCFileEnumDir(info.szVolPath, "@brick", &pList, 0);
    OLIBCSzListFree(pList);
    // Several bricks still give 1, while 0 and negative results pass through unchanged.
    return 1 > count ? count : 1;
}
