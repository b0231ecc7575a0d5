// hardware/disk/disk_identity.h — who made a disk and what it is: its model and vendor (a fixed table
// turns ATA model prefixes into maker names), whether the maker's own brand is on it, whether it is
// an SSD, whether its serial number is to be masked, whether it is being secure-erased and which SATA
// host driver serves it. The attribute cache answers first where it holds the value.
#pragma once

#include <cstddef>

#define ORBA_DISK_ERASING_PID_FILE "/tmp/diskerasingpid"
#define ORBA_STORAGE_TOOL "/usr/orba/sbin/orbastorage"

// One row of the vendor table; the table ends with a row of NULLs.
typedef struct {
    const char *szPattern;
    const char *szVendor;
} ORBA_DISK_VENDOR_ROW;
const ORBA_DISK_VENDOR_ROW *ORBADiskVendorTableGet();

// The model: NVMe disks from their identify data (from the cache while they are being erased), others
// from sysfs, first line, trimmed. 0, or -1.
int ORBADiskLnxDiskGetModel(const char *path, char *buf, int len);
// The vendor from sysfs ("ATA" turned into a maker by the table; "Unknown" for an NVMe disk whose
// vendor cannot be read): 0, or -1 (0x0700 without a vendor attribute).
int ORBADiskLnxDiskGetVendorFromSysfs(const char *path, char *buf, int len);
// The cached "vendor" entry when there is one (as it stands, newline included), else sysfs: 0, or -1.
int ORBADiskLnxDiskGetVendor(const char *path, char *buf, int len);

// 1 when the pattern, compiled with cflags, matches the text with eflags (with blWhole the match
// must cover the whole text); 0 otherwise, also for a pattern that does not compile.
int ORBADiskRegexMatch(const char *szText, const char *szPattern, int cflags, int eflags, int blWhole);
// 1 when the disk's vendor matches the extended expression (an empty pattern matches every disk).
int ORBADiskVendorMatch(const char *path, const char *szPattern);

int ORBADiskIsOrbalith(const char *path);
// 1 for a non-rotational disk (an empty rotational attribute counts as one), 0, -1.
int ORBADiskIsSSD(const char *path);
int ORBADiskIsMaskSerial(const char *path);
int ORBADiskIsSecureErasing(const char *path);
int ORBADiskIsMvSocDriver(const char *path);
int ORBADiskIsMv1475Driver(const char *path);

// The disk's temperature in degrees Celsius: a debug override, else its SCT reading, else by its
// protocol the SAS temperature log page, the NVMe health log or SMART attribute 194 (else 190). -1
// for a disk that is not running, is being erased or gives no reading; a reading of 201 or more is 0.
int ORBADiskTemperatureGet(const char *path);
