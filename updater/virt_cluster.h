// updater/virt_cluster.h — whether the patch's version can join the running virtualization cluster, the
// checks before an upgrade, the cluster's upgrade preparation and its rollback. The virtualization
// package's tools do the work; this unit runs them and reads their exit statuses.
#pragma once

// 1 when the cluster runs ("runvkq" is "yes"), 0 when not, -1 when its file could not be read (logged):
// nobody knows.
int VirtClusterIsRunning();
// 1 when the cluster is already in an incompatible upgrade, 0 when not, -1 when its marker could not be
// looked at (logged).
int VirtClusterIsIncompatUpgrading();
// The installed build and small-fix number (0 for absent keys). 0, or -1.
int VirtClusterGetBuildNumber(int *pBuild, int *pSmallFix);
// The oldest build and critical number the cluster works with. 0, or -1.
int VirtClusterGetCompatThreshold(int *pBuild, int *pCrit);
// 0 compatible, 2 incompatible, 1 error.
int VirtClusterCheckCompat();
// The hard check's answer when the cluster tool gave none (it could not be run, or it was killed):
// nobody knows whether the cluster may take the upgrade.
constexpr int VIRT_CLUSTER_NO_ANSWER = 3;
// 0 pass, 1 cluster not healthy, 2 VMs still running, VIRT_CLUSTER_NO_ANSWER (also when the cluster's
// state or tool could not be looked at), -1 error.
int VirtClusterPreHardCheck();
// 0 nothing to report, 1 notice (also when the cluster tool gave no answer, or its state or tool could
// not be looked at), -1 error.
int VirtClusterPreSoftCheck();
// 0 done or nothing needed, 1 already in an incompatible upgrade, 4 prepare failed, -1 error, else the
// prepare program's exit status.
int VirtClusterUpgradePrepare();
// 0, or -1 when the cluster tool is missing or gave no answer (could not be run, or was killed).
int VirtClusterUpgradePrepareRollback();
void VirtClusterShutdownGuests();

// The exit code of a cluster preparation's result: 0 and 1 give 0, 2 gives 56, 3 gives 58, any other
// value (negative ones too) 57.
int UPDTClusterResultToCode(int nResult);
// Runs the cluster's upgrade preparation and gives the exit code of its result.
int UPDTMapClusterResult();

// Pre-upgrade hook: 0, 56, 57 or 58 (57 also when nobody knows whether the cluster runs).
int UPDTHookVirtClusterCheck();
// Post-upgrade hook: 0 or -1 (also when nobody knows whether the cluster runs).
int UPDTHookVirtClusterRollback();
