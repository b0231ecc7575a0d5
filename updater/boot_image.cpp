#include "updater/boot_image.h"
#include "updater/boot_checksum.h"

#include "core/error.h"
#include "core/fs.h"
#include "core/proc.h"
#include "hardware/boot/boot_lock.h"
#include "updater/cksum/cksum_check_dir.h"
#include "updater/updater.h"
#include "updater/execute.h"
#include "updater/updater_util.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

static constexpr const char ORBA_UNIT[] = "boot_image";

const UPDT_BOOT_FILE grgUpdtBootFile[UPDT_BOOT_FILE_COUNT] = {
    {"zImage", "zImage", 0, 1},
    {"rd.gz", "rd.gz", 0, 1},
    {"vendor", "vender", 0, 0},
    {"grub_cksum.orba", "grub_cksum.orba", 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0},
    {"updater", "updater", 0, 0},
    {"VERSION", "VERSION", 0, 0},
    {"checksum.orba", "checksum.orba", 0, 0},
};

namespace {

// The child keeps the current directory, so patch-relative names and a relative volume resolve as
// they would from the patch directory. Operands follow "--": a volume named "-x" is still a path.
constexpr int kExecFlags = OLIBC_PROC_FLAGS_KEEP_DIR;

// cp writes through a link at its target: a link on the boot partition or in the backup folder would
// have the boot files written wherever it points, as root. Such a link is removed first.
int Copy(const char *szSource, const char *szTarget)
{
    std::string target = szTarget;
    if (UPDTIsRealDir(szTarget)) {
        const char *szSlash = strrchr(szSource, '/');
        target += '/';
        target += nullptr == szSlash ? szSource : szSlash + 1;
    }
    if (!UPDTLinkRemoved(target.c_str())) {
        ORBA_LOG(LOG_ERR, "Failed to remove link %s [%m]", target.c_str());
        return 1;
    }
    return OLIBCExecl("/bin/cp", kExecFlags, "-f", "--", szSource, szTarget, nullptr);
}

int Remove(const char *szPath) { return OLIBCExecl("/bin/rm", kExecFlags, "-f", "--", szPath, nullptr); }

int MakeDir(const char *szPath)
{
    return OLIBCExecl("/bin/mkdir", kExecFlags, "-p", "--", szPath, nullptr);
}

// What a shell's caller sees for a command's exit status: the status in the second byte. A command
// that could not be run or waited for (-1) stays -1.
int WaitStatus(int exitStatus) { return 0 < exitStatus ? exitStatus << 8 : exitStatus; }

// Beside a whole backup: the installed system's version file as it was when the backup was taken.
constexpr const char kInstalledVersion[] = "/etc.defaults/VERSION";
constexpr const char kBackupMark[] = ".installed-VERSION";

// The file's bytes; empty when it cannot be read.
std::string FileText(const char *szPath)
{
    std::string text;
    FILE *fp = fopen(szPath, "re");
    if (nullptr == fp) {
        return text;
    }
    char buf[4096];
    size_t cb;
    while (0 < (cb = fread(buf, 1, sizeof buf, fp))) {
        text.append(buf, cb);
    }
    if (ferror(fp)) {
        text.clear();
    }
    fclose(fp);
    return text;
}

bool FileTextWrite(const char *szPath, const std::string &text)
{
    FILE *fp = fopen(szPath, "we");
    if (nullptr == fp) {
        return false;
    }
    bool ok = text.size() == fwrite(text.data(), 1, text.size(), fp);
    return 0 == fclose(fp) && ok;
}

// A patch file that is a link must stay a file of the patch: one pointing out of it would have a
// file of the running system (a key, a password file) put on the boot partition.
bool InPatchDir(const char *szName)
{
    struct stat st;
    if (0 != lstat(szName, &st)) {
        return false;
    }
    if (!S_ISLNK(st.st_mode)) {
        return true;
    }
    char szDir[PATH_MAX];
    char szFile[PATH_MAX];
    if (nullptr == realpath(".", szDir) || nullptr == realpath(szName, szFile)) {
        return false;
    }
    size_t cbDir = strlen(szDir);
    if (1 == cbDir) {
        cbDir = 0;  // the patch directory is "/" itself
    }
    return 0 == strncmp(szFile, szDir, cbDir) && '/' == szFile[cbDir];
}

}  // namespace

int ORBABootInitPatch(UPDT_BOOT_FILE *rgBootFile, int count)
{
    for (int i = 0; i < count; ++i) {
        UPDT_BOOT_FILE &row = rgBootFile[i];
        struct stat st;
        if (0 != access(row.pszPatchName, F_OK)) {
            row.blInPatch = 0;
            if (row.blRequired) {
                ORBA_LOG(LOG_ERR, "Lake of %s for upgrade", row.pszPatchName);
                return -1;
            }
            char szPath[4096];
            snprintf(szPath, sizeof szPath, "%s/%s", UPDT_BOOT_MOUNT_POINT, row.pszPatchName);
            if (0 != stat(szPath, &st) && ENOENT != errno) {
                ORBA_LOG(LOG_ERR, "Failed to stat file %s", szPath);
                return -1;
            }
            continue;
        }
        // cp would wait forever on a FIFO (with the boot lock held and the partition half rewritten)
        // and cannot copy a folder or a device as a boot file: only a regular file is a patch file.
        if (0 != stat(row.pszPatchName, &st) || !S_ISREG(st.st_mode) || !InPatchDir(row.pszPatchName)) {
            syslog(LOG_ERR, "%s(%d): failed to stat file %s", __func__, __LINE__, row.pszPatchName);
            return -1;
        }
        row.blInPatch = 1;
    }
    return 0;
}

int ORBABootBackupPatch(UPDT_BOOT_FILE *rgBootFile, int count)
{
    char szBackup[4096];
    snprintf(szBackup, sizeof szBackup, "%s/%s", gszUpdVolume, UPDT_BOOT_BACKUP_DIR);
    // A link planted at the folder's name would take the saved boot files (and later the restore's
    // source) to wherever it points: the folder must be a real one on the volume.
    if (0 != MakeDir(szBackup) || !UPDTIsRealDir(szBackup)) {
        ORBA_LOG(LOG_ERR, "fail to create %s.", UPDT_BOOT_BACKUP_DIR);
        return -1;
    }
    // A backup that outlived its run (killed, or ended before the removal) holds the installed
    // system's boot files while the installed system is still the one it was taken from; the boot
    // partition may hold part of the new files by now, and saving those over it would leave a
    // rollback nothing old to put back. Its files stay; rows it lacks are saved as usual.
    const std::string mark = std::string(szBackup) + "/" + kBackupMark;
    const std::string installed = FileText(kInstalledVersion);
    const bool blKeep = !installed.empty() && FileText(mark.c_str()) == installed;
    if (blKeep) {
        ORBA_LOG(LOG_ERR, "%s holds the boot files of the installed system from an unfinished upgrade, kept",
                 szBackup);
    } else if (0 != unlink(mark.c_str()) && ENOENT != errno) {
        ORBA_LOG(LOG_ERR, "fail to backup images. unlink %s [%m]", mark.c_str());
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const UPDT_BOOT_FILE &row = rgBootFile[i];
        if (1 != row.blInPatch) {
            continue;
        }
        char szSource[4096];
        snprintf(szSource, sizeof szSource, "%s/%s", UPDT_BOOT_MOUNT_POINT, row.pszBootName);
        if (blKeep && UPDTPathPresent((std::string(szBackup) + "/" + row.pszBootName).c_str())) {
            continue;
        }
        // An optional file may be missing from the partition (a rollback then removes the new one);
        // one that is there and could not be saved (a link, the volume full) would be "restored" from
        // a partial copy, or not at all. A link is no file of the partition to save: cp would save what
        // it points to.
        if ((UPDTIsLink(szSource) || 0 != Copy(szSource, szBackup)) &&
            (row.blRequired || UPDTPathPresent(szSource))) {
            ORBA_LOG(LOG_ERR, "fail to backup images. %s", (std::string("cp -f ") + szSource + " " + szBackup).c_str());
            return -1;
        }
    }
    // The backup is whole here (every row saved, or absent from the partition): marked once its files are in.
    if (!installed.empty() && !blKeep && (0 != ORBASyncCmd(0) || !FileTextWrite(mark.c_str(), installed))) {
        ORBA_LOG(LOG_ERR, "failed to mark %s as whole", szBackup);
    }
    return 0;
}

int ORBABootInstallPatch(UPDT_BOOT_FILE *rgBootFile, int count, int blSmallUpdate)
{
    UPDT_SYS_INFO sysInfo{};
    UPDT_PATCH_INFO patchInfo{};
    int err = 0;
    if (0 != UPDTGetSystemInfo("/", &sysInfo, &err)) {
        ORBA_LOG(LOG_ERR, "Failed to get sys (/) info");
        return err;
    }
    if (0 != UPDTGetPatchInfo(gszPatchDir, &patchInfo, &err)) {
        ORBA_LOG(LOG_ERR, "Failed to get patch (%s) info", gszPatchDir);
        return err;
    }

    Remove(UPDT_BOOT_CHECKSUM_TMP);

    for (int i = 0; i < count; ++i) {
        const UPDT_BOOT_FILE &row = rgBootFile[i];
        if (1 != row.blInPatch || 0 == strcmp(row.pszBootName, UPDT_BOOT_CHECKSUM)) {
            continue;
        }
        bool removal = 0 == strcmp(row.pszPatchName, "updater") || 0 == strcmp(row.pszPatchName, "VERSION") ||
                       (0 == strcmp(row.pszPatchName, "hda1.tgz") && !gblSupportEmmcBoot);
        if (!removal && !blSmallUpdate) {
            // The lines whose name field is the boot name, not every line that mentions it.
            std::string selection = std::string("select ") + row.pszBootName + " from " UPDT_BOOT_CHECKSUM
                                    " >> " UPDT_BOOT_CHECKSUM_TMP;
            if (0 >= UPDTChecksumLinesAppend(UPDT_BOOT_CHECKSUM, row.pszBootName, UPDT_BOOT_CHECKSUM_TMP)) {
                ORBA_LOG(LOG_ERR, "Fail to get checksum. [%s]", selection.c_str());
                return -1;
            }
            ORBA_LOG(LOG_ERR, "checksum generated by [%s]", selection.c_str());
        }
        int rc;
        if (removal) {
            char szPath[4096];
            snprintf(szPath, sizeof szPath, "%s/%s", UPDT_BOOT_MOUNT_POINT, row.pszPatchName);
            ORBA_LOG(LOG_ERR, "file [%s/%s] is being removed", UPDT_BOOT_MOUNT_POINT, row.pszPatchName);
            rc = Remove(szPath);
        } else {
            ORBA_LOG(LOG_ERR, "file [%s] is being copied to [%s]", row.pszPatchName, UPDT_BOOT_MOUNT_POINT);
            rc = Copy(row.pszPatchName, UPDT_BOOT_MOUNT_POINT);
        }
        if (0 != rc) {
            ORBA_LOG(LOG_ERR, "fail to install patch.");
            return -1;
        }
        ORBA_LOG(LOG_ERR, "file [%s/%s] process done.", UPDT_BOOT_MOUNT_POINT, row.pszPatchName);
    }

    if (!blSmallUpdate) {
        char szCmd[4096];
        snprintf(szCmd, sizeof szCmd, "/bin/cp -f /tmp/%s.tmp %s/%s", UPDT_BOOT_CHECKSUM, UPDT_BOOT_MOUNT_POINT,
                 UPDT_BOOT_CHECKSUM);
        int rc = UPDTExecute(szCmd);
        if (0 > rc) {
            ORBA_LOG(LOG_ERR, "Cmd [%s] fail, ret = %d [%m]", szCmd, rc);
            return -1;
        }
        ORBA_LOG(LOG_ERR, "checksum file updated by [%s]", szCmd);
    }

    int rc = ORBASyncCmd(1);
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "ORBASyncCmd() fail, ret = %d", rc);
        return -1;
    }
    return 0;
}

int ORBABootVerifyPatch(const char *szDir)
{
    if (0 != CksumCheckDirDefault(szDir)) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
        return -1;
    }
    return 0;
}

namespace {

int RestoreRow(const UPDT_BOOT_FILE &row)
{
    ORBA_LOG(LOG_ERR, "Restoring [%s]", row.pszBootName);
    char szSaved[4096];
    char szTarget[4096];
    snprintf(szSaved, sizeof szSaved, "%s/%s/%s", gszUpdVolume, UPDT_BOOT_BACKUP_DIR, row.pszBootName);
    snprintf(szTarget, sizeof szTarget, "%s/%s", UPDT_BOOT_MOUNT_POINT, row.pszBootName);
    int rc;
    if (UPDTPathPresent(szSaved)) {
        rc = Copy(szSaved, szTarget);
        ORBA_LOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]", szSaved, szTarget, WaitStatus(rc));
    } else {
        // New with this patch: it goes. A file that is not there (never installed) is already restored.
        rc = (0 == unlink(szTarget) || ENOENT == errno) ? 0 : -1;
        ORBA_LOG(LOG_ERR, "Removing file [%s], result[%d]", szTarget, rc);
    }
    return rc;
}

}  // namespace

int ORBABootRestorePatch(UPDT_BOOT_FILE *rgBootFile, int count)
{
    // A copy can fail for want of space while later rows still hold new files larger than the old
    // ones (an install that filled the partition): cp has already emptied the target by then. After a
    // failed pass every row is put back once more, when the space of the others is free again.
    int result = 0;
    for (int pass = 0; pass < 2; ++pass) {
        result = 0;
        for (int i = 0; i < count; ++i) {
            const UPDT_BOOT_FILE &row = rgBootFile[i];
            if (1 != row.blInPatch) {
                ORBA_LOG(LOG_ERR, "Skip restoring [%s]", row.pszBootName);
            } else if (0 != RestoreRow(row)) {
                ORBA_LOG(LOG_ERR, "Restore [%s] fail, remove it from orbaboot", row.pszBootName);
                result = -1;
            }
        }
        if (0 == result) {
            break;
        }
    }
    return result;
}

int UPDTRemoveBootFile(const char *szName)
{
    BootMount mount{BootPartition::Two};
    if (!mount) {
        ORBA_LOG(LOG_ERR, "Failed to mount boot partition");
        return -1;
    }
    int result = 0;
    char szPath[4096];
    snprintf(szPath, sizeof szPath, "%s/%s", UPDT_BOOT_MOUNT_POINT, szName);
    if (UPDTPathPresent(szPath)) {
        int rc = Remove(szPath);
        if (0 != rc) {
            // The caller sees a wait status, as from a shell: the exit status in the second byte.
            int status = 0 < rc ? rc : 255;
            ORBA_LOG(LOG_ERR, "Failed to remove file:%s, Err[%d]", szPath, status);
            result = WaitStatus(status);
        }
    }
    return result;
}

int UPDTMountSystemRoot(const char *szDevice)
{
    int rc = MakeDir(UPDT_SYSTEM_ROOT);
    if (0 != rc && EEXIST != errno) {
        ORBA_LOG(LOG_ERR, "fail to make directory :%s", UPDT_SYSTEM_ROOT);
        return rc;
    }
    FS_INFO *pInfo = nullptr;
    int found = ORBAFSInfoGet(UPDT_SYSTEM_ROOT, &pInfo);
    if (1 == found && nullptr != pInfo && nullptr != szDevice && 0 == strcmp(pInfo->szDevice, szDevice)) {
        ORBA_LOG(LOG_ERR, "already mounted. dev=%s, path=%s", szDevice, UPDT_SYSTEM_ROOT);
        ORBAFSInfoFree(pInfo);
        return 0;
    }
    ORBAFSInfoFree(pInfo);
    rc = nullptr == szDevice ? 255 : OLIBCExecl("/bin/mount", kExecFlags, szDevice, UPDT_SYSTEM_ROOT, nullptr);
    if (0 != rc) {
        ORBA_LOG(LOG_ERR, "mount root partition failed. devPath=%s, path=%s", szDevice ? szDevice : "", UPDT_SYSTEM_ROOT);
        return 0 < rc ? rc : 255;
    }
    return 0;
}

int UPDTUnmount(const char *szMountPoint)
{
    if (nullptr == szMountPoint) {
        return 255;
    }
    int rc = OLIBCExecl("/bin/umount", kExecFlags, gblNetworkInstall ? "-f" : "-R", szMountPoint, nullptr);
    return 0 <= rc ? rc : 255;
}
