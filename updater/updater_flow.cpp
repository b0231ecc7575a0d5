// The ordinary upgrade run: analysis, flash step with backup, verification and rollback, expansion
// enclosures, post-actions, and the end that every run of the flow goes through. Run walks one table
// of steps; a step either goes on or fails, and its row says where a failure continues (end, end
// keeping the backup, rollback, tail). The few failures that continue elsewhere name it themselves.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/capability.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/fixed_name.h"
#include "core/mount_point.h"
#include "core/kv_read.h"
#include "core/path.h"
#include "core/proc.h"
#include "core/proc_children.h"
#include "core/sleep.h"
#include "core/written_out.h"
#include "ha/ha.h"
#include "hardware/boot/boot_lock.h"
#include "updater/boot1_copy.h"
#include "updater/boot_checksum.h"
#include "updater/boot_image.h"
#include "updater/output.h"
#include "updater/pki_vault.h"
#include "updater/staging.h"
#include "updater/updater.h"
#include "updater/updater_analyze.h"
#include "updater/updater_steps.h"
#include "updater/updater_util.h"

static constexpr const char ORBA_UNIT[] = "updater";

namespace {

// The child keeps the current directory, so the patch's plain file names work.
constexpr int kFlagsKeepDir = OLIBC_PROC_FLAGS_KEEP_DIR;

constexpr const char kBackupDir[] = UPDT_BOOT_BACKUP_DIR;
constexpr const char kBootMount[] = UPDT_BOOT_MOUNT_POINT;
constexpr const char kBootLoaderScript[] = "uboot_do_upd.sh";
constexpr int kBootFileCount = UPDT_BOOT_FILE_COUNT;
constexpr int kInstallPasses = 5;
constexpr int kBootPartition1Tries = 5;

// The boot partition's root, opened before the install writes to it: a failed write is heard through
// it even when a user who opened a file on the mounted partition took the error with a syncfs of their
// own (core/written_out.h). Unreported, the failure would pass the verification wherever the page
// cache still holds what was written (the pages another process keeps mapped are never dropped), and
// a small update, which verifies nothing, would count it installed.
void BootRootOpened(OrbaWriteCheck &root)
{
    if (!root.Open(kBootMount)) {
        ORBA_LOG(LOG_ERR, "failed to open %s [%m]", kBootMount);
    }
}

// Whether everything written to the partition since root was opened reached the device (not known
// without root); root is closed, as it would keep the unmount busy.
bool BootWrittenOut(OrbaWriteCheck &root)
{
    if (!root.IsOpen()) {
        return false;
    }
    bool blWritten = 0 == root.WrittenOut();
    if (!blWritten) {
        ORBA_LOG(LOG_ERR, "failed to write out %s [%m]", kBootMount);
    }
    root.Close();
    return blWritten;
}

enum class Next {
    GoOn,      // the next step
    Failed,    // where the failed step's row says
    End,       // the end of the flow, removing the backup folder
    EndKeep,   // the end of the flow, keeping the backup folder (nothing was installed, or the
               // rollback could not put the saved files back)
    Rollback,  // restore the boot partition and remove the staged files, then the end
    Tail,      // the failure tail
};

// "<dir>/<name>" or, should it not fit, an empty path, which names nothing that exists.
struct JoinedPath {
    char sz[512];
    JoinedPath(const char *szDir, const char *szName)
    {
        if (!OrbaPathJoin(sz, szDir, szName)) {
            sz[0] = '\0';
        }
    }
};

class UpgradeFlow {
public:
    UpgradeFlow(const char *szArgv0, UPDT_RUN_CONTEXT &ctx)
        : m_szArgv0(szArgv0), m_ctx(ctx), m_flags(ctx.flags), m_blNotSmall(!ctx.flags.blSmallUpdate)
    {
    }

    int Run();

private:
    struct Step {
        const char *szName;
        Next (UpgradeFlow::*pfnRun)();
        Next onFailure;
        bool blFlash;  // part of the flash step: skipped when the patch holds noflashupdate
    };
    static const Step kSteps[];

    Next Fail(int code, char letter)
    {
        m_code = code;
        m_letter = letter;
        return Next::Failed;
    }
    Next Fail(int code)
    {
        m_code = code;
        return Next::Failed;
    }
    Next Fail(int code, Next next)
    {
        m_code = code;
        return next;
    }

    Next OpenWorkDir();
    Next EnterPatchDir();
    Next EnterPatchDirAgain();
    Next AnalyzeStep();
    Next ClusterStep();
    Next PatchToolStep();
    Next FlashDecision();
    Next BootPartitionStep();
    Next InstallAndVerify(std::optional<BootMount> &mount);
    Next FactoryPartitionStep();
    Next BootPartition1Copy();
    Next BiosStep();
    Next ExpansionStep();
    Next PostAction();
    void ServiceToolCopy();
    Next Finish();
    Next RollbackFlash();
    void End(bool blRemoveBackup);
    void Tail();

    const char *m_szArgv0;
    UPDT_RUN_CONTEXT &m_ctx;
    const UPDT_RUN_FLAGS &m_flags;
    bool m_blNotSmall;
    int m_code = 0;
    char m_letter = 'A';
    bool m_blFlashSkipped = false;
    bool m_blNewBootFiles = false;  // the boot partition may hold files of the new system
    UniqueFd m_workDir;
    UPDT_BOOT_FILE m_rgBootFiles[kBootFileCount]{};
    int m_nBootFiles = 0;
};

// The flow in order. The flash rows up to the installation end the run keeping the backup folder
// (nothing was installed yet, or the installation put the old files back itself); from the
// factory partition on, the boot partition holds verified new files and a failure rolls them back.
const UpgradeFlow::Step UpgradeFlow::kSteps[] = {
    {"working directory", &UpgradeFlow::OpenWorkDir, Next::Tail, false},
    {"patch directory", &UpgradeFlow::EnterPatchDir, Next::EndKeep, false},
    {"analysis", &UpgradeFlow::AnalyzeStep, Next::EndKeep, false},
    {"virtualization cluster", &UpgradeFlow::ClusterStep, Next::EndKeep, false},
    {"patch tool", &UpgradeFlow::PatchToolStep, Next::EndKeep, false},
    {"flash decision", &UpgradeFlow::FlashDecision, Next::EndKeep, false},
    {"boot partition", &UpgradeFlow::BootPartitionStep, Next::EndKeep, true},
    {"factory partition", &UpgradeFlow::FactoryPartitionStep, Next::Rollback, true},
    {"boot partition 1 copy", &UpgradeFlow::BootPartition1Copy, Next::Rollback, true},
    {"BIOS", &UpgradeFlow::BiosStep, Next::Rollback, true},
    {"expansion enclosures", &UpgradeFlow::ExpansionStep, Next::Rollback, false},
    {"post-actions", &UpgradeFlow::PostAction, Next::Rollback, false},
    {"success", &UpgradeFlow::Finish, Next::Tail, false},
};

Next UpgradeFlow::OpenWorkDir()
{
    m_workDir.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_workDir) {
        int err = errno;
        ORBA_LOG(LOG_ERR, "fail to open current directory. errno=%d, %s", err, strerror(err));
        return Fail(1, 'A');
    }
    return Next::GoOn;
}

// The patch folder from the program's own path: its directory, or upd@te on the volume when the path
// has no directory part; then into it, and the absolute form back into the context.
Next UpgradeFlow::EnterPatchDir()
{
    memset(m_ctx.szPatchDir, 0, sizeof m_ctx.szPatchDir);
    UniqueFd dir;
    const char *szSlash = strrchr(m_szArgv0, '/');
    if (nullptr != szSlash) {
        const size_t len = static_cast<size_t>(szSlash - m_szArgv0);
        // Cutting the program path to fit would name another directory, and the flash would run from it.
        if (len >= sizeof m_ctx.szPatchDir) {
            ORBA_LOG(LOG_ERR, "fail to chdir, the directory of %s is longer than %zu characters", m_szArgv0,
                     sizeof m_ctx.szPatchDir - 1);
            return Fail(3, 'A');
        }
        memcpy(m_ctx.szPatchDir, m_szArgv0, len);
    } else {
        OrbaPathJoin(m_ctx.szPatchDir, m_ctx.szUpdVolume, "upd@te");  // at most 31 + 7 characters: it fits
    }
    // The run installs the boot files and starts the scripts of this folder as root. With -g the
    // volume is /tmp, where any user may have put a folder or a link at the name: on a volume where
    // others may make names, only root's own folder that no other user can change is taken as the patch.
    // A filesystem another user mounted there is detached first and never asked (core/mount_point.h):
    // its daemon could claim any owner and mode.
    // A volume that cannot be looked at may well be one others may write: no folder on it is taken.
    // One that is not there holds no folder, and the chdir below says so.
    struct stat volume {};
    if (nullptr == szSlash && 0 != stat(m_ctx.szUpdVolume, &volume) && !OrbaLookAbsent(errno)) {
        const int err = errno;
        OLIBC_ERR_SET(OLIBC_ERR_STAT);
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to look at %s, err=%m", m_ctx.szUpdVolume);
        ORBA_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", err, strerror(err));
        return Fail(3, 'A');
    }
    if (nullptr == szSlash && 0 != (volume.st_mode & (S_IWGRP | S_IWOTH))) {
        OrbaForeignMountsDetach(m_ctx.szPatchDir);
        dir.reset(OrbaNameOpen(m_ctx.szPatchDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st;
        if (!dir || 0 != fstat(dir.get(), &st)) {
            int err = errno;
            if (0 == OrbaNameLstat(m_ctx.szPatchDir, &st) && S_ISLNK(st.st_mode)) {
                ORBA_LOG(LOG_ERR, "%s is a link, not taken as the patch", m_ctx.szPatchDir);
            } else {
                ORBA_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", err, strerror(err));
            }
            return Fail(3, 'A');
        }
        if (geteuid() != st.st_uid || 0 != (st.st_mode & 022)) {
            ORBA_LOG(LOG_ERR, "%s is not root's own folder (mode 0%o, owner %u), not taken as the patch",
                     m_ctx.szPatchDir, static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid));
            return Fail(3, 'A');
        }
    }
    // The folder looked at above is the one entered.
    if (0 != (dir ? fchdir(dir.get()) : chdir(m_ctx.szPatchDir)) ||
        nullptr == getcwd(m_ctx.szPatchDir, sizeof m_ctx.szPatchDir)) {
        int err = errno;
        ORBA_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", err, strerror(err));
        return Fail(3, 'A');
    }
    return Next::GoOn;
}

// The flash step enters the patch directory again by its absolute form: a relative program path
// names the directory only from where the run began.
Next UpgradeFlow::EnterPatchDirAgain()
{
    if (0 != chdir(m_ctx.szPatchDir)) {
        int err = errno;
        ORBA_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", err, strerror(err));
        return Fail(3, 'A');
    }
    return Next::GoOn;
}

Next UpgradeFlow::AnalyzeStep()
{
    if (m_blNotSmall && !m_ctx.blGroupUpdate) {
        int r = UPDTAnalyze(m_ctx.blNetworkInstall, &m_ctx.patchInfo);
        m_ctx.blPatchInfo = 0 == r;
        if (0 != r) {
            ORBA_LOG(LOG_ERR, "fail to analyze, error = %d, %s", r, strerror(errno));
            return Fail(r, 'A');
        }
        return Next::GoOn;
    }
    if (!m_blNotSmall) {
        bool blSame = false;
        UPDT_SYS_INFO &sysInfo = m_ctx.sysInfo;
        int err = 0;
        m_ctx.blSysInfo = 0 == UPDTGetSystemInfo("/", &sysInfo, &err);
        if (m_ctx.blSysInfo) {
            JoinedPath version(m_ctx.szPatchDir, "VERSION");
            struct stat st;
            char szUnique[129] = "";
            if (0 != stat(version.sz, &st) || 0x8100 != (st.st_mode & 0xF100) || 0 >= st.st_size) {
                ORBA_LOG(LOG_ERR, "the file [%s] is not exist", version.sz);
            } else if (0 >= OLIBCFileGetKeyValue(version.sz, "unique", szUnique, sizeof szUnique, 0)) {
                ORBA_LOG(LOG_ERR, "Fail to Read Patch Unique");
            } else if (0 != strncasecmp(sysInfo.szUnique, szUnique, 128)) {
                ORBA_LOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", sysInfo.szUnique, szUnique);
            } else {
                blSame = true;
            }
        }
        if (!blSame) {
            ORBA_LOG(LOG_ERR, "fail to analyze smallupdate Unique");
            return Fail(12, 'A');
        }
    }
    return Next::GoOn;
}

Next UpgradeFlow::ClusterStep()
{
    const int running = VirtClusterIsRunning();
    if (0 == running) {
        return Next::GoOn;
    }
    // Under HA the pre-upgrade hooks prepare the cluster. An HA state that cannot be read leaves the
    // preparation to no one: the cluster is not upgraded unprepared.
    const int ha = HARunningAnswer();
    if (1 == ha) {
        return Next::GoOn;
    }
    // Not known to run or not: a cluster that may run is not upgraded unprepared.
    const int code = 0 > running || 0 > ha ? UPDTClusterResultToCode(-1) : UPDTMapClusterResult();
    if (0 != code) {
        ORBA_LOG(LOG_ERR, "fail to analyze vkq, error = %d", code);
        return Fail(code, 'A');
    }
    return Next::GoOn;
}

// Never fails the run: what the patch's own tool does is its own business.
Next UpgradeFlow::PatchToolStep()
{
    static constexpr const char kTool[] = "updater_manutil";
    JoinedPath tool(m_ctx.szPatchDir, kTool);
    if (!OrbaPathExists(tool.sz)) {
        return Next::GoOn;
    }
    ORBA_LOG(LOG_ERR, "%s exist, execute %s", kTool, kTool);
    if (0 != OLIBCExeclIsolated(tool.sz, m_ctx.szPatchDir, m_ctx.szUpdVolume, nullptr)) {
        ORBA_LOG(LOG_ERR, "Fail to execute %s", tool.sz);
    }
    return Next::GoOn;
}

// A marker that cannot be looked at may well be there: flashing would rewrite a boot partition the
// patch asked to leave alone, and skipping would stage a system over boot files left old. The patch
// folder it lives in fails to be read, so the run ends as one whose patch folder cannot be entered.
Next UpgradeFlow::FlashDecision()
{
    const JoinedPath marker(m_ctx.szPatchDir, "noflashupdate");
    switch (OrbaPathLook(marker.sz)) {
    case OrbaLook::Present:
        ORBA_LOG(LOG_ERR, "==== Skip flash update ====");
        m_blFlashSkipped = true;
        m_letter = 'A';
        break;
    case OrbaLook::Failed:
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to look at %s, err=%m", marker.sz);
        return Fail(3, 'A');
    case OrbaLook::Absent:
        break;
    }
    return Next::GoOn;
}

// The boot partition stays mounted, under the boot-device lock, from before the boot-file table is
// filled until the installed files are verified; every way out of this step unmounts it.
Next UpgradeFlow::BootPartitionStep()
{
    ORBA_LOG(LOG_ERR, "==== Start flash update ====");
    ORBA_LOG(LOG_ERR, "This is X86 platform");
    static constexpr const char *rgszObsolete[] = {"i211Tools.tgz", "i211-tools.txz", "realtek-r8168-pg-tools.txz"};
    for (const char *szName : rgszObsolete) {
        if (0 > UPDTRemoveBootFile(szName)) {
            return Fail(21, 'A');
        }
    }
    static_assert(sizeof m_rgBootFiles == sizeof grgUpdtBootFile);
    memcpy(m_rgBootFiles, grgUpdtBootFile, sizeof m_rgBootFiles);
    m_nBootFiles = kBootFileCount;
    ORBA_LOG(LOG_ERR, "The OrbaBoot partitions exist.");
    if (Next::GoOn != EnterPatchDirAgain()) {
        return Next::Failed;
    }
    UPDTProgressSet('A', 10);
    UPDTProgressSet('P', 0);
    m_letter = 'P';

    const OrbaLook script = OrbaPathLook(kBootLoaderScript);
    if (OrbaLook::Absent == script) {
        ORBA_LOG(LOG_ERR, "%s(%d): Skip bootloader update, no %s exists", "ORBARedBootUpdCheckAndApply", __LINE__,
                 kBootLoaderScript);
    } else if (OrbaLook::Failed == script) {
        // A script that cannot be looked at may well be there: skipping it would leave the boot loader
        // as it was under new boot files, so it fails as a script that could not be run.
        ORBA_LOG(LOG_ERR, "Failed to look at %s, err=%m", kBootLoaderScript);
        ORBA_LOG(LOG_ERR, "%s(%d):Execute /bin/sh %s%s Error", "ORBARedBootUpdCheckAndApply", __LINE__,
                 kBootLoaderScript, m_ctx.blGroupUpdate ? " -g" : "");
        ORBA_LOG(LOG_ERR, "fail to check if the uboot update is needed");
        return Fail(19);
    } else {
        char szCmd[64];
        snprintf(szCmd, sizeof szCmd, m_ctx.blGroupUpdate ? "/bin/sh %s -g" : "/bin/sh %s", kBootLoaderScript);
        // What the script does with the boot loader is its own, so its exit status is not counted. A
        // shell that could not be started, or that a signal ended (the script's end unknown), is a
        // script that was not run. Its streams are /dev/null, as every tool's: the run's own output
        // may be a reader that has gone, whose SIGPIPE would end the shell before its first command.
        // It writes the boot loader: a signal to the run waits for its end.
        const char *argv[] = {"/bin/sh", kBootLoaderScript, m_ctx.blGroupUpdate ? "-g" : nullptr, nullptr};
        if (0 > OLIBCExecv(kFlagsKeepDir | OLIBC_PROC_MUST_FINISH, argv)) {
            ORBA_LOG(LOG_ERR, "%s(%d):Execute %s Error", "ORBARedBootUpdCheckAndApply", __LINE__, szCmd);
            ORBA_LOG(LOG_ERR, "fail to check if the uboot update is needed");
            return Fail(19);
        }
    }

    std::optional<BootMount> mount;
    mount.emplace(BootPartition::Two);
    if (!*mount) {
        ORBA_LOG(LOG_ERR, "fail to unlock boot partition");
        return Fail(21);
    }
    UPDTProgressSet('P', 10);
    if (0 != ORBABootInitPatch(m_rgBootFiles, m_nBootFiles)) {
        ORBA_LOG(LOG_ERR, "fail to initialize patch info");
        return Fail(19);
    }
    UPDTProgressSet('P', 30);
    if (!m_ctx.blGroupUpdate && 0 != ORBABootBackupPatch(m_rgBootFiles, m_nBootFiles)) {
        ORBA_LOG(LOG_ERR, "failed to backup images");
        return Fail(15);
    }
    UPDTProgressSet('P', 40);
    if (Next next = InstallAndVerify(mount); Next::GoOn != next) {
        return next;
    }
    UPDTProgressSet('P', 70);
    if (0 != mount->release()) {
        ORBA_LOG(LOG_ERR, "fail to lock boot partition");
    }
    UPDTProgressSet('P', 80);
    return Next::GoOn;
}

Next UpgradeFlow::InstallAndVerify(std::optional<BootMount> &mount)
{
    for (int nPass = 0;;) {
        m_blNewBootFiles = true;
        OrbaWriteCheck root;
        BootRootOpened(root);
        bool blInstalled = false;
        {
            // A boot file cut half way is booted as it stands if the machine restarts before a later
            // run: an ending signal waits until the pass, and the put-back after a failed one, are
            // whole.
            OLIBCEndingSignalsHeld held;
            // A small update is never verified: files the device failed to take are a failed install.
            // The partition's check warns first; the files read back from the device confirm.
            blInstalled = 0 == ORBABootInstallPatch(m_rgBootFiles, m_nBootFiles, !m_blNotSmall) &&
                          (m_blNotSmall ||
                           (BootWrittenOut(root) && 0 == ORBABootReadBackPatch(m_rgBootFiles, m_nBootFiles)));
            if (!blInstalled) {
                ORBA_LOG(LOG_ERR, "failed to install images");
                if (!m_ctx.blGroupUpdate && 0 == ORBABootRestorePatch(m_rgBootFiles, m_nBootFiles)) {
                    m_blNewBootFiles = false;
                }
            }
        }
        if (!blInstalled) {
            return Fail(16);
        }
        UPDTProgressSet('P', 60);
        if (!m_blNotSmall) {
            return Next::GoOn;
        }
        // The verification reads the partition back through a new mount. That alone does not leave
        // the page cache of the mount that wrote it behind (a process inside it keeps it alive,
        // detached, and the new mount shares it): the verification reads each file from the device.
        // A pass whose writes did not all reach it is failed here.
        const bool blWrittenOut = BootWrittenOut(root);
        mount.reset();
        OrbaSleepSeconds(5);
        mount.emplace(BootPartition::Two);
        if (!*mount) {
            ORBA_LOG(LOG_ERR, "fail to unlock boot partition");
            return Fail(21);
        }
        if (blWrittenOut && 0 == ORBABootVerifyPatch(kBootMount)) {
            return Next::GoOn;
        }
        ORBA_LOG(LOG_ERR, "failed to verify images, retry %d", nPass);
        if (m_ctx.blGroupUpdate) {
            return Fail(21);
        }
        if (kInstallPasses == ++nPass) {
            return Fail(21, Next::Rollback);  // the new files are in: the saved ones go back
        }
    }
}

Next UpgradeFlow::FactoryPartitionStep()
{
    int stop = 0;
    int r = UPDTUpdateFactoryPartition(&stop);
    if (0 != r) {
        ORBA_LOG(LOG_ERR, "fail to upgrade factory partition");
        return stop ? Fail(r, Next::EndKeep) : Fail(21);
    }
    return Next::GoOn;
}

Next UpgradeFlow::BootPartition1Copy()
{
    if (!m_ctx.blGroupUpdate) {
        return Next::GoOn;
    }
    // Only a marker that is not there means no copy: one that cannot be looked at fails the step.
    struct stat marker;
    if (0 != stat(".update_orbaboot1", &marker)) {
        if (ENOENT == errno) {
            return Next::GoOn;
        }
        ORBA_LOG(LOG_ERR, "fail to look at .update_orbaboot1 [%m]");
        ORBA_LOG(LOG_ERR, "fail to specially upgrade factory partition");
        return Fail(21);
    }
    struct Copy {
        const char *szFile;
        const char *szTarget;  // below the mount point
    };
    static constexpr Copy rgCopy[] = {{"rd.gz", "rd.gz"}, {"zImage", "zImage"}, {"grub.conf", "EFI/boot/grub.conf"}};
    // Nothing checks what this copy writes: a file the patch's list names goes there only as listed,
    // and one that is not (cut short in the patch) would be so at every try.
    for (const Copy &copy : rgCopy) {
        if (!UPDTChecksumListAgreesFile(UPDT_BOOT_CHECKSUM, copy.szFile, copy.szFile)) {
            ORBA_LOG(LOG_ERR, "Failed to update %s on orbaboot1", copy.szFile);
            ORBA_LOG(LOG_ERR, "fail to specially upgrade factory partition");
            return Fail(21);
        }
    }
    for (int nTry = 0; nTry < kBootPartition1Tries; ++nTry) {
        bool blDone = false;
        BootMount mount{BootPartition::One};
        if (!mount) {
            ORBA_LOG(LOG_ERR, "Failed to mount factory partition");
        } else {
            // The partition is asked before its unmount whether the copies reached it (an unmount
            // reports no failed write): through its root, opened before them.
            OrbaWriteCheck root;
            BootRootOpened(root);
            blDone = true;
            UPDTBoot1Copy copied = UPDTBoot1Copy::Done;
            for (const Copy &copy : rgCopy) {
                copied = UPDTBootPartition1Replace(copy.szFile, copy.szTarget, m_ctx.szUpdVolume);
                if (UPDTBoot1Copy::Done != copied) {
                    ORBA_LOG(LOG_ERR, "Failed to update %s on orbaboot1", copy.szFile);
                    blDone = false;
                    break;
                }
            }
            blDone = BootWrittenOut(root) && blDone;
            if (0 != mount.release()) {
                ORBA_LOG(LOG_ERR, "Failed to unlock factory partition");
            }
            // The old file lives on only in its saved copy, which the next run puts back first: no
            // later try may save the partial one over it.
            if (UPDTBoot1Copy::NotPutBack == copied) {
                ORBA_LOG(LOG_ERR, "fail to specially upgrade factory partition");
                return Fail(21);
            }
        }
        if (blDone) {
            return Next::GoOn;
        }
        ORBA_LOG(LOG_INFO, "failed to specially update factory partition, retry %d", nTry);
    }
    ORBA_LOG(LOG_ERR, "fail to specially upgrade factory partition");
    return Fail(21);
}

Next UpgradeFlow::BiosStep()
{
    int r = UPDTUpdateBios();
    if (-1 == r) {
        ORBA_LOG(LOG_ERR, "fail to upgrade BIOS");
        return Fail(21);
    }
    if (1 == r) {
        UPDTProgressSet('P', 90);
        OrbaSleepSeconds(5);
    }
    UPDTProgressSet('P', 100);
    ORBA_LOG(LOG_ERR, "==== Finish flash update ====");
    m_blFlashSkipped = false;
    m_letter = 'P';
    return Next::GoOn;
}

Next UpgradeFlow::ExpansionStep()
{
    if (!OLIBCConfSupportSas() || !m_blNotSmall) {
        return Next::GoOn;
    }
    if (0 != UPDTExpansionFwUpdate(m_ctx.szPatchDir, m_ctx.szUpdVolume)) {
        return Fail(66);
    }
    return Next::GoOn;
}

void UpgradeFlow::ServiceToolCopy()
{
    JoinedPath source(m_ctx.szPatchDir, "sas_fw_upgrade_tool");
    if (!OrbaPathExists(source.sz)) {
        return;
    }
    JoinedPath target(m_ctx.szUpdVolume, "sas_fw_upgrade_tool");
    // The copy below resolves a relative volume against the current directory; so must the removal.
    // Only an earlier copy, root's own folder, is removed.
    struct stat st;
    if (0 == OrbaNameLstat(target.sz, &st) && S_ISDIR(st.st_mode) && geteuid() == st.st_uid &&
        0 != UPDTRemoveTree(target.sz)) {
        ORBA_LOG(LOG_ERR, "remove %s fail [%m]", target.sz);
    }
    // The copy goes into root's own folder made at the name, which no other user can change or swap:
    // with -g the volume is /tmp, and cp would copy into a folder or through a link another user put
    // there (before the copy or after the removal), where they could change the tool. Whatever stands
    // there is taken away (a folder renamed aside, anything else removed). An argument vector, not a
    // shell line: both paths come from outside (the program path, -r).
    const std::string contents = std::string(source.sz) + "/.";
    bool blCopied = 0 == OrbaFixedDirMake(target.sz) &&
                    0 == OLIBCExecl("/bin/cp", kFlagsKeepDir, "-rf", "--", contents.c_str(), target.sz, nullptr);
    if (blCopied && 0 == stat(source.sz, &st)) {
        // The mode cp gives a folder it makes, never writable by others.
        const mode_t mask = umask(0);
        umask(mask);
        UniqueFd dir{open(target.sz, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        blCopied = dir && 0 == fchmod(dir.get(), st.st_mode & 0755 & ~mask);
    }
    if (!blCopied) {
        ORBA_LOG(LOG_ERR, "/bin/cp -rf %s %s fail.", source.sz, target.sz);
    }
}

Next UpgradeFlow::PostAction()
{
    UPDTProgressSet('C', 0);
    if (m_ctx.blGroupUpdate) {
        if (!m_blNotSmall) {
            ServiceToolCopy();
        }
        return Next::GoOn;
    }
    if ((m_blNotSmall || m_flags.blKeepMigration) && !OLIBCConfIsUsbLoft()) {
        if (0 != UPDTSysMigrationBackup() && OLIBCConfSupportDualHead()) {
            ORBA_LOG(LOG_ERR, "Failed to backup image");
            return Fail(61, 'C');
        }
    }
    if (m_blNotSmall) {
        if (0 > UPDTMoveExtractPackages(&m_ctx.patchInfo, m_flags.blExtract)) {
            ORBA_LOG(LOG_ERR, "Fail to move/extract hda1 and packages!!");
            return Fail(26, 'C');
        }
        return Next::GoOn;
    }
    ServiceToolCopy();
    return Next::GoOn;
}

Next UpgradeFlow::Finish()
{
    static constexpr const char kSuccess[] =
        "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
    UPDTProgressSet('C', 100);
    ORBA_LOG(LOG_ERR, "==== Finish updater post-action ====");
    UPDTDumpPgsql();
    m_letter = m_flags.blSuccessS ? 'S' : 'R';
    UPDTProgressSet(m_letter, 0);
    ORBA_LOG(LOG_ERR, "%s", kSuccess);
    UPDTLogAppend(kSuccess);
    m_code = 0;
    return Next::GoOn;
}

Next UpgradeFlow::RollbackFlash()
{
    if (m_blFlashSkipped || m_ctx.blGroupUpdate) {
        return Next::End;
    }
    BootMount mount{BootPartition::Two};
    if (!mount) {
        ORBA_LOG(LOG_ERR, "fail to rollback flash (mount)");
        return Next::EndKeep;  // the saved boot files stay on the volume
    }
    Next end = Next::End;
    if (0 != ORBABootRestorePatch(m_rgBootFiles, m_nBootFiles)) {
        ORBA_LOG(LOG_ERR, "fail to rollback flash (restore)");
        end = Next::EndKeep;  // what could not be put back still has its saved copy there
    } else {
        m_blNewBootFiles = false;
    }
    if (0 != mount.release()) {
        ORBA_LOG(LOG_ERR, "fail to rollback flash (unmount)");
    }
    UPDTRemoveUpgradeFiles();
    return end;
}

void UpgradeFlow::End(bool blRemoveBackup)
{
    if (blRemoveBackup) {
        JoinedPath backup(m_ctx.szUpdVolume, kBackupDir);
        int r = ORBABootBackupRemove();
        if (0 != r) {
            ORBA_LOG(LOG_ERR, "fail to remove %s [%d]", backup.sz, r);
        }
    }
    int rc = fchdir(m_workDir.get());
    m_workDir.reset();
    if (0 != rc) {
        m_code = 2;
    }
}

void UpgradeFlow::Tail()
{
    char szBuild[16] = "";
    if (0 >= UPDTInstalledKeyGet("buildnumber", szBuild, sizeof szBuild)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to get build number");
    }
    if (0 == strcmp(szBuild, "7135")) {
        UPDTResetUpgradeReason(szBuild);
    } else {
        ORBA_LOG(LOG_ERR, "No need to reset reason for v.%s ", szBuild);
    }
    char szLine[256];
    snprintf(szLine, sizeof szLine, "Failed to accomplish the update! (errno = %d)", m_code);
    ORBA_LOG(LOG_ERR, "%s", szLine);
    UPDTLogAppend(szLine);
    if (0 != UPDTSyncRootFs()) {
        ORBA_LOG(LOG_ERR, "Failed to flush root fs");
    }
}

int UpgradeFlow::Run()
{
    // The upgrade machinery shows whatever the message file holds once the run has ended, and most
    // refusals write no sentence into it: a file another user left at the name must not speak for
    // this run. Root's own file is kept as it is; the sentence of a refusal goes into it.
    UPDTOutputFileClaim(UPDT_MESSAGE_FILE);
    Next next = Next::End;
    for (const Step &step : kSteps) {
        if (step.blFlash && m_blFlashSkipped) {
            continue;
        }
        Next result = (this->*step.pfnRun)();
        if (Next::GoOn != result) {
            next = Next::Failed == result ? step.onFailure : result;
            break;
        }
    }
    if (Next::Rollback == next) {
        next = RollbackFlash();
    }
    // The key vault as the system that boots next can open it; with boot files of both systems on
    // the partition it is left as it is.
    if (0 == m_code || !m_blNewBootFiles) {
        PKIVaultRunEnd(0 == m_code, m_ctx.blNetworkInstall);
    }
    if (Next::End == next || Next::EndKeep == next) {
        End(Next::End == next);
        if (0 == m_code) {
            if (0 != UPDTSyncRootFs()) {
                ORBA_LOG(LOG_ERR, "Failed to flush root fs");
            }
        } else {
            next = Next::Tail;
        }
    }
    if (Next::Tail == next) {
        Tail();
    }
    UPDTProgressFinalSet(m_letter, -m_code);
    return m_code;
}

}  // namespace

int UPDTUpgradeFlow(const char *szArgv0, UPDT_RUN_CONTEXT &ctx)
{
    UpgradeFlow flow(nullptr == szArgv0 ? "" : szArgv0, ctx);
    return flow.Run();
}
