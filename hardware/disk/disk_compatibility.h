// hardware/disk/disk_compatibility.h — whether an OS version supports a disk, from the JSON
// compatibility database of the platform (or of the disk's M.2 adapter card or expansion unit). Per
// disk model (an exact key, else the first key that matches as a case-insensitive extended
// expression) and firmware (else "default"), a timeline of OS versions <build>.<nano> splits the
// versions into intervals, each "support", "unverified" or "not_support". Versions are compared as
// (build, nano) pairs of integers, so 42218.10 lies after 42218.9.
#pragma once

#include <json-c/json.h>

#define ORBA_DISK_COMPAT_DB_FORMAT "/var/lib/disk-compatibility/%s_v7.db"

enum {
    DISK_COMPAT_ERROR = 0,
    DISK_COMPAT_SUPPORT = 1,
    DISK_COMPAT_UNVERIFIED = 2,
    DISK_COMPAT_NOT_SUPPORT = 3,
    DISK_COMPAT_CHECK_OFF = 4,
    DISK_COMPAT_BRAND_NOT_SUPPORT = 5,
};

// The result code for the OS version build.nano; without force, 4 when the platform does not check
// compatibility (decided before any disk access).
int ORBADiskCompatibilityGet(const char *path, int build, int nano, int force);
int ORBADiskCompatibilityGetCurrent(const char *path, int force);
// "base" and "nano" of /etc.defaults/VERSION: 0, or -1.
int ORBADiskCompatibilityOSVersionGet(int *pBuild, int *pNano);
// The interval of a firmware node that holds the version text into *pResult (1, 2, 3, or 0 when the
// node has no such interval): 0 whenever a result was written, -1 otherwise.
int ORBADiskCompatibilityIntervalGet(json_object *pFirmware, const char *szVersion, int *pResult);
int ORBADiskCompatibilityDBPathGet(const char *path, char *buf, int len);
// The member's string value into buf: 0, or -1.
int ORBADiskCompatibilityJsonStrGet(json_object *pObj, const char *szKey, char *buf, int len);
// The member (a reference the object keeps) when it is an array: 0, or -1.
int ORBADiskCompatibilityJsonArrayGet(json_object *pObj, const char *szKey, json_object **ppOut);

// The result code (1, 2, 3 or 0) of the database for a model, firmware and OS version; the steps of
// ORBADiskCompatibilityGet after the database was read.
int ORBADiskCompatibilityLookup(json_object *pDb, const char *szModel, const char *szFirmware, int build, int nano);

// A version text "<build>" or "<build>.<nano>" (decimal digits only) as a pair: true, or false.
bool ORBADiskCompatibilityVersionParse(const char *szText, long long *pBuild, long long *pNano);
