// hardware/disk/disk_cache.h — the per-disk attribute cache that the storage daemon keeps under
// /run/orbastorage/disks/<name>/, one small text file per attribute. This program only reads it; a
// missing entry is never fatal: callers fall back to sysfs or compute the value.
//
// Every reader takes the device path as "/dev/<name>" with <name> one plain component; the core
// error codes it stores are 0x0700 (no such entry), 0x0900 (cannot open), 0x0A00 (bad content) and
// 0x0D00 (bad argument).
#pragma once

#include <cstddef>
#include <cstdio>

#define ORBA_DISK_CACHE_DIR "/run/orbastorage/disks"

// Attribute types of ORBADiskGetAttrStrFromCache.
enum {
    DISK_CACHE_ATTR_MODEL = 0,
    DISK_CACHE_ATTR_SERIAL = 1,
    DISK_CACHE_ATTR_IS_BUNDLE_SSD = 2,
    DISK_CACHE_ATTR_TYPE = 3,
};

// The entry's bytes as they are (a trailing newline stays), at most len - 1 of them, into buf
// (cleared first): 0 read, 1 no entry, -1 on error (also for a type outside 0 to 3).
int ORBADiskGetAttrStrFromCache(const char *path, int type, char *buf, size_t len);
// The entry opened for reading, or NULL (0x0700 when it is missing, 0x0900 when it cannot be opened).
FILE *ORBADiskGetCacheFile(const char *path, const char *szAttr);
// The entry's first value as a number: 0, or -1 (0x0A00 when it holds no number).
int ORBADiskGetCacheInt(const char *path, const char *szAttr, int *pValue);
int ORBADiskGetCacheLongLong(const char *path, const char *szAttr, long long *pValue);
// The entry's text (at most 255 bytes, trailing newline included) within len: 0, or -1.
int ORBADiskGetCacheStr(const char *path, const char *szAttr, char *buf, int len);

// The first line of the "model" entry (newline kept): 0, or -1.
int ORBADiskLnxDiskGetModelFromCache(const char *path, char *buf, int len);
// The "temperature" entry of the disk named szName (no "/dev/"): degrees Celsius, or -1.
int ORBADiskTemperatureGetFromCache(const char *szName);
