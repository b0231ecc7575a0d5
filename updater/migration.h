// updater/migration.h — the migration copy of the patch's boot files, the PostgreSQL dump of old
// installed builds and the reset of the "jxm-upgrade" reason; the parts that work on paths given to
// them are declared beside the steps that run them on the system's own places.
#pragma once

#include "updater/updater_util.h"

// Copies the patch's boot files to the system partition for a later system migration: 0 or -1.
int UPDTSysMigrationBackup();

// Dumps the PostgreSQL data of old installed builds; never fails the run.
void UPDTDumpPgsql();

// Removes the "jxm-upgrade" reason of the package services (installed build 7135 only).
void UPDTResetUpgradeReason(const char *szBuild);

// Copies the listed entries of the current directory (the patch) into szTarget together with a
// "checksum.orba" made of their lines of szPatchList, collected in szCollected first. The copy is built
// in the sibling folder szTarget ".new" and renamed into place only when it is whole, so that a failed
// copy leaves the previous szTarget as it was. 0, or -1 (no entries, a failed copy, an entry without a
// line in szPatchList, the collected file already present after its removal).
int UPDTMigrationCopy(const char *szTarget, const char (*rgszNames)[UPDT_PATCH_FILE_ROW], int count,
                      const char *szPatchList, const char *szCollected);

// The text of the PostgreSQL dump script run for installed builds up to 5873.
extern const char gszUpdtPgDumpScript[];

// Creates szPath anew (never through a link or over an existing file) with the dump script, mode 0700.
// 0, or -1 with errno set.
int UPDTPgDumpScriptWrite(const char *szPath);
