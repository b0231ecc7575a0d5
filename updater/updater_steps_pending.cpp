// Stand-ins for the steps of updater_steps.h whose units are not part of this build yet. A stand-in
// never reports work it did not do: it fails loudly, except where the step is defined to do nothing for
// the input at hand (no BIOS image, no boot-loader configuration, nothing to stage): then it does just
// that and says so. Each function here goes away when its unit comes in.
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "core/credentials.h"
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

int UPDTMoveExtractPackages(UPDT_PATCH_INFO *pPatchInfo, int extract)
{
    static constexpr const char *rgszStaged[] = {"hda1.tgz", "packages", "indexdb.txz", "orbahdpack_img.txz",
                                                 "sas_fw_upgrade_tool"};
    bool blSomething = false;
    for (const char *szName : rgszStaged) {
        char szPath[512];
        snprintf(szPath, sizeof szPath, "%s/%s", gszPatchDir, szName);
        if (PathExists(szPath)) {
            ORBA_LOG(LOG_ERR, "%s of the patch cannot be staged on %s", szName, gszUpdVolume);
            blSomething = true;
        }
    }
    if (nullptr == pPatchInfo || blSomething) {
        NotAvailable(extract ? "the extraction of the system archive" : "the staging of the system archive");
        UPDTRemoveUpgradeFiles();
        return -1;
    }
    ORBA_LOG(LOG_ERR, "the patch holds no system archive and no package images: nothing to stage");
    UPDTProgressSet('C', 70);
    return 0;
}

void UPDTRemoveUpgradeFiles()
{
    static constexpr const char *rgszStaged[] = {"OrbaUpgrade.tar",        "OrbaUpgrade.tar.gz",
                                                 "OrbaUpgradePackages",    "OrbaUpgradeIndexdb.txz",
                                                 "OrbaUpgradeOrbahdpackImg.txz", "sas_fw_upgrade_tool"};
    for (const char *szName : rgszStaged) {
        char szPath[512];
        snprintf(szPath, sizeof szPath, "%s/%s", gszUpdVolume, szName);
        if (PathExists(szPath)) {
            ORBA_LOG(LOG_ERR, "%s stays: the removal of staged files is not available in this build", szPath);
        }
    }
}

int UPDTSysMigrationBackup()
{
    NotAvailable("the copy of the boot images for a later system migration");
    return -1;
}

void UPDTDumpPgsql()
{
    static constexpr const char kScript[] = "/tmp/.@DDPGDUMP.sh";
    long build = InstalledBuild();
    if (0 > build) {
        ORBA_LOG(LOG_ERR, "Failed to get build number");
        unlink(kScript);
        ORBA_LOG(LOG_ERR, "Failed to dump pgsql database.");
        return;
    }
    if (5873 < build) {
        unlink(kScript);  // a stale script of an earlier run
        return;
    }
    NotAvailable("the PostgreSQL dump");
    ORBA_LOG(LOG_ERR, "Failed to dump pgsql database.");
}

void UPDTResetUpgradeReason(const char *szBuild)
{
    ORBA_LOG(LOG_ERR, "Start reset reason for v.%s ", nullptr == szBuild ? "" : szBuild);
    NotAvailable("the reset of the jxm-upgrade reason of the package services");
}

int VirtClusterIsRunning()
{
    ENTERCriticalSection;
    int r = OLIBCFileCheckKeyValue("/usr/orba/etc/vkq/vkqinfo.conf", "runvkq", "yes", 0);
    LEAVECriticalSection;
    return 1 == r ? 1 : 0;
}

int VirtClusterUpgradePrepare()
{
    NotAvailable("the virtualization cluster upgrade preparation");
    return -1;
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
