// updater/factory_bios.cpp — boot-loader configuration on the factory partition and the BIOS flash.
#include "updater/factory_bios.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/device_read.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/fixed_name.h"
#include "core/kv_read.h"
#include "core/path.h"
#include "core/proc.h"
#include "hardware/boot/boot_lock.h"
#include "hardware/system/system.h"
#include "updater/cksum/cksum_check_dir.h"
#include "updater/boot_checksum.h"
#include "updater/updater_run.h"
#include "updater/updater_util.h"

static constexpr const char ORBA_UNIT[] = "factory_bios";

namespace {

constexpr const char kBootMount[] = ORBA_BOOT_MOUNT_POINT;
constexpr const char kBootLoaderConf[] = "OrbaBootLoader.conf";
constexpr const char kGrubVerFile[] = "GRUB_VER";
constexpr const char kGrubVerKey[] = "GRUB_VERSION";
constexpr const char kChecksumList[] = "checksum.orba";
constexpr const char kEfiBootDir[] = "EFI/boot/";
constexpr const char kBiosModulePath[] = "/lib/modules/" UPDT_BIOS_MODULE_FILE;
constexpr int kVerifyFailed = 21;

// The patch's checksum lines of the configuration go to /tmp/<list>.boot1, picked by their name field
// as the boot-file install picks its lines. The name is fixed and /tmp is shared, so whatever stands
// there (an old file, a link, another user's folder) goes and the file is made anew by this run.
// 0 when the list names the configuration; else the status grep gives for it: 1 for no such line,
// 2 when a file cannot be read or written.
int ChecksumLineSelect()
{
    char szOut[64];
    snprintf(szOut, sizeof szOut, "/tmp/%s.boot1", kChecksumList);
    UniqueFd out{OrbaFixedFileCreate(szOut, O_WRONLY | O_APPEND)};
    if (!out) {
        ORBA_LOG(LOG_ERR, "Failed to create %s [%m]", szOut);
        return 2;
    }
    int nLines = UPDTChecksumLinesAppendFd(kChecksumList, kBootLoaderConf, out.get());
    if (0 != out.Close()) {
        return 2;
    }
    return 0 < nLines ? 0 : 0 == nLines ? 1 : 2;
}

// The version of the mounted factory partition's GRUB_VER, seeded from the patch when absent.
int FactoryGrubVersion()
{
    char szPath[128];
    if (!OrbaPathJoin(szPath, kBootMount, kGrubVerFile)) {
        ORBA_LOG(LOG_ERR, "Failed to get old GRUB version");
        return UPDT_GRUB_VERSION_UNREADABLE;
    }
    // Only a file that is not there is seeded: one that cannot be looked at is not copied over, and
    // gives the version of a failed read.
    struct stat st;
    if (0 != stat(szPath, &st)) {
        if (ENOENT != errno) {
            ORBA_LOG(LOG_ERR, "Failed to get old GRUB version");
            return UPDT_GRUB_VERSION_UNREADABLE;
        }
        ORBA_LOG(LOG_ERR, "GRUB version file %s does not exist", szPath);
        if (!OrbaPathExists(kGrubVerFile)) {
            ORBA_LOG(LOG_ERR, "new GRUB version file does not exist");
            return UPDT_GRUB_VERSION_UNREADABLE;
        }
        // The seed lands whole or not at all: a copy cut short (a signal, a full partition) would stay
        // for good as a version that cannot be read, and no later run would update the configuration
        // by version. A failed seed shows up as an unreadable version below, and the next run seeds
        // again.
        if (0 != OrbaDurableCopy(kGrubVerFile, szPath)) {
            ORBA_LOG(LOG_ERR, "Failed to copy %s to %s, err=%m", kGrubVerFile, szPath);
        }
    }
    int version = UPDTGrubVersionRead(szPath);
    if (0 > version) {
        ORBA_LOG(LOG_ERR, "Failed to get old GRUB version");
        return UPDT_GRUB_VERSION_UNREADABLE;
    }
    return 0 == version ? UPDT_GRUB_VERSION_UNREADABLE : version;
}

int PatchGrubVersion()
{
    if (!OrbaPathExists(kGrubVerFile)) {
        ORBA_LOG(LOG_ERR, "GRUB version file does not exist");
        return UPDT_GRUB_VERSION_INVALID;
    }
    int version = UPDTGrubVersionRead(kGrubVerFile);
    if (0 > version) {
        ORBA_LOG(LOG_ERR, "Failed to get build number");
        return UPDT_GRUB_VERSION_INVALID;
    }
    return 0 == version ? UPDT_GRUB_VERSION_INVALID : version;
}

bool RealDirectory(const char *szRoot, const char *szRel)
{
    char szPath[128];
    return OrbaPathJoin(szPath, szRoot, szRel) && OrbaIsRealDir(szPath);
}

// false when a link at szDir/szName cannot be removed.
bool LinkRemoved(const char *szDir, const char *szName)
{
    char szPath[256];
    snprintf(szPath, sizeof szPath, "%s%s", szDir, szName);
    return OrbaLinkRemoved(szPath);
}

// Copies the configuration onto the mounted factory partition: 0 or -1.
int CopyBootLoaderConf()
{
    int status = ChecksumLineSelect();
    if (0 != status) {
        // The patch's list does not vouch for the file: it is not put on the boot loader's partition.
        ORBA_LOG(LOG_ERR, "Failed to get checksum of %s, Error[%d]", kBootLoaderConf, status);
        return -1;
    }
    // ... and a configuration cut short is not the one it vouches for.
    if (!UPDTChecksumListAgreesFile(kChecksumList, kBootLoaderConf, kBootLoaderConf)) {
        ORBA_LOG(LOG_ERR, "Failed to update GRUB, %s is not the patch's own", kBootLoaderConf);
        return -1;
    }
    char szDir[128];
    if (!OrbaPathJoin(szDir, kBootMount, kEfiBootDir)) {
        ORBA_LOG(LOG_ERR, "Failed to update GRUB, %s/%s is not a folder of the partition", kBootMount, kEfiBootDir);
        return -1;
    }
    // mkdir and cp follow links: a link on the partition at EFI, EFI/boot or the configuration itself
    // would have the folder made and the file written outside the partition, as root.
    bool blInside = !UPDTBootEfiLinked();
    if (blInside) {
        OLIBCExecl("/bin/mkdir", OLIBC_PROC_FLAGS_KEEP_DIR, "-p", szDir, nullptr);
    }
    if (!blInside || !RealDirectory(kBootMount, "EFI") || !RealDirectory(kBootMount, "EFI/boot") ||
        !LinkRemoved(szDir, kBootLoaderConf)) {
        ORBA_LOG(LOG_ERR, "Failed to update GRUB, %s is not a folder of the partition", szDir);
        return -1;
    }
    // The boot loader reads the file at its name: the copy goes into a temporary beside it and takes
    // the name only when whole, so a partition that fills up half-way keeps the old configuration.
    // Temporaries of a copy that was killed before its rename go first, with the room they hold.
    char szTarget[256];
    snprintf(szTarget, sizeof szTarget, "%s%s", szDir, kBootLoaderConf);
    if (0 < OrbaTempFileLeftoversRemove(szDir, kBootLoaderConf)) {
        ORBA_LOG(LOG_ERR, "fail to remove the leftover temporaries of %s [%m]", szTarget);
    }
    OrbaAtomicFile file;
    if (!file.Open(szTarget)) {
        ORBA_LOG(LOG_ERR, "Failed to update GRUB, no temporary beside %s [%m]", szTarget);
        return -1;
    }
    status = OLIBCExecl("/bin/cp", OLIBC_PROC_FLAGS_KEEP_DIR, "-af", kBootLoaderConf, file.TempPath(), nullptr);
    if (0 != status) {
        ORBA_LOG(LOG_ERR, "Failed to update GRUB, Error[%d]", status);
        return -1;
    }
    // What cp wrote counts once the device holds the patch's bytes: the commit's own read-back holds
    // the device against the page cache, which may have let the lost pages go.
    if (0 != OrbaSameOnDevice(file.TempPath(), kBootLoaderConf)) {
        ORBA_LOG(LOG_ERR, "Failed to update GRUB, %s is not on the device as copied [%m]", file.TempPath());
        return -1;
    }
    // The mode cp gave the copy (the patch file's, as far as the partition keeps modes) stays.
    struct stat st;
    if (0 != fstat(file.fd(), &st) || OrbaCommit::Done != file.Commit(st.st_mode)) {
        ORBA_LOG(LOG_ERR, "Failed to update GRUB, %s not put in place [%m]", szTarget);
        return -1;
    }
    return 0;
}

// Mounts partition 1, verifies it with the mask and gives it back: 0 or -1.
int VerifyFactoryPartition(int mask)
{
    BootMount mount(BootPartition::One);
    if (!mount) {
        ORBA_LOG(LOG_ERR, "Failed to mount factory partition");
        return -1;
    }
    int result = ORBAFactoryVerifyPatch(mask);
    if (0 != mount.release()) {
        ORBA_LOG(LOG_ERR, "Failed to unlock factory partition");
    }
    return result;
}

// Everything of the BIOS update but the module's unload: 0 or -1.
int FlashBios()
{
    // Only an image that is not there skips the flash: one that cannot be looked at may be there, and
    // a BIOS left old under a system that wants the new one is a failed update, not a skipped one.
    switch (OrbaPathLook(UPDT_BIOS_IMAGE)) {
    case OrbaLook::Absent:
        ORBA_LOG(LOG_ERR, "No image provided, skip BIOS updating. System updating sequence continue...\n");
        return 0;
    case OrbaLook::Failed:
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to look at %s, err=%m", UPDT_BIOS_IMAGE);
        return -1;
    case OrbaLook::Present:
        break;
    }
    char szModel[32];
    if (0 != ORBAHWModelNameGet(szModel, sizeof szModel)) {
        ORBA_LOG(LOG_ERR, "Failed to get model");
        return -1;
    }
    struct utsname uts;
    if (0 != uname(&uts)) {
        ORBA_LOG(LOG_ERR, "fail to get architecture type");
        return -1;
    }
    if (!OrbaPathExists(UPDT_BIOS_SETTINGS) || !OrbaPathExists(UPDT_BIOS_TOOL) || !OrbaPathExists(kBiosModulePath)) {
        ORBA_LOG(LOG_ERR, "Bios upgrade needed file not exist, skip BIOS updating");
        return -1;
    }
    // An image that the patch's list names and that is not as listed (a download cut short) is never
    // flashed.
    if (!UPDTChecksumListAgreesFile(kChecksumList, UPDT_BIOS_IMAGE, UPDT_BIOS_IMAGE)) {
        return -1;
    }
    if (0 != mknod("/dev/mem", S_IFCHR | 0640, makedev(1, 1)) && EEXIST != errno) {
        ORBA_LOG(LOG_ERR, "fail to mknod /dev/mem, errno=%d", errno);
        return -1;
    }
    if (0 != OLIBCExeclIsolated("/sbin/insmod", kBiosModulePath, nullptr)) {
        ORBA_LOG(LOG_ERR, "insert module failed!");
        return -1;
    }
    // The tool is the patch's own file in the current directory, run with fixed arguments. A BIOS cut
    // half way is a machine that never starts again: a signal to the run waits for the tool's end.
    int status = OLIBCExecl("./" UPDT_BIOS_TOOL, OLIBC_PROC_FLAGS_KEEP_DIR | OLIBC_PROC_MUST_FINISH, UPDT_BIOS_IMAGE,
                            "-BIOS", "-ALL", "-N", nullptr);
    // The tool reports a written image with 0 or 4.
    if (0 == status || 4 == status) {
        return 0;
    }
    OLIBC_ERR_SET(OLIBC_ERR_EXEC);
    ORBA_LOG(LOG_ERR, "%s failed! %d", "./" UPDT_BIOS_TOOL " " UPDT_BIOS_IMAGE " -BIOS -ALL -N", status);
    return -1;
}

}  // namespace

int UPDTGrubVersionRead(const char *szFile)
{
    char szValue[32] = "";
    if (0 >= OLIBCFileGetKeyValue(szFile, kGrubVerKey, szValue, sizeof szValue, 0)) {
        return -1;
    }
    errno = 0;
    long version = strtol(szValue, nullptr, 10);
    if (0 != errno || 1 > version || 99 < version) {
        return 0;
    }
    return static_cast<int>(version);
}

int UPDTUpdateGrub()
{
    int factoryVersion = UPDT_GRUB_VERSION_NO_CONFIG;
    // A configuration that cannot be looked at is not taken for one the patch does not bring: the
    // factory partition would keep the old one for good.
    const OrbaLook conf = OrbaPathLook(kBootLoaderConf);
    if (OrbaLook::Failed == conf) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to look at %s, err=%m", kBootLoaderConf);
        return -1;
    }
    bool blHasConf = OrbaLook::Present == conf;
    if (!blHasConf) {
        ORBA_LOG(LOG_ERR, "GRUB upgrade needed file %s does not exist", kBootLoaderConf);
    }

    // The model name is not needed further; a platform that cannot tell it is left alone.
    char szModel[32];
    if (0 != ORBAHWModelNameGet(szModel, sizeof szModel)) {
        ORBA_LOG(LOG_ERR, "Failed to get HW version");
        return 0;
    }
    char szBuild[1024] = "";
    if (0 >= UPDTInstalledKeyGet("buildnumber", szBuild, sizeof szBuild)) {
        ORBA_LOG(LOG_ERR, "Failed to get build number");
        return 0;
    }
    long build = strtol(szBuild, nullptr, 10);

    if (blHasConf) {
        BootMount mount(BootPartition::One);
        if (!mount) {
            ORBA_LOG(LOG_ERR, "Failed to mount factory partition");
            factoryVersion = UPDT_GRUB_VERSION_UNREADABLE;
        } else {
            factoryVersion = FactoryGrubVersion();
            if (0 != mount.release()) {
                ORBA_LOG(LOG_ERR, "Failed to unlock factory partition");
            }
        }
    }
    int patchVersion = PatchGrubVersion();

    BootMount mount(BootPartition::One);
    if (!mount) {
        ORBA_LOG(LOG_ERR, "Failed to mount factory partition");
        return -1;
    }
    int result = 0;
    if (UPDT_GRUB_ALWAYS_COPY_BUILD >= build || factoryVersion < patchVersion) {
        result = CopyBootLoaderConf();
    }
    if (0 != mount.release()) {
        ORBA_LOG(LOG_ERR, "Failed to unlock boot partition");
        result = -1;
    }
    return result;
}

int ORBAFactoryVerifyPatch(int mask)
{
    if (0 >= mask) {
        syslog(LOG_ERR, "%s(%d): invalid parameters.", __func__, __LINE__);
        return -1;
    }
    // From the device, as the boot partition's verification reads.
    if (mask & 1) {
        char szDir[128];
        if (!OrbaPathJoin(szDir, kBootMount, kEfiBootDir) || 0 != CksumCheckDirFromDevice(szDir)) {
            syslog(LOG_ERR, "%s(%d): fail to verify checksum.", __func__, __LINE__);
            return -1;
        }
    }
    if (1 < mask && 0 != CksumCheckDirFromDevice(kBootMount)) {
        syslog(LOG_ERR, "%s(%d): fail to verify checksum.", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int UPDTUpdateFactoryPartitionWith(int (*pfnUpdate)(), int *pStopFlag)
{
    int stopDummy = 0;
    if (nullptr == pStopFlag) {
        pStopFlag = &stopDummy;
    }
    *pStopFlag = 0;
    if (nullptr == pfnUpdate) {
        return -1;
    }
    int result = -1;
    for (int nTry = 0; nTry < UPDT_FACTORY_TRIES; ++nTry) {
        result = pfnUpdate();
        if (0 == result) {
            return 0;
        }
        if (0 > result) {
            ORBA_LOG(LOG_INFO, "failed to update factory partition, retry %d", nTry);
            continue;
        }
        if (0 == VerifyFactoryPartition(result)) {
            return 0;
        }
        ORBA_LOG(LOG_ERR, "failed to verify images, retry %d", nTry);
        result = kVerifyFailed;
        if (UPDTRunContext()->blGroupUpdate) {
            *pStopFlag = 1;
            return result;
        }
    }
    return result;
}

int UPDTUpdateFactoryPartition(int *pStopFlag)
{
    return UPDTUpdateFactoryPartitionWith(UPDTUpdateGrub, pStopFlag);
}

int UPDTUpdateBios()
{
    int result = FlashBios();
    OLIBCExeclIsolated("/sbin/rmmod", UPDT_BIOS_MODULE_NAME, nullptr);
    return result;
}

int UPDTUpdateBiosEntry()
{
    return UPDTUpdateBios();
}
