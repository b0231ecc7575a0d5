// updater/updater.h — the driver's process-wide settings and its runs: the option parse, the choice of
// run, the single-task runs and the ordinary upgrade flow. One process, one thread: the globals are set
// by the entry and the flow and read by every other unit of the driver without locking.
#pragma once

extern char gszUpdVolume[32];
extern char gszPatchDir[256];
extern char gszLang[8];
extern char gszUpdaterPath[1024];
extern int gblGroupUpdate;
extern int gblNetworkInstall;
extern int gblSupportEmmcBoot;

// The run lock: the runs that change the system (the upgrade flow, -f, -b, -k and -p; not -h, -d and
// -a) hold an flock on this file for their whole length, and write their pid into it once they hold it.
#define UPDT_RUN_LOCK_FILE "/run/updater.lock"

// Run flags of one invocation; all start at 0.
enum { UPDT_HOOK_NONE = 0, UPDT_HOOK_PRE = 1, UPDT_HOOK_POST = 2 };
struct UPDT_RUN_FLAGS {
    int blSmallUpdate;   // -r
    int blKeepMigration; // -i
    int blExtract;       // -x
    int blSuccessS;      // -s
    int blPrecheck;      // -p
    int nHook;           // -k pre / -k post
    int blCheckOnDisk;   // -d
    int blRecoveryCheck; // -a
    char szRecoveryDir[32];
};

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

// Parses argv with the option string "hgxspv:ir:d:a:f:b:k:l:" into the globals and *pFlags. Logs the
// reason of a bad command line; writing the progress line is left to the caller.
void UPDTParseOptions(int argc, char **argv, UPDT_RUN_FLAGS *pFlags, UPDT_PARSE_OUT *pOut);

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
int UPDTCheckOnDisk();
int UPDTRecoveryCheck(const char *szDir);
int UPDTFactoryRun(const char *szDir);
int UPDTBiosRun(const char *szDir);

// The ordinary upgrade: returns the exit code (0 or the code of the failed step).
int UPDTUpgradeFlow(const char *szArgv0, const UPDT_RUN_FLAGS *pFlags);

// The whole program: what main returns. A run that changes the system first waits for any other
// such run of the program to end (UPDT_RUN_LOCK_FILE).
int UPDTMain(int argc, char **argv);
