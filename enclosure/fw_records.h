// enclosure/fw_records.h — which enclosures need an expander firmware update, which failed one, and how
// often each was tried. One node type, ENC_FW_UPDATE_INFO, carries an enclosure through all three; the
// files are ini-style, one section per enclosure named by its unique id in "%llx" form:
//   /run/orbasas/encFWNeedUpdateList  the enclosures that need an update, for other programs
//   /var/encFWUpdateFailList          the enclosures whose update failed, kept across runs
//   /usr/orba/etc/encFWUpdateRecord   the attempts per enclosure, never pruned
//
// The files sit under fixed names in folders that are root's alone: each counts when root's own
// regular file stands there, whatever its mode and link count (a link, a FIFO, a folder or another
// user's file reads as no file at all; root's file that cannot be read whole is an error, never an
// empty list), and each is replaced whole and durably, never written in place, so a killed run
// leaves the old file or the new one.
// The read-modify-write of the fail list and the record is serialized by a lock of their own.
#pragma once

#include <cstddef>

#include "core/hash.h"
#include "enclosure/enclosure.h"

#define ORBA_ENC_FW_NEED_UPDATE_LIST "/run/orbasas/encFWNeedUpdateList"
#define ORBA_ENC_FW_UPDATE_FAIL_LIST "/var/encFWUpdateFailList"
#define ORBA_ENC_FW_UPDATE_RECORD "/usr/orba/etc/encFWUpdateRecord"
#define ORBA_ENC_FW_RECORDS_LOCK "/run/orbasas/.encFWRecords.lock"

typedef struct _ENC_FW_UPDATE_INFO {
    int encID;                            // position in the ordered walk, the head counting 0
    char modelName[64];                   // szEnclosureName without the maker prefix
    ENCLOSURE_UNIQUE_ID enclosureUnique;
    unsigned long long fwTarVer;          // sum of the targets of the enclosure's expanders
    int recordState;                      // -1 new, 0 no attempt toward fwTarVer, 1 attempts toward it, 2 failed
    struct _ENC_FW_UPDATE_INFO *pNext;
} ENC_FW_UPDATE_INFO;

static_assert(sizeof(ENC_FW_UPDATE_INFO) == 104);

enum { ORBA_ENC_FW_RECORD_FAILED = 2 };

typedef struct {
    int update_times;                        // attempts toward update_target_version
    int update_times_total;                  // attempts ever
    unsigned long long update_target_version;
} ENC_FW_UPDATE_RECORD;

// List of nodes: a pointer to the first node, NULL when empty.
ENC_FW_UPDATE_INFO *ORBAEncFwInfoAlloc();
int ORBAEncFwInfoListAdd(ENC_FW_UPDATE_INFO **ppList, ENC_FW_UPDATE_INFO *pNode);
// 0 also when the node is not in the list; -1 for a NULL list pointer, an empty list or a NULL node.
int ORBAEncFwInfoListRemove(ENC_FW_UPDATE_INFO **ppList, ENC_FW_UPDATE_INFO *pNode);
int ORBAEncFwInfoListReverse(ENC_FW_UPDATE_INFO **ppList);
void ORBAEncFwInfoListFree(ENC_FW_UPDATE_INFO *pList);
// The four keys encID, modelName, fwTarVer, recordState; the caller frees the hash.
POLIBSZHASH ORBAEncFwInfoToHash(const ENC_FW_UPDATE_INFO *pNode);
ENC_FW_UPDATE_INFO *ORBAEncFwInfoGetFromSection(const char *szSection, const char *szPath);
// 0 with a node per section in file order (NULL for a missing file); a section that does not make a
// node is left out. -1 when the file cannot be read.
int ORBAEncFwInfoListGetFromFile(ENC_FW_UPDATE_INFO **ppOut, const char *szPath);
// The same on a list file's text already read.
int ORBAEncFwInfoListParse(const char *pText, size_t cbText, ENC_FW_UPDATE_INFO **ppOut);

// The attached enclosures whose firmware is not up to date, walked from the head: 0 with the list.
int ORBAEnclosureFirmwareNeedUpdateListGet(ENC_FW_UPDATE_INFO **ppOut);
int ORBAEnclosureFirmwareNeedUpdateListCacheUpdate();
int ORBAEnclosureFirmwareNeedUpdateListCacheGet(ENC_FW_UPDATE_INFO **ppOut);
// The temporary name of the need-update file for a process: "%s.%4d".
void ORBAEnclosureFirmwareNeedUpdateListTempName(char *szBuf, size_t cbBuf, int pid);

int ORBAEnclosureFirmwareFailListGet(ENC_FW_UPDATE_INFO **ppOut);
// Only the entries whose recordState is 2.
int ORBAEnclosureFirmwareUpdateFailedListGet(ENC_FW_UPDATE_INFO **ppOut);
int ORBAEnclosureFirmwareFailListExist();
// The node's section added to the fail list, or its body replaced when the section is there: 0, or
// -1 (logged; the caller adds its own line naming the enclosure).
int ORBAEnclosureFirmwareFailListSet(const ENC_FW_UPDATE_INFO *pNode);

// 1 when the section was read; 0 otherwise (no file or no section: *pRecord zeroed; a broken value
// or an error: *pRecord left alone).
int ORBAEnclosureFirmwareUpdateRecordGet(const char *szSection, ENC_FW_UPDATE_RECORD *pRecord);
// The same on a record file's text already read.
int ORBAEnclosureFirmwareUpdateRecordParse(const char *pText, size_t cbText, const char *szSection,
                                           ENC_FW_UPDATE_RECORD *pRecord);
int ORBAEnclosureFirmwareUpdateRecordCheck(ENC_FW_UPDATE_INFO *pNode);
// Counts one attempt for the node's enclosure toward its fwTarVer: 0, or -1.
int ORBAEnclosureFirmwareUpdateRecordSet(const ENC_FW_UPDATE_INFO *pNode);
