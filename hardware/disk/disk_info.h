// hardware/disk/disk_info.h — the record of one disk and the list that owns such records. A disk's
// parsed location (DISK_PATH_INFO) heads its record, so the path parser fills the same six fields
// for a bare location and for a full record; the container bits double as the location mask of an
// enumeration request.
#pragma once

#include <cstddef>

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
