// Stand-ins for the steps of updater_steps.h whose units are not part of this build yet. A stand-in
// never reports work it did not do: it fails loudly, except where the step is defined to do nothing for
// the input at hand (no BIOS image, no boot-loader configuration, nothing to stage): then it does just
// that and says so. Each function here goes away when its unit comes in.
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "core/kv_read.h"
#include "core/proc.h"
#include "hardware/boot/boot_lock.h"
#include "updater/output.h"
#include "updater/updater.h"
#include "updater/updater_steps.h"

static constexpr const char ORBA_UNIT[] = "updater_steps_pending";

namespace {

void NotAvailable(const char *szStep)
{
    ORBA_LOG(LOG_ERR, "%s is not available in this build", szStep);
}

bool PathExists(const char *szPath)
{
    struct stat st;
    return 0 == stat(szPath, &st);
}

// The installed build number, or -1 when it cannot be read.
long InstalledBuild()
{
    char szBuild[1024] = "";
    if (0 >= OLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", szBuild, sizeof szBuild, 0)) {
        return -1;
    }
    return strtol(szBuild, nullptr, 10);
}

void UnloadFlashModule()
{
    OLIBCExeclIsolated("/sbin/rmmod", "phy_alloc", nullptr);
}

}  // namespace

int UPDTUpdateFactoryPartition(int *pStopFlag)
{
    if (nullptr != pStopFlag) {
        *pStopFlag = 0;
    }
    // Without a boot-loader configuration in the patch, an installed build above 25344 gets nothing
    // copied: the step only takes the factory partition and gives it back.
    if (!PathExists("OrbaBootLoader.conf")) {
        ORBA_LOG(LOG_ERR, "GRUB upgrade needed file %s does not exist", "OrbaBootLoader.conf");
        if (25344 < InstalledBuild()) {
            if (0 != ORBABootPartition1Mount()) {
                ORBA_LOG(LOG_ERR, "Failed to mount factory partition");
                return -1;
            }
            if (0 != ORBABootPartition1Umount()) {
                ORBA_LOG(LOG_ERR, "Failed to unlock boot partition");
                return -1;
            }
            return 0;
        }
    }
    NotAvailable("the factory partition and boot loader update");
    return -1;
}

int UPDTUpdateBios()
{
    int result = 0;
    if (!PathExists("bios.ROM")) {
        ORBA_LOG(LOG_ERR, "No image provided, skip BIOS updating. System updating sequence continue...\n");
    } else {
        NotAvailable("the BIOS update");
        result = -1;
    }
    UnloadFlashModule();
    return result;
}

int UPDTPrecheck()
{
    NotAvailable("the precheck");
    return 62;
}

int UPDTHookRun(int isPre)
{
    NotAvailable(1 == isPre ? "the pre-upgrade hook table" : "the post-upgrade hook table");
    return -1;
}

int UPDTExpansionFwUpdate()
{
    ORBA_LOG(LOG_ERR, "enclosure support is not available in this build: the firmware of the expansion "
                      "enclosures cannot be updated");
    return 66;
}
