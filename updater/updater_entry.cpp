#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/all_io.h"
#include "core/capability.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/fixed_name.h"
#include "core/flock.h"
#include "core/path.h"
#include "core/proc_children.h"
#include "core/sleep.h"
#include "updater/boot_image.h"
#include "updater/execute.h"
#include "updater/output.h"
#include "updater/updater.h"
#include "updater/updater_analyze.h"
#include "updater/updater_steps.h"
#include "updater/updater_util.h"

static constexpr const char ORBA_UNIT[] = "updater";

namespace {

constexpr const char kOptions[] = "hgxspv:ir:d:a:f:b:k:l:";
constexpr const char kSystemRoot[] = UPDT_SYSTEM_ROOT;
constexpr const char kDisableNcqScript[] = "/usr/orba/etc/rc.d/J30DisableNCQ.sh";

// A value that does not fit its buffer is refused rather than cut: a cut volume or directory names
// another path, and the staging, the backup removal or the flash would act there.
bool ValueFits(int option, const char *szValue, size_t cbBuffer)
{
    const size_t len = strlen(szValue);
    if (len < cbBuffer) {
        return true;
    }
    ORBA_LOG(LOG_ERR, "updater: the value of -%c is too long (%zu characters, at most %zu): %s", option, len,
             cbBuffer - 1, szValue);
    return false;
}

// The pid the holder of the run lock wrote into it; 0 when there is none (yet).
pid_t RunLockHolder(int fd)
{
    char szPid[32];
    ssize_t n = pread(fd, szPid, sizeof szPid - 1, 0);
    if (0 >= n) {
        return 0;
    }
    szPid[n] = '\0';
    char *szEnd = nullptr;
    long pid = strtol(szPid, &szEnd, 10);
    if (szEnd == szPid || 0 >= pid || INT_MAX < pid || ('\n' != *szEnd && '\0' != *szEnd)) {
        return 0;
    }
    // The pid of a run that has ended (the file keeps the last holder's) names no one now.
    if (0 != kill(static_cast<pid_t>(pid), 0) && EPERM != errno) {
        return 0;
    }
    return static_cast<pid_t>(pid);
}

constexpr mode_t kRunLockMode = 0600;

// The run lock as root's own regular file that only root can open: flock needs no more than a
// read-only descriptor, so a lock file others may read lets any user hold every run up for good.
// A lock file of older runs is made private; anything at the name that is not root's regular file
// (another user's file, a link, a FIFO, a folder) goes and the lock is made anew. -1 with errno.
UniqueFd RunLockOpen()
{
    for (int nRound = 0; nRound < 5; ++nRound) {
        UniqueFd fd{open(UPDT_RUN_LOCK_FILE, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        struct stat st;
        if (fd && 0 == fstat(fd.get(), &st) && S_ISREG(st.st_mode) && 0 == st.st_uid) {
            if (kRunLockMode != (st.st_mode & 07777) && 0 != fchmod(fd.get(), kRunLockMode)) {
                return UniqueFd{};
            }
            return fd;
        }
        if (!fd && ENOENT == errno) {
            // Only made where nothing is: a run that made it a moment ago keeps its own.
            fd.reset(open(UPDT_RUN_LOCK_FILE, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRunLockMode));
            if (fd) {
                return 0 == fchmod(fd.get(), kRunLockMode) ? std::move(fd) : UniqueFd{};
            }
            if (EEXIST != errno) {
                return fd;
            }
            continue;
        }
        if (!fd && ELOOP != errno && EISDIR != errno && ENXIO != errno) {
            return fd;
        }
        ORBA_LOG(LOG_ERR, "the run lock %s is not root's own file, made anew", UPDT_RUN_LOCK_FILE);
        fd.reset();
        if (!OrbaFixedNameClear(UPDT_RUN_LOCK_FILE)) {
            return fd;
        }
    }
    errno = EEXIST;
    return UniqueFd{};
}

// One run that changes the system at a time: a second one waits here until the first has ended (or
// died: the kernel drops a dead holder's flock), so that two never share the boot partition's backup
// folder and the staged files. A lock that cannot be had is logged and the run goes on, as it did
// before the lock existed: no exit code tells "busy".
UniqueFd RunLockTake()
{
    UniqueFd fd{RunLockOpen()};
    if (!fd) {
        int err = errno;
        ORBA_LOG(LOG_ERR, "fail to open the run lock %s, errno = %d, %s", UPDT_RUN_LOCK_FILE, err, strerror(err));
        return fd;
    }
    if (0 != flock(fd.get(), LOCK_EX | LOCK_NB)) {
        if (EWOULDBLOCK != errno) {
            int err = errno;
            ORBA_LOG(LOG_ERR, "fail to lock %s, errno = %d, %s", UPDT_RUN_LOCK_FILE, err, strerror(err));
            return UniqueFd{};
        }
        // The holder writes its pid just after it has the lock: it may take a moment to be there.
        pid_t holder = 0;
        for (int nTry = 0; nTry < 20 && 0 == (holder = RunLockHolder(fd.get())); ++nTry) {
            OrbaSleepMilliseconds(10);
        }
        if (0 != holder) {
            ORBA_LOG(LOG_ERR, "another updater run (pid %d) is in progress, waiting for it to end", holder);
        } else {
            ORBA_LOG(LOG_ERR, "another updater run is in progress, waiting for it to end");
        }
        if (!OrbaFlockWait(fd.get(), LOCK_EX)) {
            int err = errno;
            ORBA_LOG(LOG_ERR, "fail to lock %s, errno = %d, %s", UPDT_RUN_LOCK_FILE, err, strerror(err));
            return UniqueFd{};
        }
    }
    // Emptied only now that it is held: a waiter reads either nothing or the holder's pid.
    char szPid[32];
    int cb = snprintf(szPid, sizeof szPid, "%d\n", static_cast<int>(getpid()));
    if (0 != ftruncate(fd.get(), 0) || !OrbaWriteAll(fd.get(), szPid, static_cast<size_t>(cb))) {
        int err = errno;
        ORBA_LOG(LOG_ERR, "fail to write the pid into %s, errno = %d, %s", UPDT_RUN_LOCK_FILE, err, strerror(err));
    }
    return fd;
}

int EnterTaskDir(UPDT_RUN_CONTEXT &ctx, const char *szDir)
{
    memset(ctx.szPatchDir, 0, sizeof ctx.szPatchDir);
    snprintf(ctx.szPatchDir, sizeof ctx.szPatchDir, "%s", szDir);
    if (0 != chdir(ctx.szPatchDir)) {
        int err = errno;
        ORBA_LOG(LOG_ERR, "fail to chdir, errno = %d, %s", err, strerror(err));
        return -1;
    }
    return 0;
}

}  // namespace

void UPDTParseOptions(int argc, char **argv, UPDT_RUN_CONTEXT *pCtx, UPDT_PARSE_OUT *pOut)
{
    UPDT_RUN_FLAGS *pFlags = &pCtx->flags;
    memset(pFlags, 0, sizeof *pFlags);
    memset(pOut, 0, sizeof *pOut);
    pOut->result = UPDT_PARSE_CONTINUE;
    optind = 0;  // a full restart of the parser, also when it ran before in this process
    int c;
    while (-1 != (c = getopt(argc, argv, kOptions))) {
        switch (c) {
        case 'h':
            pOut->result = UPDT_PARSE_USAGE;
            return;
        case 'g':
            pCtx->blGroupUpdate = 1;
            if (pCtx->blSupportEmmcBoot) {
                snprintf(pCtx->szUpdVolume, sizeof pCtx->szUpdVolume, "%s", "/tmp");
            }
            break;
        case 'x':
            pFlags->blExtract = 1;
            break;
        case 's':
            pFlags->blSuccessS = 1;
            break;
        case 'p':
            pFlags->blPrecheck = 1;
            snprintf(pCtx->szUpdaterPath, sizeof pCtx->szUpdaterPath, "%s", argv[0]);
            break;
        case 'i':
            pFlags->blKeepMigration = 1;
            break;
        case 'v':
        case 'r':
        case 'd':
            if (!ValueFits(c, optarg, sizeof pCtx->szUpdVolume)) {
                pOut->result = UPDT_PARSE_BAD;
                return;
            }
            snprintf(pCtx->szUpdVolume, sizeof pCtx->szUpdVolume, "%s", optarg);
            if ('r' == c) {
                pFlags->blSmallUpdate = 1;
            } else if ('d' == c) {
                pFlags->blCheckOnDisk = 1;
            }
            break;
        case 'a':
            if (!ValueFits(c, optarg, sizeof pFlags->szRecoveryDir)) {
                pOut->result = UPDT_PARSE_BAD;
                return;
            }
            snprintf(pFlags->szRecoveryDir, sizeof pFlags->szRecoveryDir, "%s", optarg);
            pFlags->blRecoveryCheck = 1;
            break;
        case 'f':
        case 'b':
            // The directory is the option's own argument ("-f DIR" and "-fDIR" alike).
            if (!ValueFits(c, optarg, sizeof pOut->szTaskDir)) {
                pOut->result = UPDT_PARSE_BAD;
                return;
            }
            snprintf(pOut->szTaskDir, sizeof pOut->szTaskDir, "%s", optarg);
            pOut->result = 'f' == c ? UPDT_PARSE_FACTORY : UPDT_PARSE_BIOS;
            return;
        case 'k':
            if (0 == strcmp(optarg, "pre")) {
                pFlags->nHook = UPDT_HOOK_PRE;
            } else if (0 == strcmp(optarg, "post")) {
                pFlags->nHook = UPDT_HOOK_POST;
            } else {
                ORBA_LOG(LOG_ERR, "updater: invalid option for -k [pre/post]");
                pOut->result = UPDT_PARSE_BAD;
                return;
            }
            break;
        case 'l':
            if ('\0' != optarg[0]) {
                snprintf(pCtx->szLang, sizeof pCtx->szLang, "%s", optarg);
            }
            break;
        default:
            ORBA_LOG(LOG_ERR, "updater: invalid option [%c]", c);
            pOut->result = UPDT_PARSE_BAD;
            return;
        }
    }
}

UPDT_RUN UPDTRunChoose(int blNetworkInstall, const UPDT_RUN_FLAGS *pFlags)
{
    if (blNetworkInstall) {
        if (pFlags->blCheckOnDisk) {
            return UPDT_RUN_CHECK_ON_DISK;
        }
        if (pFlags->blRecoveryCheck) {
            return UPDT_RUN_RECOVERY_CHECK;
        }
        return UPDT_RUN_UPGRADE;
    }
    if (pFlags->blCheckOnDisk) {
        return UPDT_RUN_BAD_CHECK_ON_DISK;
    }
    if (pFlags->blRecoveryCheck) {
        return UPDT_RUN_RECOVERY_CHECK;
    }
    if (pFlags->blPrecheck) {
        return UPDT_RUN_PRECHECK;
    }
    if (UPDT_HOOK_PRE == pFlags->nHook) {
        return UPDT_RUN_HOOK_PRE;
    }
    if (UPDT_HOOK_POST == pFlags->nHook) {
        return UPDT_RUN_HOOK_POST;
    }
    return UPDT_RUN_UPGRADE;
}

void UPDTPrintUsage()
{
    static const char *const rgszUsage[] = {
        "JXM firmware updater",
        "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
        " -g: for group update",
        " -v: specify an avaible volume for upgrade task.",
        " -x: decompress hda1.tgz to OrbaUpgrade.tar, default to mv hda1.tgz to OrbaUpgrade.tar.gz",
        " -d: specify an upd@ter path and check version of system on disk.",
        " -a: check the recover patch is available or not.",
        " -k: execute pre/post hook",
        " -f: update factory partition.",
        " -b: update bios.",
    };
    for (const char *szLine : rgszUsage) {
        printf("%s\n", szLine);
    }
    fflush(stdout);
}

int UPDTFactoryRun(UPDT_RUN_CONTEXT &ctx, const char *szDir)
{
    if (0 != EnterTaskDir(ctx, szDir)) {
        return 3;
    }
    int stop = 0;
    return UPDTUpdateFactoryPartition(&stop);
}

int UPDTBiosRun(UPDT_RUN_CONTEXT &ctx, const char *szDir)
{
    if (0 != EnterTaskDir(ctx, szDir)) {
        return 3;
    }
    if (-1 == UPDTUpdateBios()) {
        ORBA_LOG(LOG_ERR, "fail to upgrade BIOS");
        return 21;
    }
    return 0;
}

int UPDTCheckOnDisk(const UPDT_RUN_CONTEXT &ctx)
{
    int result = UPDTMountDiskSystem();
    if (0 == result) {
        UPDT_SYS_INFO sysInfo{};
        UPDT_PATCH_INFO patchInfo{};
        int err = 0;
        if (0 != UPDTGetSystemInfo(kSystemRoot, &sysInfo, &err)) {
            result = 0;  // a disk without a readable system accepts any patch
        } else if (0 != UPDTGetPatchInfo(ctx.szUpdVolume, &patchInfo, &err)) {
            result = err;
        } else if (0 != UPDTCheckVersion(&sysInfo, &patchInfo, 1, 1, &err)) {
            result = err;
        }
    }
    UPDTUnmount(kSystemRoot);
    return result;
}

int UPDTRecoveryCheck(const char *szDir)
{
    char szPath[1024];
    if (!OrbaPathJoin(szPath, szDir, ".orba/patch") || 0 != ORBABootVerifyPatch(szPath)) {
        ORBA_LOG(LOG_ERR, "fail to verify recover patch at %s", szPath);
        return -1;
    }
    return 0;
}

int UPDTMain(int argc, char **argv)
{
    // A run ended by a signal ends its tools first: one left running would go on writing the boot
    // partition or the volume after the boot-device lock and the run lock have been given back.
    OLIBCProcChildrenEndOnSignals();
    UPDT_RUN_CONTEXT ctx;  // the volume "/volume1" and the language "enu" to begin with
    UpdtRunScope scope(ctx);
    ctx.blSupportEmmcBoot = OLIBCConfKeyIsYes("support_emmc_boot");
    ORBA_LOG(LOG_ERR, "Start of the updater...");
    UPDTLogAppend("Start of the update...");

    UPDT_PARSE_OUT parse;
    UPDTParseOptions(argc, argv, &ctx, &parse);
    const UPDT_RUN_FLAGS &flags = ctx.flags;
    switch (parse.result) {
    case UPDT_PARSE_USAGE:
        UPDTPrintUsage();
        return 0;
    case UPDT_PARSE_FACTORY: {
        UniqueFd lock = RunLockTake();
        return UPDTFactoryRun(ctx, parse.szTaskDir);
    }
    case UPDT_PARSE_BIOS: {
        UniqueFd lock = RunLockTake();
        return UPDTBiosRun(ctx, parse.szTaskDir);
    }
    case UPDT_PARSE_BAD:
        UPDTProgressFinalSet('A', -21);
        return -1;
    case UPDT_PARSE_CONTINUE:
        break;
    }

    // Installer mode is told by /initrd alone: one that cannot be looked at tells neither mode, and a
    // guess could run an upgrade where a check was asked for (installer mode ignores -p and -k).
    switch (OrbaPathLook("/initrd")) {
    case OrbaLook::Absent:
        ctx.blNetworkInstall = 1;
        break;
    case OrbaLook::Failed:
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to look at /initrd, err=%m");
        UPDTProgressFinalSet('A', -21);
        return -1;
    case OrbaLook::Present:
        break;
    }
    if (ctx.blNetworkInstall && 0 == access(kDisableNcqScript, F_OK)) {
        int status = UPDTShellRun(kDisableNcqScript);
        if (-1 != status && WIFEXITED(status) && 0 == WEXITSTATUS(status)) {
            ORBA_LOG(LOG_ERR, "Disable NCQ done");
        }
    }

    const UPDT_RUN run = UPDTRunChoose(ctx.blNetworkInstall, &flags);
    if (UPDT_RUN_BAD_CHECK_ON_DISK == run) {
        ORBA_LOG(LOG_ERR, "Bad parameters: is network install: %d", 0);
        return -1;
    }
    // The checks wait for a run in progress too: -d mounts /tmpRoot, and -a reads back the recovery
    // patch, which the run in progress writes.
    UniqueFd lock = RunLockTake();
    switch (run) {
    case UPDT_RUN_CHECK_ON_DISK:
        return UPDTCheckOnDisk(ctx);
    case UPDT_RUN_RECOVERY_CHECK:
        return UPDTRecoveryCheck(flags.szRecoveryDir);
    case UPDT_RUN_PRECHECK:
        return UPDTPrecheck();
    case UPDT_RUN_HOOK_PRE:
        return UPDTHookRun(1);
    case UPDT_RUN_HOOK_POST:
        return UPDTHookRun(0);
    default:
        return UPDTUpgradeFlow(argc > 0 ? argv[0] : "", ctx);
    }
}
