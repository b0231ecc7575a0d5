// updater/flash_partition.h — the flash-device partition path: for machines whose firmware lives in raw
// flash partitions (/dev/mtd<N>) with a RedBoot partition directory, or on a flash with one MSys
// partition table, these operations find which partitions need a new image, back the partitions up to
// the volume, write the images with dd, verify copies, resize the layout and roll back from the
// backup. No run of the program calls them yet; a flash-partition variant of the flash step is built
// from them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dev/mtd_dev.h"

#define UPDT_MTD_PARTITION_LIST "/proc/mtd"
#define UPDT_MTD_IMAGE_BUFFER "/tmp/imgbuff.tmp"
#define UPDT_MTD_BACKUP_DIR "b@ckup"
#define UPDT_MTD_MSYS_DEVICE "/dev/mtd0"
#define UPDT_MTD_FIS_DIRECTORY "FIS directory"
#define UPDT_MTD_MSYS_IMAGE "RedBoot.msys"
#define UPDT_MTD_DD_BLOCK "bs=16384"

enum {
    UPDT_MTD_NAME_MAX = 15,   // rows of the name table
    UPDT_MTD_PART_MAX = 15,   // rows of the work table
    UPDT_MTD_NAME_LEN = 64,
    UPDT_MTD_DEVICE_LEN = 32,
};

// One row of the name table: a partition name of the flash's partition list and its device.
struct UPDT_MTD_NAME {
    char szName[UPDT_MTD_NAME_LEN];
    char szDevice[UPDT_MTD_DEVICE_LEN];
};

// One row of the work table. Sizes and starts are bytes on the flash; blocks and balance count erase
// blocks: blocks the image needs, and balance the spare blocks of the partition (the partition's
// blocks minus the image's, negative when the image does not fit).
struct UPDT_MTD_PART {
    char szName[UPDT_MTD_NAME_LEN];     // the partition's name
    char szFile[256];                   // the image in the patch, relative to the patch directory
    char szDevice[UPDT_MTD_DEVICE_LEN]; // filled by the planning
    uint32_t uStart;
    uint32_t uSize;
    uint32_t uImageLen;
    int nBlocks;
    int nBalance;
    int blNeedUpdate;
    int nIndex;  // N of /dev/mtd<N>
};

// The name table and the work table of the run, and the flash's geometry read by the planning.
extern UPDT_MTD_NAME grgUpdtMtdName[UPDT_MTD_NAME_MAX];
extern int gcUpdtMtdName;
extern UPDT_MTD_PART grgUpdtMtdPart[UPDT_MTD_PART_MAX];
extern int gcUpdtMtdPart;
extern uint32_t guUpdtEraseBlock;
extern uint32_t guUpdtFlashSize;
// Progress of the copies and verifications: bytes done and bytes in total (0: no progress line).
extern uint64_t gullUpdtBytesDone;
extern uint64_t gullUpdtBytesTotal;
// Set when the planning or the balance adjustment changed the layout: the patch re-partitions first.
extern int gblUpdtMtdRepartition;
// The MSys layout found by the planning, which the rollback puts back.
extern ORBA_MSYS_LAYOUT gUpdtMSysLayoutOld;

// Fills the name table from a partition list in the form of /proc/mtd
// ('mtd0: 00040000 00020000 "RedBoot"'): the number of rows, at most UPDT_MTD_NAME_MAX; lines that do
// not parse are skipped.
int UPDTMtdNameTableParse(const char *szText);
// The same from UPDT_MTD_PARTITION_LIST; -1 when it cannot be read.
int UPDTMtdNameTableLoad();

// The device of a partition name (case-insensitive), or NULL.
const char *SzUPDTGetDeviceByName(const char *szName);
// The index of szName among count names of 256 bytes each (case-insensitive), or -1.
int GetIdxByName(const char *szName, const char (*rgszNames)[256], int count);
// 1 for "vendor", "RedBoot Config" and "FIS directory" (any case), else 0.
int UPDTIsReservedMtdPartition(const char *szName);

// The two numbers of /usr/bin/cksum's line for szPath, as text: 0 or -1.
int UPDTFileCksum(const char *szPath, char *szCksum, size_t cbCksum, char *szSize, size_t cbSize);
// Copies szSource to szTarget in chunks of cbChunk; the copy fails unless exactly llExpected bytes
// came. Each chunk counts into the progress line P:(60 + done * 40 / total). 0 or -1.
int UPDTCopyFile(const char *szSource, const char *szTarget, int64_t llExpected, size_t cbChunk);
// Compares the first llExpected bytes of both files in chunks, with the copy's progress. 0 or -1.
int UPDTVerifyFile(const char *szFileA, const char *szFileB, int64_t llExpected, size_t cbChunk);

// Gives a partition with a negative balance blocks from its neighbours that are not reserved (the
// next one first, then the previous one), moving the border between them. 0, or -1 when a balance
// stays negative.
int ErrUPDTAdjustPartitionSize(UPDT_MTD_PART *pTable, int count);
// Plans a RedBoot flash: the geometry of the "FIS directory" device, each row's device, size and
// image, and which partitions already hold their image. 0 or -1.
int UPDTInitPatchInfo(UPDT_MTD_PART *pTable, int count);
// Saves every partition of the work table into <volume>/b@ckup/mtd_<name>. 0 or -1.
int UPDTBackupOldPartition();

// The same planning for a flash with one MSys partition table: row i is /dev/mtd<i + 1>.
int UPDTMSysInitPatchInfo(UPDT_MTD_PART *pTable, int count);
// Sets the table's layout on /dev/mtd0 and formats it. 0 or -1.
int UPDTMSysFormat(UPDT_MTD_PART *pTable, int count);
// Writes the partitions that need it, re-partitioning first when the layout changed. 0 or -1.
int UPDTMSysDoPatch();
// The layout in use on /dev/mtd0. 0 or -1.
int UPDTMSysGetPartitionInfo(ORBA_MSYS_LAYOUT *pLayout);
// Puts the layout found by the planning back, then every partition from its backup. 0 or -1.
int UPDTMSysRollBack();
