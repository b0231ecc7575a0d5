// One disk's record (its location, name, path, model, size, erase state and block size) and the
// tail-appended list that owns such records; the fixed record of the cached detail list.
#include "hardware/disk/disk_info.h"

#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/capability.h"
#include "core/error.h"
#include "core/path.h"
#include "dev/sys_roots.h"
#include "hardware/disk/disk_identity.h"
#include "hardware/disk/disk_name.h"

namespace {

namespace info_get {
constexpr const char ORBA_UNIT[] = "disk/disk_info_get";

// The first value of /sys/block/<name>/size, in bytes: 0, or -1.
int SizeGet(const SysPathContext &sys, const char *szName, unsigned long long *pBytes)
{
    char szRel[64];
    snprintf(szRel, sizeof szRel, "block/%s/size", szName);
    char szValue[128] = "";
    ssize_t cb = sys.ReadRaw(szRel, szValue, sizeof szValue);
    if (0 > cb) {
        ORBA_LOG(LOG_ERR, "Failed to open /sys/%s", szRel);
        return -1;
    }
    // sysfs counts this size in 512-byte sectors whatever the disk's logical block size, hence the
    // fixed shift by 9 below: 2048 sectors become 1048576 bytes. Text without a leading number
    // converts nothing and is an error, so it is not recorded as a disk of 0 bytes.
    unsigned long long sectors = 0;
    if (1 != sscanf(szValue, "%llu", &sectors)) {
        ORBA_LOG(LOG_ERR, "Failed to get size\n");
        return -1;
    }
    *pBytes = sectors << 9;
    return 0;
}

// The first line of /sys/block/<name>/queue/logical_block_size as a number: 0, or -1.
int LogicalBlockSizeGet(const SysPathContext &sys, const char *szName, int *pSize)
{
    char szRel[64];
    snprintf(szRel, sizeof szRel, "block/%s/queue/logical_block_size", szName);
    char szValue[128] = "";
    ssize_t got = sys.ReadRaw(szRel, szValue, sizeof szValue);
    if (0 > got) {
        // The existence test may overwrite errno, and %m in the message prints errno: the read's
        // own error is kept here and put back before logging.
        int err = errno;
        if (!sys.Exists(szRel)) {
            errno = err;
            ORBA_LOG(LOG_ERR, "Fail to fopen [/sys/%s]. errno=%m", szRel);
        } else {
            ORBA_LOG(LOG_ERR, "Fail to get disk logical block size");
        }
        return -1;
    }
    // An empty attribute holds no line to read: no block size, not a block size of 0.
    if (0 == got) {
        ORBA_LOG(LOG_ERR, "Fail to get disk logical block size");
        return -1;
    }
    *pSize = atoi(szValue);
    return 0;
}

}  // namespace info_get

// Fixed-size fields of a record: native byte order, as the cached list keeps them.
template <typename T>
void Put(unsigned char *pRecord, size_t offset, T value)
{
    // Copied bytewise because the record is a plain byte buffer, which need not be aligned for T.
    memcpy(pRecord + offset, &value, sizeof value);
}

// T cannot be deduced from the arguments, so the caller names it; it must be the type Put deduced
// from the same field when the record was written.
template <typename T>
T Get(const unsigned char *pRecord, size_t offset)
{
    T value;
    memcpy(&value, pRecord + offset, sizeof value);
    return value;
}

// A text field copied whole, so that a field without its NUL still ends inside the record.
template <size_t N>
void TextGet(const unsigned char *pRecord, size_t offset, char (&szField)[N])
{
    // N comes from the destination array, not from the offset table: resizing a text field of
    // DISK_INFO changes how many bytes are read here while the offsets stay where they are.
    memcpy(szField, pRecord + offset, N);
    szField[N - 1] = '\0';
}

// Byte offsets in the stored record. The order is not that of DISK_INFO (slot comes second, the
// SAS numbers stand before the texts), so a record cannot be copied over the struct in one piece.
// Each offset is the previous one plus that field's size: the name at 32 takes 16 bytes, so the
// path starts at 48, and its 128 bytes put the model at 176.
enum : size_t {
    kIndex = 0,
    kSlot = 4,
    kContainer = 8,
    kEunit = 12,
    kPartition = 16,
    kUnit = 20,
    kSasUnit = 24,
    kSasDiskIndex = 28,
    kName = 32,
    kPath = 48,
    kModel = 176,
    kSize = 304,
    kTemperature = 312,
    kBlockSize = 316,
};
// Ties the end of the last field to the record size, 316 + 4 = 320, by which the cached list's
// reader divides the file's length to get the count of records.
static_assert(kBlockSize + 4 == DISK_INFO_RECORD_SIZE);

}  // namespace

// Builds the record under a local owner and hands it over only at the end, so *ppOut stays
// untouched on every failure. A missing model is tolerated; an unparsable path or an unreadable
// size is not.
int DiskInfoGet(const char *path, DISK_INFO **ppOut)
{
    using info_get::ORBA_UNIT;
    if (nullptr == path || nullptr == ppOut) {
        ORBA_LOG(LOG_ERR, "bad paramters");
        return -1;
    }
    // Zeroed memory supplies the values of the fields that are not filled below: the temperature,
    // the SAS numbers without SAS support, and the block size of a disk being erased.
    DISK_INFO *pInfo = static_cast<DISK_INFO *>(calloc(1, sizeof *pInfo));
    if (nullptr == pInfo) {
        ORBA_LOG(LOG_ERR, "Failed to calloc for %s, errno=%m", path);
        return -1;
    }
    // Frees the record on each early return; pInfo is only a second name for it until release().
    std::unique_ptr<DISK_INFO, void (*)(DISK_INFO *)> owner{pInfo, DiskInfoFree};
    DISK_PATH_INFO location{};
    if (0 > ORBADiskPathParse(path, &location)) {
        ORBA_LOG(LOG_ERR, "Failed to parse disk path %s", path);
        return -1;
    }
    pInfo->diskIndex = location.diskIndex;
    pInfo->container = location.container;
    pInfo->eunitNo = location.eunitNo;
    pInfo->partitionNo = location.partitionNo;
    pInfo->slot = location.slot;
    pInfo->unitNo = location.unitNo;

    // Name, path, model and size describe the whole disk, while partitionNo above keeps the number
    // parsed from the original path: for /dev/sda3 the record holds sda and partition 3.
    char szDisk[128];
    if (0 > ORBADiskPartitionNumRemove(path, szDisk, sizeof szDisk)) {
        ORBA_LOG(LOG_ERR, "Failed to parse disk path %s", path);
        return -1;
    }
    const char *szName = 0 == strncmp(szDisk, "/dev/", 5) ? szDisk + 5 : szDisk;
    // The name becomes a /sys path and the record's /dev path: one plain component only.
    if (!OrbaPathIsSafeComponent(szName) || sizeof pInfo->szPath - sizeof "/dev/" < strlen(szName)) {
        ORBA_LOG(LOG_ERR, "Failed to parse disk path %s", path);
        return -1;
    }
    // The record's name is cut to 15 characters if need be. The sysfs reads below therefore use
    // the local szName, which is still whole.
    snprintf(pInfo->szName, sizeof pInfo->szName, "%.*s", static_cast<int>(sizeof pInfo->szName - 1), szName);
    char szDevPath[sizeof pInfo->szPath];
    // The precision is 128 - 6 = 122 characters, the same limit the check above enforces, so the
    // path is never cut.
    snprintf(szDevPath, sizeof szDevPath, "/dev/%.*s", static_cast<int>(sizeof szDevPath - sizeof "/dev/"), szName);

    if (0 > ORBADiskLnxDiskGetModel(szDevPath, pInfo->szModel, sizeof pInfo->szModel)) {
        pInfo->szModel[0] = '\0';
    }
    const SysPathContext sys = ORBASysfsOpen();
    if (0 > info_get::SizeGet(sys, szName, &pInfo->ullSize)) {
        return -1;
    }
    // Asked before the block size, because a disk being erased may go without one and keeps 0; for
    // other disks a failed read drops the record. The registry is searched by this whole-disk /dev
    // path.
    pInfo->blSecureErasing = ORBADiskIsSecureErasing(szDevPath);
    if (1 != pInfo->blSecureErasing && 0 > info_get::LogicalBlockSizeGet(sys, szName, &pInfo->logicalBlockSize)) {
        ORBA_LOG(LOG_ERR, "Fail to get disk logical block size");
        return -1;
    }
    snprintf(pInfo->szPath, sizeof pInfo->szPath, "%s", szDevPath);
    if (1 == OLIBCConfSupportSas()) {
        pInfo->sasUnitNo = pInfo->unitNo;
        pInfo->sasDiskIndex = pInfo->diskIndex;
    }
    *ppOut = owner.release();
    return 1;
}

int DiskInfoGetWithTemperature(const char *path, DISK_INFO **ppOut)
{
    using info_get::ORBA_UNIT;
    if (nullptr == path || nullptr == ppOut) {
        ORBA_LOG(LOG_ERR, "bad paramters");
        return -1;
    }
    int rc = DiskInfoGet(path, ppOut);
    if (0 >= rc) {
        ORBA_LOG(LOG_ERR, "fail to get disk information");
        return rc;
    }
    // On a virtual platform the temperature stays 0. Elsewhere the reading is stored as it comes,
    // and a failed one does not change the return value.
    if (1 != OLIBCConfIsVirtualPlatform()) {
        (*ppOut)->temperature = ORBADiskTemperatureGet((*ppOut)->szPath);
    }
    return rc;
}

void DiskInfoFree(DISK_INFO *pInfo)
{
    // The texts lie inside the record, so a single free releases all of it; NULL is accepted.
    free(pInfo);
}

// Nothing is returned, so a caller learns of a failed append only by finding the link it passed
// still NULL, as Append in the enumeration does.
void DiskInfoListPush(DISK_INFO_LIST **ppList, DISK_INFO *pInfo)
{
    constexpr const char ORBA_UNIT[] = "disk/disk_list_push";
    if (nullptr == ppList || nullptr == pInfo) {
        return;
    }
    DISK_INFO_LIST *pNode = static_cast<DISK_INFO_LIST *>(calloc(1, sizeof *pNode));
    if (nullptr == pNode) {
        ORBA_LOG(LOG_ERR, "Failed to allocate, errno=%m");
        return;
    }
    pNode->pInfo = pInfo;
    // Walking the links instead of the nodes makes an empty list no special case. A caller that
    // passes the last link itself saves the walk.
    DISK_INFO_LIST **ppTail = ppList;
    while (nullptr != *ppTail) {
        ppTail = &(*ppTail)->pNext;
    }
    *ppTail = pNode;
}

void DiskInfoListFree(DISK_INFO_LIST *pList)
{
    while (nullptr != pList) {
        // Read before the node is freed, since the node holds the link.
        DISK_INFO_LIST *pNext = pList->pNext;
        DiskInfoFree(pList->pInfo);
        free(pList);
        pList = pNext;
    }
}

int DiskInfoListFilter(DISK_INFO_LIST **ppList, DISK_INFO_FILTER_FUNC fn)
{
    if (nullptr == ppList || nullptr == fn) {
        return 0;
    }
    int kept = 0;
    // Points at the link leading to the current node, so removing the first node updates the
    // caller's own list pointer.
    DISK_INFO_LIST **ppLink = ppList;
    while (nullptr != *ppLink) {
        DISK_INFO_LIST *pNode = *ppLink;
        // After a removal ppLink stays put, as it already holds the next node; it advances only
        // past a kept one. With A, B, C and a filter removing A and B, the head becomes B, then C,
        // and 1 is returned. The filter must not free the node itself.
        if (0 != fn(pNode)) {
            *ppLink = pNode->pNext;
            DiskInfoFree(pNode->pInfo);
            free(pNode);
        } else {
            ++kept;
            ppLink = &pNode->pNext;
        }
    }
    return kept;
}

void DiskInfoRecordEncode(const DISK_INFO *pInfo, unsigned char *pRecord)
{
    memset(pRecord, 0, DISK_INFO_RECORD_SIZE);
    Put(pRecord, kIndex, pInfo->diskIndex);
    Put(pRecord, kSlot, pInfo->slot);
    Put(pRecord, kContainer, pInfo->container);
    Put(pRecord, kEunit, pInfo->eunitNo);
    Put(pRecord, kPartition, pInfo->partitionNo);
    Put(pRecord, kUnit, pInfo->unitNo);
    Put(pRecord, kSasUnit, pInfo->sasUnitNo);
    Put(pRecord, kSasDiskIndex, pInfo->sasDiskIndex);
    // The whole arrays are copied, so their sizes in DISK_INFO must match the gaps between the
    // offsets: 16, 128 and 128 bytes.
    memcpy(pRecord + kName, pInfo->szName, sizeof pInfo->szName);
    memcpy(pRecord + kPath, pInfo->szPath, sizeof pInfo->szPath);
    memcpy(pRecord + kModel, pInfo->szModel, sizeof pInfo->szModel);
    Put(pRecord, kSize, pInfo->ullSize);
    Put(pRecord, kTemperature, pInfo->temperature);
    Put(pRecord, kBlockSize, pInfo->logicalBlockSize);
}

void DiskInfoRecordDecode(const unsigned char *pRecord, DISK_INFO *pInfo)
{
    // Clears the erase state too, so a caller that wants it must compute it after decoding, as the
    // cached list's reader does.
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->diskIndex = Get<int>(pRecord, kIndex);
    pInfo->slot = Get<int>(pRecord, kSlot);
    pInfo->container = Get<int>(pRecord, kContainer);
    pInfo->eunitNo = Get<int>(pRecord, kEunit);
    pInfo->partitionNo = Get<int>(pRecord, kPartition);
    pInfo->unitNo = Get<int>(pRecord, kUnit);
    pInfo->sasUnitNo = Get<int>(pRecord, kSasUnit);
    pInfo->sasDiskIndex = Get<int>(pRecord, kSasDiskIndex);
    TextGet(pRecord, kName, pInfo->szName);
    TextGet(pRecord, kPath, pInfo->szPath);
    TextGet(pRecord, kModel, pInfo->szModel);
    pInfo->ullSize = Get<unsigned long long>(pRecord, kSize);
    pInfo->temperature = Get<int>(pRecord, kTemperature);
    pInfo->logicalBlockSize = Get<int>(pRecord, kBlockSize);
}

int DiskInfoRecordWrite(FILE *fp, const DISK_INFO *pInfo)
{
    if (nullptr == fp || nullptr == pInfo) {
        return 0;
    }
    unsigned char record[DISK_INFO_RECORD_SIZE];
    DiskInfoRecordEncode(pInfo, record);
    // One item of 320 bytes, so a partial write counts as 0 items. The stream is buffered: 1 means
    // it took the record, and a disk error may still show up at a later flush.
    return 1 == fwrite(record, sizeof record, 1, fp) ? 1 : 0;
}
