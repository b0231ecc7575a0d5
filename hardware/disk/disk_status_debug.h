// hardware/disk/disk_status_debug.h — a test aid of the platform: where the capability
// support_disk_status_debug is set, values reported for a disk can be replaced by the entries of the
// section named after its serial number in /tmp/.disk_status_debug. Every call returns 1 when an
// override applies (the out value written), 0 when none does (capability off, no file, section, key,
// or a value that does not parse) and -1 on error (bad arguments, memory, an unreadable serial).
#pragma once

#define ORBA_DISK_STATUS_DEBUG_FILE "/tmp/.disk_status_debug"

// SMART test states of the "smart_test" override.
enum {
    DISK_DEBUG_SMART_TEST_COMPLETED = 1,
    DISK_DEBUG_SMART_TEST_ABORTED = 2,
    DISK_DEBUG_SMART_TEST_INTERRUPTED = 3,
    DISK_DEBUG_SMART_TEST_DAMAGE = 4,
    DISK_DEBUG_SMART_TEST_NONE = 6,
};

// One "smart_info" entry "#<a>, <b>, <c>, <d>": the fields go to texts 2, 3, 4 and 6; 1 and 5 stay NULL.
typedef struct _tag_DISK_STATUS_DEBUG_SMART_INFO {
    char *pszText1;
    char *pszText2;
    char *pszText3;
    char *pszText4;
    char *pszText5;
    char *pszText6;
    struct _tag_DISK_STATUS_DEBUG_SMART_INFO *pNext;
} DISK_STATUS_DEBUG_SMART_INFO;

int ORBADiskStatusDebugValueGet(const char *path, const char *szKey, char *buf, int len);
int ORBADiskStatusDebugSmartInfoGet(const char *path, DISK_STATUS_DEBUG_SMART_INFO **ppList);
int ORBADiskStatusDebugSmartTestGet(const char *path, int *pStatus);
int ORBADiskStatusDebugAdvCodeGet(const char *path, char *buf, int len);
// The integer overrides: only a wholly decimal value (an optional sign and digits) overrides.
int ORBADiskStatusDebugUncGet(const char *path, int *pValue);
int ORBADiskStatusDebugLifeGet(const char *path, int *pValue);
int ORBADiskStatusDebugTempGet(const char *path, int *pValue);
int ORBADiskStatusDebugCritGet(const char *path, int *pValue);
int ORBADiskStatusDebugPercUsedGet(const char *path, int *pValue);
void ORBADiskStatusDebugSmartInfoFree(DISK_STATUS_DEBUG_SMART_INFO *pList);
