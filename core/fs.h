// core/fs.h — small filesystem services: the record of a mounted filesystem (mount table plus statfs),
// the free space of a path, the list of mount points, and a mkdir -p that can set owner and mode.
// Records are plain heap structures with fixed-size fields because callers copy them around whole.
#pragma once

#include <sys/types.h>

#include "core/list.h"

// Filesystem type codes. Mount-table type names are tried first; the statfs magic decides otherwise.
enum {
    ORBA_FS_TYPE_FAT = 0,
    ORBA_FS_TYPE_EXT3 = 1,
    ORBA_FS_TYPE_EXT4 = 2,
    ORBA_FS_TYPE_BTRFS = 3,
    ORBA_FS_TYPE_NTFS = 5,
    ORBA_FS_TYPE_SMB = 6,
    ORBA_FS_TYPE_HFSPLUS = 7,
    ORBA_FS_TYPE_ISO9660 = 8,
    ORBA_FS_TYPE_UDF = 9,
    ORBA_FS_TYPE_GLUSTERFS = 10,
    ORBA_FS_TYPE_UBIFS = 11,
    ORBA_FS_TYPE_GVFS = 12,
    ORBA_FS_TYPE_AUFS = 13,
    ORBA_FS_TYPE_NFS = 14,
    ORBA_FS_TYPE_EXFAT = 18,
    ORBA_FS_TYPE_HBKPVFS = 20,
    ORBA_FS_TYPE_DEDUP = 22,
};

// FS_INFO.access
enum {
    ORBA_FS_ACCESS_RW = 1,
    ORBA_FS_ACCESS_RO = 2,
};

typedef struct _tag_FS_INFO_ {
    char szPath[256];
    char szDevice[256];
    unsigned long long ullAvailBytes;
    unsigned long long ullTotalBytes;
    int access;
    int fsType;
    unsigned long long ullFreeInodes;
    unsigned long long ullTotalInodes;
} FS_INFO, *PFS_INFO;

// ORBAFSPathEnum filter: szPrefix NULL for none; flags 0 for any mount, else 0x1 "rw" and/or 0x2 "ro".
enum {
    ORBA_FS_PATH_RW = 0x1,
    ORBA_FS_PATH_RO = 0x2,
};
typedef struct _tag_FS_PATH_FILTER_ {
    const char *szPrefix;
    int flags;
} FS_PATH_FILTER, *PFS_PATH_FILTER;

// One record per path of the list, in list order (NULL where nothing is mounted there or the type is
// unknown); returns the number of records, or -1 with *prgpFSInfo NULL. Free each record with
// ORBAFSInfoFree and the array with free().
int FSInfoGetAll(const OLIBSZLIST *pPaths, PFS_INFO **prgpFSInfo);

// 1 found, 0 not a mount point (or an unknown type), -1 failure.
int ORBAFSInfoGet(const char *szPath, PFS_INFO *ppInfo);
void ORBAFSInfoFree(PFS_INFO pInfo);

// Bytes available to users on the filesystem of szPath; 0 when unknown.
unsigned long long ORBAFSAvailSizeGet(const char *szPath);

int ORBAFSPathEnum(const FS_PATH_FILTER *pFilter, POLIBSZLIST *ppList);

// Creates szPath and its missing parents. mode -1 is 0777 under the umask, any other mode is exact.
// uid and gid both -1 keep the creator's ownership; otherwise created directories get them (-1 in
// one of them meaning the real id). *ppFailedAt (may be NULL) points into szPath at the end of the
// prefix that failed, or at the end of szPath on success.
int ORBAFSMkdirP(const char *szPath, const char **ppFailedAt, int replaceNonDir, uid_t uid, gid_t gid, int mode);
