// The ordinary upgrade run: analysis, flash step with backup, verification and rollback, expansion
// enclosures, post-actions, and the end that every run of the flow goes through. Run walks one table
// of steps; a step either goes on or fails, and its row says where a failure continues (end, end
// keeping the backup, rollback, tail). The few failures that continue elsewhere name it themselves.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sodium.h>

#include "core/all_io.h"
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
// A copy over a boot file of partition 1 itself must finish once begun.
constexpr int kFlagsInPlace = OLIBC_PROC_FLAGS_KEEP_DIR | OLIBC_PROC_MUST_FINISH;

constexpr const char kBackupDir[] = UPDT_BOOT_BACKUP_DIR;
// Where a copy in place over a file of boot partition 1 keeps the old file until the copy is whole, on
// the volume and apart from the backup of boot partition 2, whose mark and life it does not share.
constexpr const char kBoot1SavedDir[] = "orbaboot1@saved";
// Beside each saved copy: the record of what the copy over it writes ("<name>.copying").
constexpr const char kBoot1RecordSuffix[] = ".copying";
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
        OLIBC_ERR_SET(OLIBC_ERR_STAT);
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to look at %s, err=%m", m_ctx.szUpdVolume);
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
            blInstalled = 0 == ORBABootInstallPatch(m_rgBootFiles, m_nBootFiles, !m_blNotSmall) &&
                          (m_blNotSmall || BootWrittenOut(root));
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

// How one boot file's copy to boot partition 1 ended.
enum class Boot1Copy {
    Done,
    Failed,        // a whole file at the name: the old one, or the new one whose rename was not confirmed
    NotPutBack,    // the file copied in place failed and its saved copy could not be put back
    SavedUnknown   // nothing touched: the saved copy could not be looked at or read, and may be the only whole file
};

// The room a file of cbFile bytes takes on a filesystem of cbBlock blocks at most: its blocks rounded up,
// with room to spare for the blocks that index them (as the boot files' restore counts it).
unsigned long long Boot1RoomNeeded(off_t cbFile, unsigned long long cbBlock)
{
    const unsigned long long cbData = (static_cast<unsigned long long>(cbFile) + cbBlock - 1) / cbBlock * cbBlock;
    return cbData + cbData / 64 + 4 * cbBlock;
}

// The patch's file copied into a temporary beside the file, which takes the file's name only once it is
// on the device: a copy that fails or runs out of room leaves the old file whole. Until then the
// temporary keeps the mode it was made with, the mark of a leftover a killed try leaves: cp gives it no
// mode, the commit gives it the patch file's. A partition whose files all show the one mode of the mount
// (vfat) had the temporary made with that mode, and it stays.
Boot1Copy Boot1CopyBeside(const char *szFile, const char *szPath, const struct stat &source)
{
    OrbaAtomicFile file;
    if (!file.Open(szPath)) {
        ORBA_LOG(LOG_ERR, "fail to create a temporary beside %s [%m]", szPath);
        return Boot1Copy::Failed;
    }
    if (0 != OLIBCExecl("/bin/cp", kFlagsKeepDir, "-af", "--no-preserve=mode", szFile, file.TempPath(), nullptr)) {
        return Boot1Copy::Failed;  // the temporary goes with its owner
    }
    struct stat made;
    if (0 != fstat(file.fd(), &made) ||
        OrbaCommit::Done != file.Commit(0600 == (made.st_mode & 07777) ? source.st_mode : made.st_mode)) {
        ORBA_LOG(LOG_ERR, "fail to put %s in place [%m]", szPath);
        return Boot1Copy::Failed;
    }
    return Boot1Copy::Done;
}

// Whether a copy in place over szPath, cp having ended rc, is on the device: the file at the name is
// still the one fd was opened on (st; cp -f replaces one it cannot open), and fd's sync confirms all
// that was written to it. When not, szWhy tells why, for the log line: cp's exit tells nothing of errno.
bool InPlaceConfirmed(int rc, const char *szPath, int fd, const struct stat &st, char (&szWhy)[64])
{
    struct stat at;
    if (0 < rc) {
        snprintf(szWhy, sizeof szWhy, "cp ended %d", rc);
    } else if (0 > rc) {
        snprintf(szWhy, sizeof szWhy, "%s", 0 != errno ? strerror(errno) : "cp did not exit");
    } else if (0 != lstat(szPath, &at)) {
        snprintf(szWhy, sizeof szWhy, "%s", strerror(errno));
    } else if (at.st_dev != st.st_dev || at.st_ino != st.st_ino) {
        snprintf(szWhy, sizeof szWhy, "another file at the name");
    } else if (0 != fsync(fd)) {
        snprintf(szWhy, sizeof szWhy, "%s", strerror(errno));
    } else {
        return true;
    }
    return false;
}

// The saved copy put back over the file at szPath in place, confirmed through fd, opened on the file
// (st) before the write. A write of a failed copy that the device failed after the sync that reported
// the copy's failure is reported at the next one, the put-back's: a put-back not confirmed is made once
// more, all of it written anew, and only the sync after that tells of the put-back itself.
bool Boot1PutBack(const char *szSaved, const char *szPath, int fd, const struct stat &st)
{
    for (int nPass = 0; nPass < 2; ++nPass) {
        char szWhy[64];
        const int rc = OLIBCExecl("/bin/cp", kFlagsInPlace, "-af", "--", szSaved, szPath, nullptr);
        if (InPlaceConfirmed(rc, szPath, fd, st, szWhy)) {
            return true;
        }
        ORBA_LOG(LOG_ERR, "fail to put back %s from %s [%s]", szPath, szSaved, szWhy);
    }
    return false;
}

// The saved copy goes once the partition's file is known whole on the device, its record after it: a
// saved copy is never left without the record of what its copy writes. The removal is synced: true
// when the saved copy is gone for good. One that stays, or may come back after a power loss, finds
// the partition's file whole by that record, as long as nothing else is written at the name.
bool Boot1SavedRemove(const char *szSaved, const char *szRecord)
{
    UniqueFd dir = OrbaDirOpen(szSaved);
    if (0 != unlink(szSaved) && ENOENT != errno) {
        ORBA_LOG(LOG_ERR, "fail to remove %s [%m]", szSaved);
        return false;
    }
    if (!dir || 0 != OrbaDirFsync(dir.get())) {
        ORBA_LOG(LOG_ERR, "fail to sync the removal of %s [%m]", szSaved);
        return false;
    }
    if (0 != unlink(szRecord) && ENOENT != errno) {
        ORBA_LOG(LOG_ERR, "fail to remove %s [%m]", szRecord);
    }
    return true;
}

// Whether szSaved, the saved copy of a boot file in the folder szSavedDir, is there. Only root's own
// folder holds this program's saved copies: with -g the volume may be /tmp, where whatever another user
// put at the folder's name holds none (the copy in place takes it away), and a filesystem another user
// mounted there is detached first and never asked. Anything but a file at the saved copy's name is none.
OrbaLook Boot1SavedLook(const char *szSavedDir, const char *szSaved)
{
    OrbaForeignMountsDetach(szSavedDir);
    struct stat st;
    if (0 != OrbaNameLstat(szSavedDir, &st)) {
        return OrbaLookAbsent(errno) ? OrbaLook::Absent : OrbaLook::Failed;
    }
    if (!S_ISDIR(st.st_mode) || geteuid() != st.st_uid || 0 != (st.st_mode & 022)) {
        return OrbaLook::Absent;
    }
    if (0 != lstat(szSaved, &st)) {
        return OrbaLookAbsent(errno) ? OrbaLook::Absent : OrbaLook::Failed;
    }
    return S_ISREG(st.st_mode) ? OrbaLook::Present : OrbaLook::Absent;
}

constexpr size_t kDigestBytes = crypto_generichash_BYTES;
constexpr size_t kDigestText = 2 * kDigestBytes + 1;  // in hex, with its end

// The digest of the file at szPath in hex: false with errno when it cannot be opened or read whole.
bool FileDigest(const char *szPath, char (&szHex)[kDigestText])
{
    UniqueFd fd{open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    static constexpr size_t kChunk = 64 * 1024;
    std::unique_ptr<unsigned char[]> buf{new (std::nothrow) unsigned char[kChunk]};
    crypto_generichash_state st;
    if (!fd || !buf || 0 > sodium_init() || 0 != crypto_generichash_init(&st, nullptr, 0, kDigestBytes)) {
        if (fd && !buf) {
            errno = ENOMEM;
        }
        return false;
    }
    for (;;) {
        const ssize_t cb = OrbaReadAll(fd.get(), buf.get(), kChunk);
        if (0 > cb) {
            return false;
        }
        if (0 == cb) {
            break;
        }
        crypto_generichash_update(&st, buf.get(), static_cast<unsigned long long>(cb));
    }
    unsigned char digest[kDigestBytes];
    crypto_generichash_final(&st, digest, sizeof digest);
    sodium_bin2hex(szHex, sizeof szHex, digest, sizeof digest);
    return true;
}

// The record beside a saved copy: the digest of the file its copy writes, read into szHex. 1, 0 when
// there is none, -1 when it cannot be read or is no record of this program's.
int Boot1RecordRead(const char *szRecord, char (&szHex)[kDigestText])
{
    UniqueFd fd{open(szRecord, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!fd) {
        return OrbaLookAbsent(errno) ? 0 : -1;
    }
    char sz[kDigestText + 1];
    const ssize_t cb = OrbaReadAll(fd.get(), sz, sizeof sz);
    if (static_cast<ssize_t>(kDigestText) != cb || '\n' != sz[kDigestText - 1]) {
        errno = 0 > cb ? errno : EINVAL;
        return -1;
    }
    memcpy(szHex, sz, kDigestText - 1);
    szHex[kDigestText - 1] = '\0';
    return 1;
}

// The record of the copy in place that is to write szFile, made to last before the copy begins.
bool Boot1RecordWrite(const char *szRecord, const char *szFile)
{
    char szHex[kDigestText];
    if (!FileDigest(szFile, szHex)) {
        return false;
    }
    szHex[kDigestText - 1] = '\n';
    return 0 == OrbaAtomicReplace(szRecord, szHex, sizeof szHex, 0600);
}

enum class SavedSettle {
    Settled,      // the file at the name is whole: the saved copy, the patch's file, or what a copy wrote
    PutBack,      // the saved copy is to go back over it
    Unreadable    // the saved copy or its record cannot be read: nothing is written over anything
};

// What a saved copy found before a copy asks for. The file at the name is whole when it is the patch's
// file, what the copy over the saved copy was to write (a removal that failed, or a power loss that
// brought back the saved copy after the copy ended well: putting it back would undo that copy, even
// under a later patch), or the saved copy itself. Else it is cut and the saved copy goes back; one the
// volume cannot read whole is never copied over the file, which cp would cut first.
SavedSettle Boot1SavedSettle(const char *szSaved, const char *szRecord, const char *szPath, const char *szFile)
{
    char szAt[kDigestText];
    char szOther[kDigestText];
    // A file that is not there is none of them; one that cannot be read may be any of them.
    const bool blAt = FileDigest(szPath, szAt);
    if (!blAt && ENOENT != errno) {
        ORBA_LOG(LOG_ERR, "fail to read %s [%m]", szPath);
        return SavedSettle::Unreadable;
    }
    if (blAt && FileDigest(szFile, szOther) && 0 == strcmp(szAt, szOther)) {
        return SavedSettle::Settled;
    }
    const int recorded = Boot1RecordRead(szRecord, szOther);
    if (0 > recorded) {
        ORBA_LOG(LOG_ERR, "fail to read %s [%m]", szRecord);
        return SavedSettle::Unreadable;
    }
    if (blAt && 1 == recorded && 0 == strcmp(szAt, szOther)) {
        return SavedSettle::Settled;
    }
    if (!FileDigest(szSaved, szOther)) {
        ORBA_LOG(LOG_ERR, "fail to read the saved copy %s [%m]", szSaved);
        return SavedSettle::Unreadable;
    }
    return blAt && 0 == strcmp(szAt, szOther) ? SavedSettle::Settled : SavedSettle::PutBack;
}

// The saved copy that an earlier copy in place over szPath left, put back before this copy: that copy,
// or its put-back, was cut (killed, a power loss) or failed, the file on the partition may be cut, and
// the saved copy is the only whole old file. It goes back in place, as the put-back does; a file no
// longer at the name is made anew first, so that the put-back is confirmed through a descriptor opened
// before its write, and the new name through its folder opened before it. Until then the copy waits.
bool Boot1SavedPutBack(const char *szSaved, const char *szPath)
{
    ORBA_LOG(LOG_ERR, "%s is left by a copy in place that did not end, putting it back", szSaved);
    UniqueFd dir = OrbaDirOpen(szPath);
    UniqueFd fd{open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    const bool blMade = !fd && ENOENT == errno;
    if (blMade) {
        fd.reset(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    struct stat st;
    if (!dir || !fd || 0 != fstat(fd.get(), &st)) {
        ORBA_LOG(LOG_ERR, "fail to open %s [%m]", szPath);
        return false;
    }
    // Only a file of its own is written over: one with a second link would change at its other name too.
    if (!S_ISREG(st.st_mode) || 1 != st.st_nlink) {
        ORBA_LOG(LOG_ERR, "%s is no file of its own (mode 0%o, %u links), left as it is", szPath,
                 static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_nlink));
        return false;
    }
    OLIBCEndingSignalsHeld held;
    if (!Boot1PutBack(szSaved, szPath, fd.get(), st)) {
        return false;
    }
    if (blMade && 0 != OrbaDirFsync(dir.get())) {
        ORBA_LOG(LOG_ERR, "fail to put back %s from %s [%m]", szPath, szSaved);
        return false;
    }
    return true;
}

// The patch's file copied over the file itself, as cp does in place, for a file that fits only in the
// room of the old one. The old file is saved first, in szSavedDir on the volume, with the record of
// what the copy writes (szRecord) beside it, both made to last, and put back when the copy fails or the
// device does not take it; the device is asked through a descriptor of the file opened before the copy.
Boot1Copy Boot1CopyInPlace(const char *szFile, const char *szPath, const struct stat &old, const char *szSavedDir,
                           const char *szSaved, const char *szRecord)
{
    // The folder's name is on the disk too, or a power loss could take the saved copy with it: synced
    // through the volume's folder opened before the name is made.
    UniqueFd volume = OrbaDirOpen(szSavedDir);
    if (!volume || 0 != OrbaFixedDirMake(szSavedDir) || 0 != OrbaDirFsync(volume.get())) {
        ORBA_LOG(LOG_ERR, "fail to save %s as %s [%m]", szPath, szSaved);
        return Boot1Copy::Failed;
    }
    // What a save or a record killed before its rename left in the folder goes first, with its room
    // (on a machine booting from eMMC, the memory of /tmp).
    for (const char *szLeft : {szSaved, szRecord}) {
        if (0 < OrbaTempFileLeftoversRemove(szSavedDir, strrchr(szLeft, '/') + 1)) {
            ORBA_LOG(LOG_ERR, "fail to remove the leftover temporaries of %s [%m]", szLeft);
        }
    }
    if (0 != OrbaDurableCopy(szPath, szSaved)) {
        ORBA_LOG(LOG_ERR, "fail to save %s as %s [%m]", szPath, szSaved);
        return Boot1Copy::Failed;
    }
    if (!Boot1RecordWrite(szRecord, szFile)) {
        ORBA_LOG(LOG_ERR, "fail to record the copy of %s in %s [%m]", szFile, szRecord);
        Boot1SavedRemove(szSaved, szRecord);
        return Boot1Copy::Failed;
    }
    UniqueFd fd{open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (!fd || 0 != fstat(fd.get(), &st) || st.st_dev != old.st_dev || st.st_ino != old.st_ino) {
        ORBA_LOG(LOG_ERR, "fail to open %s [%m]", szPath);
        return Boot1Copy::Failed;
    }
    ORBA_LOG(LOG_ERR, "no room for %s beside the file there, replacing it in place", szPath);
    // From here the file on the partition is neither the old one nor the new one until the copy or the
    // put-back is whole; a run killed meanwhile leaves the saved copy, which the next copy of the file
    // puts back first. An ending signal waits for both.
    OLIBCEndingSignalsHeld held;
    char szWhy[64];
    const int rc = OLIBCExecl("/bin/cp", kFlagsInPlace, "-af", szFile, szPath, nullptr);
    if (InPlaceConfirmed(rc, szPath, fd.get(), old, szWhy)) {
        Boot1SavedRemove(szSaved, szRecord);
        return Boot1Copy::Done;
    }
    ORBA_LOG(LOG_ERR, "fail to copy %s in place [%s], putting back %s", szPath, szWhy, szSaved);
    if (Boot1PutBack(szSaved, szPath, fd.get(), old)) {
        Boot1SavedRemove(szSaved, szRecord);
        return Boot1Copy::Failed;
    }
    return Boot1Copy::NotPutBack;
}

// One boot file of the patch onto the mounted boot partition 1 (szTarget below the mount point): beside
// the old file when the partition has room for both, else in place of it when the room of the two
// together holds it, else not at all, the old file whole. szVolume is where the old file is saved for
// an in-place copy. cp writes through links: one at EFI or EFI/boot would have the boot file written
// outside the partition, as root; one at the file is replaced.
Boot1Copy BootPartition1Replace(const char *szFile, const char *szTarget, const char *szVolume)
{
    char szPath[128];
    if (!OrbaPathJoin(szPath, kBootMount, szTarget) || UPDTBootEfiLinked() || !OrbaLinkRemoved(szPath)) {
        return Boot1Copy::Failed;
    }
    // Temporaries of a try that was killed before its rename go first, with the room they hold.
    char szDir[128];
    snprintf(szDir, sizeof szDir, "%s", szPath);
    *strrchr(szDir, '/') = '\0';
    const char *const szName = strrchr(szPath, '/') + 1;
    if (0 < OrbaTempFileLeftoversRemove(szDir, szName)) {
        ORBA_LOG(LOG_ERR, "fail to remove the leftover temporaries of %s [%m]", szPath);
    }
    JoinedPath savedDir(szVolume, kBoot1SavedDir);
    JoinedPath savedPath(savedDir.sz, szName);
    const std::string record = std::string(szName) + kBoot1RecordSuffix;
    JoinedPath recordPath(savedDir.sz, record.c_str());
    if ('\0' == savedDir.sz[0] || '\0' == savedPath.sz[0] || '\0' == recordPath.sz[0]) {
        ORBA_LOG(LOG_ERR, "fail to name the saved copy of %s on %s", szPath, szVolume);
        return Boot1Copy::Failed;
    }
    // A saved copy there may be the only whole old file, the one at the name possibly cut: it is
    // settled before anything else is decided on the file, and goes only once the file is whole.
    switch (Boot1SavedLook(savedDir.sz, savedPath.sz)) {
    case OrbaLook::Failed:
        ORBA_LOG(LOG_ERR, "fail to look at the saved copy %s [%m]", savedPath.sz);
        return Boot1Copy::SavedUnknown;
    case OrbaLook::Present:
        switch (Boot1SavedSettle(savedPath.sz, recordPath.sz, szPath, szFile)) {
        case SavedSettle::Unreadable:
            ORBA_LOG(LOG_ERR, "nothing written over %s", szPath);
            return Boot1Copy::SavedUnknown;
        case SavedSettle::PutBack:
            if (!Boot1SavedPutBack(savedPath.sz, szPath)) {
                return Boot1Copy::NotPutBack;
            }
            break;
        case SavedSettle::Settled:
            break;
        }
        // A saved copy that stays names, with its record, the file at the name now: no other may be
        // written there while it does.
        if (!Boot1SavedRemove(savedPath.sz, recordPath.sz)) {
            ORBA_LOG(LOG_ERR, "the saved copy %s stays, nothing written over %s", savedPath.sz, szPath);
            return Boot1Copy::Failed;
        }
        break;
    case OrbaLook::Absent:
        break;
    }
    struct stat source;
    struct stat old {};
    struct statvfs vfs;
    const bool blOld = 0 == lstat(szPath, &old);
    // Only a file that is not there has no room to give: one that cannot be looked at is no absent one.
    if ((!blOld && ENOENT != errno && ENOTDIR != errno) || 0 != stat(szFile, &source) ||
        0 != statvfs(kBootMount, &vfs)) {
        ORBA_LOG(LOG_ERR, "fail to look at %s and the room for it [%m]", szPath);
        return Boot1Copy::Failed;
    }
    const unsigned long long cbBlock = 0 != vfs.f_frsize ? vfs.f_frsize : 0 != vfs.f_bsize ? vfs.f_bsize : 512;
    const unsigned long long cbNeed = Boot1RoomNeeded(source.st_size, cbBlock);
    const unsigned long long cbFree = vfs.f_bfree * cbBlock;
    if (cbNeed <= cbFree) {
        return Boot1CopyBeside(szFile, szPath, source);
    }
    // Only a file of its own is copied over: one with a second link would change at its other name too.
    const unsigned long long cbOld = static_cast<unsigned long long>(old.st_blocks) * 512;
    if (blOld && S_ISREG(old.st_mode) && 1 == old.st_nlink && cbNeed <= cbFree + cbOld) {
        return Boot1CopyInPlace(szFile, szPath, old, savedDir.sz, savedPath.sz, recordPath.sz);
    }
    ORBA_LOG(LOG_ERR, "no room for %s: %llu bytes needed, %llu free, %llu held by the file there", szPath, cbNeed,
             cbFree, cbOld);
    return Boot1Copy::Failed;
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
            Boot1Copy copied = Boot1Copy::Done;
            for (const Copy &copy : rgCopy) {
                copied = BootPartition1Replace(copy.szFile, copy.szTarget, m_ctx.szUpdVolume);
                if (Boot1Copy::Done != copied) {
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
            if (Boot1Copy::NotPutBack == copied) {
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
