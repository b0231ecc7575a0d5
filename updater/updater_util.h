// updater/updater_util.h — version records of the installed system and of the patch, the list of patch
// files kept for a later system migration, and the sync and move helpers of the driver.
// The records are plain fixed-size structures filled in the caller's memory.
#pragma once

#include <cstdint>

// Codes stored in *pErr by the record readers; the driver exits with them.
enum {
    UPDT_ERR_SYSTEM_VERSION = 6,  // installed VERSION lacks a key or holds a bad version
    UPDT_ERR_PATCH_VERSION = 7,   // patch VERSION missing, unreadable, incomplete or bad
    UPDT_ERR_SYSTEM_UNIQUE = 8,   // installed orbainfo.conf lacks "unique"
    UPDT_ERR_PATCH_UNIQUE = 9,    // patch VERSION lacks "unique"
};

typedef struct _tag_UPDT_SYS_INFO_ {
    int nMajor;
    int nMinor;
    int nVersion;  // nMajor * 100 + nMinor % 100
    int nBuildNumber;
    int nBuildPhase;
    char szProductVersion[33];
    char szUnique[129];
    char szOsName[9];
} UPDT_SYS_INFO, *PUPDT_SYS_INFO;

typedef struct _tag_UPDT_PATCH_INFO_ {
    char szUnique[129];
    char szProductVersion[33];
    int nMajor;
    int nMinor;
    int nBuildPhase;
    int nBuildNumber;
    int nVersion;  // nMajor * 100 + nMinor % 100
    int64_t llExtractSize;  // sizes in KB
    int64_t llPackageExtractSize;
    int64_t llIndexdbExtractSize;
    int64_t llOrbahdpackImgExtractSize;
} UPDT_PATCH_INFO, *PUPDT_PATCH_INFO;

#define UPDT_PATCH_FILE_ROW 256  // bytes per row of UPDTListPatchFiles

// szRoot is "/" for the running system or the mount point of a system partition ("/tmpRoot").
// 0, or -1 with 6 or 8 in *pErr (*pErr untouched for NULL arguments).
int UPDTGetSystemInfo(const char *szRoot, PUPDT_SYS_INFO pSysInfo, int *pErr);

// Reads <szDir>/VERSION. 0, or -1 with 7 or 9 in *pErr (*pErr untouched for NULL arguments).
int UPDTGetPatchInfo(const char *szDir, PUPDT_PATCH_INFO pPatchInfo, int *pErr);

// Names of the entries of szDir to copy for a system migration, into rows of UPDT_PATCH_FILE_ROW bytes
// (cbPathInfo bytes in all). 0; -1 bad arguments; -5 szDir cannot be opened; -7 more names than rows
// (the rows filled so far stay, *pCount counts them).
int UPDTListPatchFiles(const char *szDir, char (*rgszPathInfo)[UPDT_PATCH_FILE_ROW], int cbPathInfo, int *pCount);

// syncfs of the file system holding "/". 0 or -1.
int UPDTSyncRootFs();

// /bin/sync, with the system-state dump before and after it when blWithDump is non-zero.
// 0, or the negative result of the step that failed.
int ORBASyncCmd(int blWithDump);

// Whether EFI or EFI/boot on the mounted boot partition is a link: mkdir and cp would follow it and
// write outside the partition, as root.
bool UPDTBootEfiLinked();

// /bin/mv -f src dst (the child runs in "/": pass absolute paths). 0 or -1.
int UPDTMoveFile(const char *szSrc, const char *szDst);
