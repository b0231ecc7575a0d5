// core/volume.h — the storage manager's volume table (/run/orbastorage/volumetab, read only), the
// volume-information list built from it, and the parsers of volume paths such as /volume1 or
// /volumeUSB2/usbshare1-1. Rows and nodes are plain heap chains freed by their own free functions.
#pragma once

#include <cstdint>

// Location codes of rows, nodes and volume paths.
enum {
    ORBA_VOL_LOC_INTERNAL = 0x01,
    ORBA_VOL_LOC_EUNIT = 0x02,
    ORBA_VOL_LOC_USB = 0x04,
    ORBA_VOL_LOC_ESATA = 0x08,
    ORBA_VOL_LOC_GLUSTER = 0x40,
};

// Row status, task and container codes.
enum {
    ORBA_VOL_STATUS_NORMAL = 1,
    ORBA_VOL_STATUS_CRASHED = 2,
    ORBA_VOL_STATUS_NOT_SUPPORT = 3,
};
enum {
    ORBA_VOL_TASK_NONE = 1,
    ORBA_VOL_TASK_BUILDING = 2,
};
enum {
    ORBA_VOL_CNR_CROSS = 1,
    ORBA_VOL_CNR_INTERNAL = 2,
    ORBA_VOL_CNR_EUNIT = 4,
    ORBA_VOL_CNR_OTHER = 8,
};

// ORBAVolumeInfoListFromTable flags: keep volumes that the filters would otherwise leave out.
enum {
    ORBA_VOL_KEEP_GLUSTER_BRICK = 0x1,
    ORBA_VOL_KEEP_ATTR_HIDDEN = 0x2,
};
// The bit of the volume attribute that hides a volume from the lists.
enum { ORBA_VOL_ATTR_HIDDEN = 0x2 };

// Results of a table filter.
enum {
    ORBA_VOL_FILTER_KEEP = 0,
    ORBA_VOL_FILTER_SKIP = 1,
    ORBA_VOL_FILTER_KEEP_AND_STOP = 2,
    ORBA_VOL_FILTER_ABORT = 3,
};

struct ORBAVolumeTabRow {
    char szDevPath[128];
    char szMountPoint[128];
    int status;
    int task;
    int container;
    int location;
    ORBAVolumeTabRow *pNext;
};

struct ORBAVolumeTabFilter {
    int (*pFunc)(const ORBAVolumeTabRow *pRow, void *pUserData);
    void *pUserData;
};

struct ORBAVolumeInfo {
    int volNum;
    int location;
    int container;
    int fsType;
    char szDevPath[32];
    int blMounted;
    char szMountPoint[32];
    uint64_t ullAvailBytes;
    uint64_t ullTotalBytes;
    int blWritable;
    ORBAVolumeInfo *pNext;
};

struct ORBAVolumePathInfo {
    char szVolPath[128];
    int location;
};

// Reads the table into *ppRows (last kept line first); a missing table is an empty table. A NULL
// filter keeps every row. 0, or -1.
int ORBAVolumeTableEnum(ORBAVolumeTabRow **ppRows, const ORBAVolumeTabFilter *pFilter);
// pMask points at an int mask of location codes.
int ORBAVolumeTabFilterByLocation(const ORBAVolumeTabRow *pRow, void *pMask);
void ORBAVolumeTableListFree(ORBAVolumeTabRow *pRows);

int ORBAVolumeInfoListFromTable(ORBAVolumeInfo **ppList, const ORBAVolumeTabRow *pRows, int firstOnly, int flags);
ORBAVolumeInfo *ORBAVolumeMountVolInfoEnum(int firstOnly, int flags);
ORBAVolumeInfo *ORBAVolumeMountVolAllEnum(int firstOnly, int typeMask, int flags);
void ORBAVolumeInfoListFree(ORBAVolumeInfo *pList);
ORBAVolumeInfo *ORBAVolumeInfoListSort(ORBAVolumeInfo *pList);

// out[0] volume number, out[1] location code; 1 parsed, 0 not a volume path, -1 bad argument.
int ORBAVolumePathParse(const char *szPath, int out[2]);
int ORBAVolumePathInfoParse(const char *szPath, ORBAVolumePathInfo *pInfo);
int ORBAVolumeAttributeGet(const char *szPath, int *pAttr);
int ORBAVolumeIsUsedByGlusterfs(const char *szPath);
