// updater/staging.h — staging the system archive and the package images on the volume, and the rules
// of it, which can be driven on plain numbers and on a folder of their own.
#pragma once

#include <cstdint>

#include "updater/updater_util.h"

// Stages hda1.tgz and the package images on the volume: 0, or -1 after undoing what it staged.
int UPDTMoveExtractPackages(UPDT_PATCH_INFO *pPatchInfo, int extract);

// Undoes this run's staging: the names it created go, the earlier copies it replaced come back.
void UPDTRemoveUpgradeFiles();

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

// The pause between two progress lines while xz decompresses: a second, cut short when the child
// whose pidfd is given ends, so the run goes on at once after xz. true when the child has ended (its
// pidfd is readable). Without a pidfd (-1: an older kernel, no descriptor left) the pause is the whole
// second (core/sleep.h), and false.
bool UPDTStageAwaitChild(int pidfd);

// What one run did to the names it stages on the volume, so that its rollback undoes that run and
// nothing more. A run may come after an earlier one that staged and was never booted: its boot files
// are in the boot partition, and its archive and images on the volume are what that boot partition
// needs. So a name this run created goes on a rollback, and a name this run replaced gets the earlier
// run's file or folder back: until the staging has succeeded the earlier one is kept aside, renamed to
// ".<name>.previous" in the same folder, and only then removed. Names this run never touched stay.
class UpdtStageRecord {
public:
    // In the order a rollback handles them; List is the archive's checksum list.
    enum Name { Tar, Tgz, Packages, Indexdb, OrbahdpackImg, SasTool, List, kCount };

    static const char *StagedName(Name name);

    // Before this run writes the name on szVolume. A symbolic link there is removed (staging never
    // made one; a move or write through it would land elsewhere), an earlier file (a folder for
    // Packages and SasTool) is set aside. A copy a killed run set aside first goes back over what
    // that run left at the name.
    // false, logged, when the earlier one cannot be set aside or a thing of another kind is in the
    // way (a move onto a folder would land inside it); nothing is recorded then, and a rollback
    // leaves that thing alone.
    bool Claim(const char *szVolume, Name name);

    // The name could not be staged: it gets back what it held before this run's Claim.
    void Release(const char *szVolume, Name name);

    // The staging succeeded: the earlier copies set aside are removed, and the names count as created
    // by this run.
    void Commit(const char *szVolume);

    // The rollback: every name this run created is removed (the archive's checksum list stays, as it
    // always has), every name it replaced is given back, and so is a copy a killed run set aside. Afterwards nothing is recorded, so a second
    // call changes nothing.
    void Undo(const char *szVolume);

private:
    enum class State : uint8_t { Untouched, Created, Replaced };
    State rgState_[kCount] = {};
};

// The record of this run's staging, which UPDTRemoveUpgradeFiles undoes.
UpdtStageRecord &UPDTStageRecord();
