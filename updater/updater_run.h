// updater/updater_run.h — what one run of the driver knows: the patch folder, the volume, the mode flags
// the command line and the machine set, and the version records the run read. The entry fills it from
// the command line, the flow holds it and hands it to its steps; the steps whose calls are fixed reach
// the run in progress through UPDTRunContext(). One process, one thread: there is one run at a time.
#pragma once

#include <string>

#include "updater/updater_util.h"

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

#define UPDT_INSTALLED_VERSION_FILE "/etc.defaults/VERSION"

// The installed system's /etc.defaults/VERSION as the run read it, once: its text, or what kept it
// from being read. Every key of the installed VERSION that the run asks for is answered from here.
struct UPDT_INSTALLED_VERSION {
    bool blRead = false;  // the read was made (whatever its outcome)
    bool blOpened = false;
    bool blLink = false;  // the name itself is a symbolic link
    int nErrno = 0;       // of the failed open or read
    int nErrCode = 0;     // the core error code the key reader stores for it
    std::string text;
};

struct UPDT_RUN_CONTEXT {
    char szUpdVolume[32] = "/volume1"; // -v, -r, -d; "/tmp" after -g on eMMC-booted models
    char szPatchDir[256] = "";         // the folder of the patch; the flow, -f and -b set it
    char szLang[8] = "enu";            // -l
    char szUpdaterPath[1024] = "";     // -p: the program's own path
    int blGroupUpdate = 0;             // -g
    int blNetworkInstall = 0;          // installer mode: "/initrd" is missing
    int blSupportEmmcBoot = 0;         // the capability "support_emmc_boot"
    UPDT_RUN_FLAGS flags{};
    // The records the analysis read: the patch's (used again by the staging) and the running system's.
    int blPatchInfo = 0;
    UPDT_PATCH_INFO patchInfo{};
    int blSysInfo = 0;
    UPDT_SYS_INFO sysInfo{};
    UPDT_INSTALLED_VERSION installed;
};

// The run in progress: the context a UpdtRunScope made current, or, outside any, one with the
// defaults that lives as long as the process.
UPDT_RUN_CONTEXT *UPDTRunContext();

// Makes a context the run in progress for its lifetime; the one before comes back afterwards.
class UpdtRunScope {
public:
    explicit UpdtRunScope(UPDT_RUN_CONTEXT &ctx);
    ~UpdtRunScope();
    UpdtRunScope(const UpdtRunScope &) = delete;
    UpdtRunScope &operator=(const UpdtRunScope &) = delete;

private:
    UPDT_RUN_CONTEXT *m_pPrevious;
};

// The installed VERSION of the run in progress, read on the first call of the run.
const UPDT_INSTALLED_VERSION &UPDTInstalledVersion();

// One key of the installed VERSION, answered as OLIBCFileGetKeyValue (flags 0) answers it for that
// file, error state included: strlen + 1, 0 when absent, -1 on error.
int UPDTInstalledKeyGet(const char *szKey, char *szValue, int cbValue);
