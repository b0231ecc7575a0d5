// updater/updater_steps.h — the steps of the upgrade flow and of the single-task runs that other units
// of the driver provide: factory partition and BIOS, staging of the system archive, migration copy,
// PostgreSQL dump and reason reset, the virtualization-cluster preparation, the precheck, the hook
// runner and the expansion-enclosure firmware step. The flow calls them only through these names.
// Where a unit is not part of this build yet, updater_steps_pending.cpp stands in for it: it fails
// loudly, or does exactly the no-op the step is defined to do for the input it was given.
#pragma once

#include "updater/updater_util.h"

// Factory partition (boot loader) update with its five tries; 0, or the last failure. *pStopFlag is
// set when the flow must end at once with the result.
int UPDTUpdateFactoryPartition(int *pStopFlag);

// BIOS update from the patch's image: 0 (written, or no image), -1 on failure.
int UPDTUpdateBios();

// Stages hda1.tgz and the package images on the volume: 0, or -1 after undoing what it staged.
int UPDTMoveExtractPackages(UPDT_PATCH_INFO *pPatchInfo, int extract);

// Undoes this run's staging: the names it created go, the earlier copies it replaced come back.
void UPDTRemoveUpgradeFiles();

// Copies the patch's boot files to the system partition for a later system migration: 0 or -1.
int UPDTSysMigrationBackup();

// Dumps the PostgreSQL data of old installed builds; never fails the run.
void UPDTDumpPgsql();

// Removes the "jxm-upgrade" reason of the package services (installed build 7135 only).
void UPDTResetUpgradeReason(const char *szBuild);

// Virtualization cluster: whether it runs, and its upgrade preparation (0 or 1 go on, 2, 3 and
// anything else refuse; see UPDTClusterResultToCode).
int VirtClusterIsRunning();
int VirtClusterUpgradePrepare();

// The -p run: 0, or 62.
int UPDTPrecheck();

// The -k runs: isPre 1 runs the pre-upgrade table, any other value the post-upgrade table.
int UPDTHookRun(int isPre);

// Expansion-enclosure firmware of every attached SAS enclosure: 0, or 66.
int UPDTExpansionFwUpdate();
