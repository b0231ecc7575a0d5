// updater/updater_hook.h — the hook runs around an upgrade (`updater -k pre`, `-k post`): each walks a
// constant table of actions, every action in a forked child of its own, gated by the build of the
// installed system so that a patch runs an action only when it comes from a system old enough to need
// it. A hard pre-upgrade action that fails ends the walk with its result; soft ones and post-upgrade
// ones are logged and passed by.
#pragma once

#include <cstdint>

enum { UPDT_HOOK_SOFT = 1, UPDT_HOOK_HARD = 2 };

struct UPDT_HOOK {
    uint32_t gate;      // the build up to which the action runs; 0: always
    int (*action)();    // a row without an action ends the table
    uint32_t type;      // UPDT_HOOK_SOFT or UPDT_HOOK_HARD
};

extern const UPDT_HOOK gUPDTPreHooks[];
extern const UPDT_HOOK gUPDTPostHooks[];

// isPre 1: the pre-upgrade table, else the post-upgrade table. 0, or for the pre table the result of
// the first hard action that failed; such a run, which stops the upgrade, puts back the legacy-sealed
// vault on a system old enough for the vault's re-seal.
int UPDTHookRun(int isPre);
// The walk of UPDTHookRun over any table, with the installed build given.
int UPDTHookWalk(const UPDT_HOOK *table, int isPre, uint64_t build);
// Applies the gate and runs the row's action: 0 (done or skipped) or the action's non-zero result;
// -1 for a NULL row.
int UPDTHookExecute(const UPDT_HOOK *hook, uint64_t build);
// The action in a child with its standard streams on /dev/null: the child's exit status (so only the
// low 8 bits of the action's result), or -1 when it could not be forked or waited for, or was killed.
int UPDTHookActionRun(const UPDT_HOOK *hook);
