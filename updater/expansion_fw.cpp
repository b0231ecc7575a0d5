#include "updater/expansion_fw.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

#include "core/all_io.h"
#include "core/atomic_file.h"
#include "core/device_read.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/fixed_name.h"
#include "core/marker.h"
#include "core/path.h"
#include "core/proc.h"
#include "core/regular_file.h"
#include "enclosure/fw_autoupdate.h"
#include "enclosure/fw_records.h"

static constexpr const char ORBA_UNIT[] = "updater";

namespace {

constexpr int kExpansionFailed = 66;
constexpr const char kSgVpdDir[] = "/usr/orba/sbin";
constexpr const char kSgVpdName[] = "sg_vpd";

// Whether the file at szInstalled (the name itself, not a link) is a copy of szSource cut short: shorter
// than it and byte for byte its start, an empty file included. A copy written straight at the name
// by an earlier run that the disk's end stopped looks so, and can never run; a system's own sg_vpd
// that is a different program never does, so it is never taken for one.
bool CutShortCopyOf(const char *szInstalled, const char *szSource)
{
    UniqueFd installed{open(szInstalled, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    UniqueFd source = OrbaRegularFileOpen(szSource);
    struct stat stInstalled;
    struct stat stSource;
    if (!installed || !source || 0 != fstat(installed.get(), &stInstalled) || 0 != fstat(source.get(), &stSource) ||
        !S_ISREG(stInstalled.st_mode) || stInstalled.st_size >= stSource.st_size) {
        return false;
    }
    char bufInstalled[4096];
    char bufSource[sizeof bufInstalled];
    for (off_t left = stInstalled.st_size; 0 < left;) {
        const size_t cb = std::min(static_cast<size_t>(left), sizeof bufInstalled);
        if (static_cast<ssize_t>(cb) != OrbaReadAll(installed.get(), bufInstalled, cb) ||
            static_cast<ssize_t>(cb) != OrbaReadAll(source.get(), bufSource, cb) ||
            0 != memcmp(bufInstalled, bufSource, cb)) {
            return false;
        }
        left -= static_cast<off_t>(cb);
    }
    return true;
}

// The patch's sg_vpd put at UPDT_SG_VPD whole or not at all: copied into a temporary beside it,
// synced, given the source's mode and renamed over the name. A copy that the disk's end or a kill
// cuts short never stands at the name, where it would be taken for the tool by every later run.
bool SgVpdInstall(const char *szSource)
{
    struct stat st;
    if (0 != stat(szSource, &st) || !S_ISREG(st.st_mode)) {
        return false;
    }
    // The temporaries of a run killed before its rename would keep their room on the system partition.
    OrbaTempFileLeftoversRemove(kSgVpdDir, kSgVpdName);
    OrbaAtomicFile file;
    if (!file.Open(UPDT_SG_VPD)) {
        return false;
    }
    if (0 != OLIBCExecl("/bin/cp", OLIBC_PROC_FLAGS_ISOLATED, "-f", "--", szSource, file.TempPath(), nullptr)) {
        return false;
    }
    // What cp wrote counts once the device holds it: a copy the device lost would read as no cut-short
    // copy of the patch's, and would never be replaced.
    if (0 != OrbaSameOnDevice(file.TempPath(), szSource)) {
        ORBA_LOG(LOG_ERR, "%s is not on the device as copied [%m]", file.TempPath());
        return false;
    }
    // After a failed folder sync the whole copy is in place; a power loss may at worst take the
    // name back, and the next run copies again.
    const OrbaCommit commit = file.Commit(st.st_mode & 0755);
    return OrbaCommit::Done == commit || OrbaCommit::DirSyncFailed == commit;
}

// The tag says by being there that the firmware is current. With -g the volume is /tmp, where any
// user may have put something at its name first: only root's own file counts as the tag. Root's new
// file takes the name in one step over anything else there (a file of theirs, a link, a FIFO, a
// folder, which goes aside), so nothing is written through and nothing there fails the run.
bool TagMake(const char *szTag)
{
    return OrbaMarkerIsTrusted(szTag) || 0 == OrbaFixedFileReplace(szTag, "", 0, 0644);
}

}  // namespace

int UPDTExpansionFwUpdate(const char *szPatchDir, const char *szVolume)
{
    if (nullptr == szPatchDir || nullptr == szVolume) {
        return kExpansionFailed;
    }
    char szFwDir[4096];
    char szSgVpd[4096];
    char szTag[512];
    if (!OrbaPathJoin(szFwDir, szPatchDir, UPDT_EXP_FW_DIR) || !OrbaPathJoin(szSgVpd, szFwDir, "sg_vpd") ||
        !OrbaPathJoin(szTag, szVolume, UPDT_EXP_FW_UPDATED_TAG)) {
        ORBA_LOG(LOG_ERR, "Internal function error when updating enclosure's firmware");
        return kExpansionFailed;
    }
    // The module serials are read with sg_vpd: a system without one takes the patch's. A system's
    // own is never replaced; only what an earlier run left cut short of the patch's copy is. One that
    // cannot be looked at may be the system's own, which a copy would replace, and could not be run
    // either: the step fails as a copy that could not be made.
    const OrbaLook sgVpd = OrbaFileLook(UPDT_SG_VPD);
    if (OrbaLook::Failed == sgVpd) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to look at %s, err=%m", UPDT_SG_VPD);
        ORBA_LOG(LOG_ERR, "Failed to copy %s to %s", szSgVpd, UPDT_SG_VPD);
        return kExpansionFailed;
    }
    bool blPresent = OrbaLook::Present == sgVpd;
    if (blPresent && CutShortCopyOf(UPDT_SG_VPD, szSgVpd)) {
        ORBA_LOG(LOG_ERR, "%s is a cut-short copy of %s, replacing it", UPDT_SG_VPD, szSgVpd);
        blPresent = false;
    }
    if (!blPresent && !SgVpdInstall(szSgVpd)) {
        ORBA_LOG(LOG_ERR, "Failed to copy %s to %s", szSgVpd, UPDT_SG_VPD);
        return kExpansionFailed;
    }
    if (0 != ORBAEnclosureFirmwareAutoUpdateAll(szFwDir)) {
        ORBA_LOG(LOG_ERR, "Internal function error when updating enclosure's firmware");
        return kExpansionFailed;
    }
    ENC_FW_UPDATE_INFO *pFailed = nullptr;
    if (0 != ORBAEnclosureFirmwareFailListGet(&pFailed)) {
        ORBA_LOG(LOG_ERR, "Failed to get list of update failed expansions");
        return kExpansionFailed;
    }
    std::unique_ptr<ENC_FW_UPDATE_INFO, decltype(&ORBAEncFwInfoListFree)> failed{pFailed, ORBAEncFwInfoListFree};
    // Sections of earlier runs count too: this program never clears the list.
    if (nullptr != pFailed) {
        ORBA_LOG(LOG_ERR, "List of update failed expansions is found");
        return kExpansionFailed;
    }
    ORBA_LOG(LOG_ERR, "Create a file tag: %s", szTag);
    if (!TagMake(szTag)) {
        ORBA_LOG(LOG_ERR, "Fail to touch file for indicating firmware has been updated");
        return kExpansionFailed;
    }
    return 0;
}
