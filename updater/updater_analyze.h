// updater/updater_analyze.h — the analysis that runs before anything on the device changes: the patch
// must be readable, fit the system partition, be a newer build for the same model, and the installed
// system must not be too old for a direct upgrade. Every refusal is an exit code of the driver and,
// where the user can act, a sentence under "extramsg" in /tmp/update.message.
#pragma once

#include "updater/updater_util.h"

// 0, or the exit code of the first failing rule (5, 6, 7, 8, 9, 10, 12, 13, 16, 20).
int UPDTAnalyze(int blInstaller, UPDT_PATCH_INFO *pPatchInfo);

// Installer mode: mounts the system partition of the disk at /tmpRoot. 0, or 5 after its log line; the
// caller unmounts /tmpRoot in either case.
int UPDTMountDiskSystem();

// 0, or -1 with *pErr set to 10, 13 or 20; writes the "Please upgrade ..." message for 20 and appends
// the "Upgrade from version ..." line to the update log when the patch passes.
int UPDTCheckVersion(const UPDT_SYS_INFO *pSysInfo, const UPDT_PATCH_INFO *pPatchInfo, int blInstaller,
                     int blCheckOnly, int *pErr);

// 1 when the system partition holds neededKB plus the 10240 KB reserve, 0 when too small or unknown.
int UPDTCheckSystemPartitionSize(long long llNeededKB);
// The same rule for the RAID system partition /dev/md0, sized by BLKGETSIZE64.
int UPDTCheckRaidSystemPartitionSize(long long llNeededKB);
int UPDTCheckPartitionResizable(long long llSectors);

// The size in 512-byte sectors of partition nPartition of szDevice as sfdisk lists it, or -1.
long long RCPartitionConfigs(int nPartition, const char *szDevice, long long *pllStart, int *pId);

// 1 when version text a is higher, -1 when lower, 0 when equal or either is NULL.
int UPDTCompareVersion(const char *a, const char *b);

// The pieces of the rules that need no system files, shared with the flow and the unit tests.

// One partition line of "sfdisk -l -uS -N<n>": device [*] start end sectors id(hex). 0 or -1.
int RCPartitionLineParse(const char *szLine, long long *pllStart, long long *pllSectors, int *pId);

// The version rules without their file output: 0, or -1 with *pErr (10, 13, 20). For 20, *pszMessage
// (when given) receives the sentence that tells the user what to install first.
int UPDTVersionRuleCheck(const UPDT_SYS_INFO *pSysInfo, const UPDT_PATCH_INFO *pPatchInfo, int blInstaller,
                         int blCheckOnly, int *pErr, const char **pszMessage);

// The update-log line of a passed version check, into szBuf.
void UPDTUpgradeLineFormat(const UPDT_SYS_INFO *pSysInfo, const UPDT_PATCH_INFO *pPatchInfo, char *szBuf,
                           int cbBuf);

// The package space rule over the read-write "/volume..." mount points: 0 when an internal volume has
// more than llNeedKB available or there is no internal volume at all, -1 otherwise. Only "/volume" and
// its number is an internal volume; a mount point below one is left out and never asked. szCheck names
// the check in the log line that counts the volumes.
int UPDTPackageSpaceDecide(const char *const *rgszPath, int nPath, long long llNeedKB,
                           unsigned long long (*pfnAvailBytes)(const char *szPath),
                           const char *szCheck = "CheckPackageSize");

// The same rule over the mount points of this machine: 0, -1, or UPDT_SPACE_UNKNOWN when they cannot
// be listed (after its log line).
enum { UPDT_SPACE_UNKNOWN = -2 };
int UPDTPackageSpaceCheck(const char *szCheck, long long llNeedKB);

// An installed build up to this one is too old for a direct upgrade.
enum { UPDT_LAST_TOO_OLD_BUILD = 7320 };
// The version such a system must be upgraded to first: "2.1", "4.3", "5.0", "5.2-5565" or "6.0-7321".
const char *UPDTIntermediateVersion(int nVersion, int nBuildNumber);
