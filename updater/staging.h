// updater/staging.h — the rules of staging the system archive on the volume, apart from the step itself
// (UPDTMoveExtractPackages and UPDTRemoveUpgradeFiles in updater/updater_steps.h), so that they can be
// driven on plain numbers.
#pragma once

#include <cstdint>

// Room kept free on the volume beside the unpacked system archive and package images, in KB.
constexpr int64_t kUpdtStageReserveKB = 10240;

// 1 when the unpacked sizes (llTotalKB, the sum of the four sizes of the patch) plus the reserve fit in
// ullFreeKB, else 0. A total of 0 or less never fits: the sizes are not known.
int UPDTStageHasRoom(int64_t llTotalKB, uint64_t ullFreeKB);

// The C: value shown while hda1.tgz is decompressed: the share of llExtractKB already written, scaled
// to the 70 points the decompression owns. 0 when the stated size is not positive.
int UPDTStageProgress(int64_t llWrittenBytes, int64_t llExtractKB);

// /bin/rm -rf szPath. The child runs from "/", so a relative name (a volume given as "-r volume1") is
// made absolute against the current directory first: it must not reach a tree of the same name under "/".
// 0, or the failed run's result (-1 when the current directory cannot be had).
int UPDTRemoveTree(const char *szPath);
