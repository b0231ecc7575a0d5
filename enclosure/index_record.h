// enclosure/index_record.h — the numbers expansion enclosures keep across runs and re-cabling: one
// section per enclosure (its unique id, "%llx") with its number, and a faulty map telling for every
// number whether it is free (0), a hole left by a removed enclosure (1) or in use (2). The record is
// kept twice, a run-time file that every read comes from and a coherent copy, and every access goes
// through one lock file shared by all processes of the system.
//
// Giving out a number is one exclusive hold of the lock over the validity check, the section and the
// digit, so two processes can never hand one number to two enclosures; a number that another
// enclosure's section holds is refused. The lock is not reentrant (flock conflicts between two
// descriptors of one process): the NoLock functions expect the caller to hold it.
#pragma once

#include "core/hash.h"
#include "core/list.h"
#include "enclosure/enclosure.h"

#define ORBA_ENC_INDEX_RECORD "/run/orbasas/Rowquill_cache"
#define ORBA_ENC_INDEX_RECORD_COPY "/var/lib/orbasas/Rowquill"
#define ORBA_ENC_INDEX_LOCK "/run/orbasas/mp_index_read_write_lock"

enum { ORBA_NR_ENCLOSURE_MAX = 256 };

int ORBAEnclosureReadLockGet(const char *szLockFile);
int ORBAEnclosureReadWriteLockGet(const char *szLockFile);
void ORBAEnclosureLockRelease(int *pFd);

int ORBAEnclosureFaultyMapSet(int encIdx, int value);
int ORBAEnclosureFaultyMapGet(char *pFaultyMap, int mapSize);
int ORBAEnclosureNextIndexValidationCheck(int nextExpectedEncIdx);
int ORBAEnclosureAddIndexToRecord(ENCLOSURE_INFO *pEncInfo, int encIdx);
int ORBAEnclosureIndexGetFromRecord(ENCLOSURE_INFO *pEncInfo, int *pEnclosureIndex);
int ORBAEnclosureGetIndexFromRecordByUnique(ENCLOSURE_UNIQUE_ID enclosureUnique, int *pEncIdx);
int ORBAEnclosureRemoveFromRecord(const char *szExpanderName);
// 1 when szFile is a regular file, 0 when it is not there (or is no file), -1 when it cannot be looked at.
int ORBAEnclosureRecordExist(const char *szFile);
int ORBAEnumSepcificSectionKeysNoLock(const char *szFile, const char *szSectionName, POLIBSZHASH *ppInfoHash,
                                      POLIBSZLIST *ppKeylist);
int ORBAEnclosureSectionCompareToRecordNoLock(const char *szFile, const char *szSectionName, POLIBSZHASH inpInfoHash);
int EncIndexFileAddSectionCoherentlyNoLock(const char *szSection, POLIBSZHASH pInfoHash);
int EncIndexFileSetSectionCoherentlyNoLock(const char *szSection, POLIBSZHASH pInfoHash);

// Under one exclusive hold: checks that encIdx may be given next and that no other enclosure's
// section holds it, then records it for the enclosure (section and digit). 1 recorded (or already
// recorded), 2 refused, -1 on error.
int ORBAEnclosureIndexCheckAndAdd(ENCLOSURE_INFO *pEncInfo, int encIdx);
