// The hook runner and its two tables. Actions share nothing in memory with the runner or with each
// other: each runs in its own child, which the runner waits for before the next one starts.
#include "updater/updater_hook.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "core/error.h"
#include "core/proc.h"
#include "core/proc_child.h"
#include "updater/pki_vault.h"
#include "updater/updater_hook_pre_lib.h"
#include "updater/updater_run.h"
#include "updater/virt_cluster.h"

static constexpr const char ORBA_UNIT[] = "updater_hook";

const UPDT_HOOK gUPDTPreHooks[] = {
    {0, UPDTHookVirtClusterCheck, UPDT_HOOK_HARD},
    {0, UPDTHookHaPreparePeerLegacy, UPDT_HOOK_HARD},
    {0, UPDTHookHaPreparePeer, UPDT_HOOK_HARD},
    {0, UPDTHookCopyRemoteDiskInfo, UPDT_HOOK_HARD},
    {23722, UpdateOrbaPKIVaultKey, UPDT_HOOK_SOFT},
    {25000, UPDTHookKptiSync, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

const UPDT_HOOK gUPDTPostHooks[] = {
    {0, UPDTHookVirtClusterRollback, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

namespace {

// The installed build, 64 bits wide: a build above 2^32-1 cut to 32 bits would read as an old one
// and run the gated actions. A value out of range (or negative, which strtoull would turn around) is
// no build, like one that cannot be read.
uint64_t InstalledBuild()
{
    char szBuild[16] = "";
    if (0 > UPDTInstalledKeyGet("buildnumber", szBuild, sizeof szBuild)) {
        ORBA_LOG(LOG_ERR, "Failed to get buildnum from %s", UPDT_INSTALLED_VERSION_FILE);
        return 0;
    }
    errno = 0;
    const unsigned long long build = strtoull(szBuild, nullptr, 10);
    if (ERANGE == errno || nullptr != strchr(szBuild, '-')) {
        ORBA_LOG(LOG_ERR, "Failed to get buildnum from %s", UPDT_INSTALLED_VERSION_FILE);
        return 0;
    }
    return build;
}

// Whether the installed build is one the vault's re-seal is run for (its row's gate passes).
bool VaultResealGated(uint64_t build)
{
    for (const UPDT_HOOK *row = gUPDTPreHooks; nullptr != row->action; ++row) {
        if (UpdateOrbaPKIVaultKey == row->action) {
            return 0 == row->gate || row->gate >= build;
        }
    }
    return false;
}

}  // namespace

int UPDTHookActionRun(const UPDT_HOOK *hook)
{
    if (nullptr == hook || nullptr == hook->action) {
        ORBA_LOG(LOG_ERR, "bad parameter");
        return -1;
    }
    OLIBCChildWaitable waitable;
    const pid_t pid = OLIBCProcFork();
    if (0 > pid) {
        ORBA_LOG(LOG_ERR, "fork failed");
        return -1;
    }
    if (0 == pid) {
        const int rc = hook->action();
        fflush(nullptr);
        // Not exit(): the parent's atexit handlers and static objects are the parent's to run.
        _exit(rc & 0xff);
    }
    int status = 0;
    if (0 != OLIBCProcWaitChild(pid, &status)) {
        ORBA_LOG(LOG_ERR, "failed to wait for hook action %d", static_cast<int>(pid));
        return -1;
    }
    // A crashed action did not do its work: its status byte would read 0.
    if (!WIFEXITED(status)) {
        ORBA_LOG(LOG_ERR, "hook action %d was killed by signal %d", static_cast<int>(pid),
                 WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return -1;
    }
    return WEXITSTATUS(status);
}

int UPDTHookExecute(const UPDT_HOOK *hook, uint64_t build)
{
    if (nullptr == hook) {
        ORBA_LOG(LOG_ERR, "bad parameter");
        return -1;
    }
    if (0 != hook->gate) {
        if (hook->gate < build) {
            return 0;
        }
        ORBA_LOG(LOG_ERR, "execute hook action for version: %d", static_cast<int>(hook->gate));
    }
    const int err = UPDTHookActionRun(hook);
    if (0 != err) {
        ORBA_LOG(LOG_ERR, "failed to execute action: %d", static_cast<int>(hook->gate));
    }
    return err;
}

int UPDTHookWalk(const UPDT_HOOK *table, int isPre, uint64_t build)
{
    for (const UPDT_HOOK *row = table; nullptr != row && nullptr != row->action; ++row) {
        const int err = UPDTHookExecute(row, build);
        if (0 == err) {
            continue;
        }
        if (1 != isPre) {
            ORBA_LOG(LOG_ERR, "post-hook of version %d failed, err=%d", static_cast<int>(row->gate), err);
        } else if (UPDT_HOOK_HARD == row->type) {
            ORBA_LOG(LOG_ERR, "upgrade flow is interruptted by hard type pre-hook, err=%d", err);
            return err;
        }
    }
    return 0;
}

int UPDTHookRun(int isPre)
{
    const uint64_t build = InstalledBuild();
    if (1 != isPre) {
        return UPDTHookWalk(gUPDTPostHooks, isPre, build);
    }
    const int err = UPDTHookWalk(gUPDTPreHooks, isPre, build);
    // A pre-hook run that stops the upgrade leaves the old system in place, and it derives only the
    // legacy key: a vault re-sealed for the upgrade (now or by an earlier run) gets its
    // legacy-sealed file back, as at the end of a failed upgrade.
    if (0 != err && VaultResealGated(build)) {
        PKIVaultLegacySettle(0);
    }
    return err;
}
