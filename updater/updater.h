// updater/updater.h — the driver's runs: the option parse, the choice of run, the single-task runs and
// the ordinary upgrade flow. What a run knows is its context (updater/updater_run.h).
#pragma once

#include "updater/updater_run.h"

// The run lock: the runs that change the system (the upgrade flow, -f, -b, -k and -p; not -h, -d and
// -a) hold an flock on this file for their whole length, and write their pid into it once they hold it.
#define UPDT_RUN_LOCK_FILE "/run/updater.lock"

// What the option parse decided. The parse stops at the first option that ends the program.
enum UPDT_PARSE_RESULT {
    UPDT_PARSE_CONTINUE = 0, // choose a run
    UPDT_PARSE_USAGE,        // -h
    UPDT_PARSE_FACTORY,      // -f DIR: the directory is in szTaskDir
    UPDT_PARSE_BIOS,         // -b DIR
    UPDT_PARSE_BAD,          // bad option, missing argument, bad -k word, over-long value
};

struct UPDT_PARSE_OUT {
    UPDT_PARSE_RESULT result;
    char szTaskDir[256]; // the directory of -f or -b
};

// Parses argv with the option string "hgxspv:ir:d:a:f:b:k:l:" into the context (its volume, language,
// program path, group mode and flags; the rest is left as it was). Logs the reason of a bad command
// line; writing the progress line is left to the caller.
void UPDTParseOptions(int argc, char **argv, UPDT_RUN_CONTEXT *pCtx, UPDT_PARSE_OUT *pOut);

enum UPDT_RUN {
    UPDT_RUN_CHECK_ON_DISK,
    UPDT_RUN_RECOVERY_CHECK,
    UPDT_RUN_BAD_CHECK_ON_DISK, // -d outside installer mode
    UPDT_RUN_PRECHECK,
    UPDT_RUN_HOOK_PRE,
    UPDT_RUN_HOOK_POST,
    UPDT_RUN_UPGRADE,
};
UPDT_RUN UPDTRunChoose(int blNetworkInstall, const UPDT_RUN_FLAGS *pFlags);

void UPDTPrintUsage();
int UPDTCheckOnDisk(const UPDT_RUN_CONTEXT &ctx);
int UPDTRecoveryCheck(const char *szDir);
// -f and -b: into szDir (kept as the context's patch folder), then the step.
int UPDTFactoryRun(UPDT_RUN_CONTEXT &ctx, const char *szDir);
int UPDTBiosRun(UPDT_RUN_CONTEXT &ctx, const char *szDir);

// The ordinary upgrade in the run context ctx, which must be the one in progress (UpdtRunScope):
// returns the exit code (0 or the code of the failed step).
int UPDTUpgradeFlow(const char *szArgv0, UPDT_RUN_CONTEXT &ctx);

// The whole program: what main returns. A run that changes the system first waits for any other
// such run of the program to end (UPDT_RUN_LOCK_FILE).
int UPDTMain(int argc, char **argv);
