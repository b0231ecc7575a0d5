// hardware/disk/disk_info.h — the record of one disk and the list that owns such records. A disk's
// parsed location (DISK_PATH_INFO) heads its record, so the path parser fills the same six fields
// for a bare location and for a full record; the container bits double as the location mask of an
// enumeration request.
#pragma once

#include <cstddef>
#include <cstdio>

// ORBA_DISK_CONTAINER: one bit per disk location. 0x10 and 0x40 are not used.
enum {
    ORBA_DISK_CONTAINER_INTERNAL = 0x01,
    ORBA_DISK_CONTAINER_EUNIT = 0x02,
    ORBA_DISK_CONTAINER_USB = 0x04,
    ORBA_DISK_CONTAINER_ESATA = 0x08,
    ORBA_DISK_CONTAINER_CACHE = 0x20,
    ORBA_DISK_CONTAINER_SYSTEM = 0x80,
};
typedef int ORBA_DISK_CONTAINER;

typedef struct {
    int diskIndex;    // 1-based disk number
    int container;    // ORBA_DISK_CONTAINER bit
    int eunitNo;      // port-multiplier unit (first letter after "sd", a = 1), else 0
    int partitionNo;  // 0 for a whole disk
    int slot;         // M.2 or NVMe slot (0 on board), -1 when none
    int unitNo;       // SAS enclosure unit, 0 elsewhere
} DISK_PATH_INFO;

typedef struct {
    int diskIndex;
    int container;
    int eunitNo;
    int partitionNo;
    int slot;
    int unitNo;
    char szName[16];   // device name without "/dev/" and partition number
    char szPath[128];  // "/dev/" and the name
    char szModel[128];
    unsigned long long ullSize;  // bytes
    int temperature;             // degrees Celsius, 0 when not read
    int sasUnitNo;
    int sasDiskIndex;
    int blSecureErasing;
    int logicalBlockSize;
} DISK_INFO;

// The record's head is a DISK_PATH_INFO, field for field.
static_assert(offsetof(DISK_INFO, diskIndex) == offsetof(DISK_PATH_INFO, diskIndex));
static_assert(offsetof(DISK_INFO, unitNo) == offsetof(DISK_PATH_INFO, unitNo));
static_assert(offsetof(DISK_INFO, szName) == sizeof(DISK_PATH_INFO));

// A node of the tail-appended list; the list (a pointer to its first node) owns every record.
typedef struct _tag_DISK_INFO_LIST {
    DISK_INFO *pInfo;
    struct _tag_DISK_INFO_LIST *pNext;
} DISK_INFO_LIST;

// A list filter: non-zero removes the node.
typedef int (*DISK_INFO_FILTER_FUNC)(DISK_INFO_LIST *pNode);

// The request of an enumeration: pContainerMask points to a mask of ORBA_DISK_CONTAINER bits; a NULL
// request or mask means every location.
typedef struct {
    int *pContainerMask;
} DISK_ENUM_FILTER;

// One entry of a hibernation list, its text inline.
typedef struct _tag_HIBERNATION_NODE {
    struct _tag_HIBERNATION_NODE *pNext;
    char szText[];
} HIBERNATION_NODE;

// Which disks sleep, so that reading their temperature does not wake them: all of them, the
// port-multiplier unit disks and USB disks by /dev path, the SAS enclosure units by decimal number.
typedef struct {
    int blAllHibernating;
    HIBERNATION_NODE *pEunitDiskList;
    HIBERNATION_NODE *pUsbDiskList;
    HIBERNATION_NODE *pSasUnitList;
} EUNIT_HIBERNATION_INFO;

// The hardware daemon's cached enumeration: fixed DISK_INFO_RECORD_SIZE-byte records, one per disk,
// in enumeration order, native byte order, no header.
#define SZF_ENUM_DETAIL_LIST "/tmp/enumlist_det"
#define DISK_INFO_RECORD_SIZE 320

// 1 with a new record of the disk at path (sda, sda3, /dev/sda3) in *ppOut, or -1.
int DiskInfoGet(const char *path, DISK_INFO **ppOut);
// DiskInfoGet with the temperature read (not on a virtual platform).
int DiskInfoGetWithTemperature(const char *path, DISK_INFO **ppOut);
void DiskInfoFree(DISK_INFO *pInfo);
// Appends the record at the tail; the list owns it from then on (left unchanged when no node can be
// made: the caller still owns the record then).
void DiskInfoListPush(DISK_INFO_LIST **ppList, DISK_INFO *pInfo);
void DiskInfoListFree(DISK_INFO_LIST *pList);
// Removes (and frees) every node for which fn gives non-zero: the number of nodes kept.
int DiskInfoListFilter(DISK_INFO_LIST **ppList, DISK_INFO_FILTER_FUNC fn);

// Appends the disks of one port type: how many, or a negative value when the port enumeration failed.
int DiskInfoEnumByPortType(DISK_INFO_LIST **ppList, int portType, EUNIT_HIBERNATION_INFO *pHib);
// The disks of the requested locations, live or (while the hardware daemon runs) from its cached
// list: the count with the list in *ppOut, or -1.
int DiskInfoEnum(DISK_ENUM_FILTER *pFilter, DISK_INFO_LIST **ppOut);
int DiskInfoEnumCached(DISK_ENUM_FILTER *pFilter, DISK_INFO_LIST **ppOut);

// The record's DISK_INFO_RECORD_SIZE bytes as the cached list holds them, and back (szName, szPath
// and szModel always end in NUL; blSecureErasing is not stored and comes back 0).
void DiskInfoRecordEncode(const DISK_INFO *pInfo, unsigned char *pRecord);
void DiskInfoRecordDecode(const unsigned char *pRecord, DISK_INFO *pInfo);
// At most `records` whole records read from fp into a new list in *ppList, those whose container
// shares no bit with *pMask (when pMask is set) left out, blSecureErasing computed afresh: the count
// kept, or -1 after a stream error (*ppList untouched). A record cut short ends the read.
int DiskInfoDetailListRead(FILE *fp, long long records, const int *pMask, DISK_INFO_LIST **ppList);
// One record written to fp: 1 when it was written whole, else 0.
int DiskInfoRecordWrite(FILE *fp, const DISK_INFO *pInfo);
// Rewrites the cached list from a live enumeration: 0, the count of disks when the list cannot be
// written, or -1.
int DiskInfoEnumDetailListSave(EUNIT_HIBERNATION_INFO *pHib);
