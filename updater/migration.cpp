// The copy of the patch's boot files to the system partition for a later system migration, the dump of
// the PostgreSQL data of old installed builds, and the removal of the "jxm-upgrade" reason from the
// package services of build 7135. None of them decides the exit code: the flow does.
#include "updater/migration.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/list.h"
#include "core/path.h"
#include "core/proc.h"
#include "core/servicecfg.h"
#include "hardware/disk/disk_path.h"
#include "updater/boot_checksum.h"
#include "updater/boot_image.h"
#include "core/all_io.h"
#include "core/fd.h"
#include "core/atomic_file.h"
#include "core/device_read.h"
#include "core/fixed_name.h"
#include "core/written_out.h"
#include "updater/staging.h"
#include "updater/updater_run.h"

static constexpr const char ORBA_UNIT[] = "updater_migration";

namespace {

namespace fs = std::filesystem;

constexpr const char kMigrationDir[] = "/.orba/patch";
constexpr const char kCollected[] = "/tmp/checksum.orba.recover";
constexpr const char kPgDumpScript[] = "/tmp/.@DDPGDUMP.sh";
constexpr const char kReason[] = "jxm-upgrade";
constexpr int kPatchFileBytes = 8192;

// Collected lines go into a file made here and now: whatever someone else put at the fixed /tmp name
// (a file, a link, a folder) goes first, and root's own file cannot be replaced by them afterwards.
bool CollectedFileCreate(const char *szCollected)
{
    UniqueFd fd{OrbaFixedFileCreate(szCollected)};
    if (!fd) {
        ORBA_LOG(LOG_ERR, "failed to create %s [%m]", szCollected);
        return false;
    }
    return true;
}

// The lines of szList for the files below the folder szDir, by their paths under the patch
// ("sas_fw_upgrade_tool/..."): the patch never lists the folder itself, so its name alone would select
// nothing. Files in name order; the number of lines, or -1.
int TreeLinesAppend(const char *szList, const char *szDir, const char *szOut)
{
    std::error_code ec;
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(szDir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_directory(ec) || it->is_symlink(ec)) {
            names.push_back(it->path().string());
        }
    }
    if (ec) {
        return -1;
    }
    std::sort(names.begin(), names.end());
    int nLines = 0;
    for (const std::string &name : names) {
        int n = UPDTChecksumLinesAppend(szList, name.c_str(), szOut);
        if (0 > n) {
            return -1;
        }
        nLines += n;
    }
    return nLines;
}

bool CopyEntries(const char *szStaging, const char (*rgszNames)[UPDT_PATCH_FILE_ROW], int count,
                 const char *szPatchList, const char *szCollected)
{
    for (int i = 0; i < count; ++i) {
        const char *szName = rgszNames[i];
        if (0 != OLIBCExecl("/bin/cp", OLIBC_PROC_FLAGS_KEEP_DIR, "-rf", "--", szName, szStaging, nullptr)) {
            ORBA_LOG(LOG_ERR, "fail to backup image files. file(%s), to path(%s)", szName, szStaging);
            return false;
        }
        // The entry's own lines (a folder's: those of the files below it), as the next boot's check
        // reads them; an entry the list does not cover could never be verified on the new system.
        int nLines = OrbaIsRealDir(szName) ? TreeLinesAppend(szPatchList, szName, szCollected)
                                           : UPDTChecksumLinesAppend(szPatchList, szName, szCollected);
        if (0 >= nLines) {
            ORBA_LOG(LOG_ERR, "failed to get checksum, file(%s), Error[%d]", szName, 0 > nLines ? 2 : 1);
            return false;
        }
    }
    return true;
}

// Whether every regular file cp copied into szStaging (the entries, a folder's files below it) and the
// list copied beside them read back from the system partition's device as their sources. A link is
// copied as a link: its text is the filesystem's own metadata, which the write check hears.
bool CopyReadsBack(const char *szStaging, const char (*rgszNames)[UPDT_PATCH_FILE_ROW], int count,
                   const char *szCollected, const char *szList)
{
    auto same = [](const std::string &copy, const std::string &source) {
        if (0 == OrbaSameOnDevice(copy.c_str(), source.c_str())) {
            return true;
        }
        ORBA_LOG(LOG_ERR, "%s is not on the device as copied [%m]", copy.c_str());
        return false;
    };
    for (int i = 0; i < count; ++i) {
        const char *szName = rgszNames[i];
        const char *szSlash = strrchr(szName, '/');
        const std::string copy = std::string(szStaging) + "/" + (nullptr == szSlash ? szName : szSlash + 1);
        struct stat st;
        if (0 != lstat(szName, &st)) {
            ORBA_LOG(LOG_ERR, "failed to look at %s [%m]", szName);
            return false;
        }
        if (S_ISREG(st.st_mode)) {
            if (!same(copy, szName)) {
                return false;
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            continue;
        }
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(szName, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_symlink(ec) || !it->is_regular_file(ec)) {
                continue;
            }
            const std::string rel = it->path().lexically_relative(szName).string();
            if (!same(copy + "/" + rel, it->path().string())) {
                return false;
            }
        }
        if (ec) {
            ORBA_LOG(LOG_ERR, "failed to read %s [%s]", szName, ec.message().c_str());
            return false;
        }
    }
    return same(szList, szCollected);
}

// Puts the finished copy szStaging at szTarget, as check (opened before the copy) hears it; the
// previous copy is kept aside until the renames are on the device, and put back when they are not
// known to be.
bool SwapIntoPlace(OrbaWriteCheck &check, const char *szStaging, const char *szTarget, const char *szOld)
{
    bool blHadOld = OrbaPathPresent(szTarget);
    if (blHadOld && 0 != rename(szTarget, szOld)) {
        ORBA_LOG(LOG_ERR, "failed to move %s aside [%m]", szTarget);
        return false;
    }
    const OrbaCommit placed = OrbaDurableRename(check, szStaging, szTarget);
    if (OrbaCommit::WriteFailed == placed || OrbaCommit::RenameFailed == placed) {
        ORBA_LOG(LOG_ERR, "failed to rename %s to %s [%m]", szStaging, szTarget);
        if (blHadOld && 0 != rename(szOld, szTarget)) {
            ORBA_LOG(LOG_ERR, "failed to put %s back [%m]", szTarget);
        }
        return false;
    }
    if (OrbaCommit::DirSyncFailed == placed) {
        ORBA_LOG(LOG_ERR, "failed to sync the folder of %s [%m]", szTarget);
        if (0 != rename(szTarget, szStaging) || (blHadOld && 0 != rename(szOld, szTarget))) {
            ORBA_LOG(LOG_ERR, "failed to put %s back [%m]", szTarget);
        }
        return false;
    }
    if (blHadOld && 0 != UPDTRemoveTree(szOld)) {
        ORBA_LOG(LOG_ERR, "fail to clear orba boot folder (%s).", szOld);
    }
    return true;
}

// Free bytes of the mounted system partition less what the listed entries take; only logged.
bool SpaceEstimate(const char (*rgszNames)[UPDT_PATCH_FILE_ROW], int count)
{
    struct statfs sfs;
    if (0 != statfs(UPDT_SYSTEM_ROOT, &sfs)) {
        ORBA_LOG(LOG_ERR, "failed to statfs %s", UPDT_SYSTEM_ROOT);
        ORBA_LOG(LOG_ERR, "not enough space for backup orba image.");
        return false;
    }
    long long llRest = static_cast<long long>(sfs.f_bsize) * static_cast<long long>(sfs.f_bavail);
    for (int i = 0; i < count; ++i) {
        struct stat st;
        if (0 != stat(rgszNames[i], &st)) {
            ORBA_LOG(LOG_ERR, "can't stat file %s", rgszNames[i]);
            break;
        }
        llRest -= static_cast<long long>(st.st_blocks) * 512;
    }
    if (0 > llRest) {
        ORBA_LOG(LOG_ERR, "not enough space.");
    }
    return true;
}

}  // namespace

const char gszUpdtPgDumpScript[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=`/usr/bin/readlink ${_PGDATA}` \n"
    "if [ -f \"/usr/orba/etc.defaults/rc.sysv/S20pgsql.sh\" ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/orba/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/orba/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";

int UPDTMigrationCopy(const char *szTarget, const char (*rgszNames)[UPDT_PATCH_FILE_ROW], int count,
                      const char *szPatchList, const char *szCollected)
{
    if (nullptr == szTarget || nullptr == rgszNames || nullptr == szPatchList || nullptr == szCollected) {
        return -1;
    }
    if (0 >= count) {
        ORBA_LOG(LOG_ERR, "fail to back up image to %s", szTarget);
        return -1;
    }
    // Both names are removed before use: cut short, either could name the target itself.
    char szStaging[1100];
    char szOld[1100];
    int cbStaging = snprintf(szStaging, sizeof szStaging, "%s.new", szTarget);
    int cbOld = snprintf(szOld, sizeof szOld, "%s.old", szTarget);
    if (0 > cbStaging || sizeof szStaging <= static_cast<size_t>(cbStaging) || 0 > cbOld ||
        sizeof szOld <= static_cast<size_t>(cbOld)) {
        ORBA_LOG(LOG_ERR, "fail to back up image to %s", szTarget);
        return -1;
    }
    // Leftovers of a run that stopped half-way; szTarget itself stays until the new copy is whole. A run
    // that stopped between the two renames left the previous copy only aside: it goes back first.
    if (!OrbaPathPresent(szTarget) && OrbaPathPresent(szOld) && 0 != rename(szOld, szTarget)) {
        ORBA_LOG(LOG_ERR, "failed to put %s back [%m]", szTarget);
    }
    for (const char *szLeft : {szStaging, szOld}) {
        int r = UPDTRemoveTree(szLeft);
        if (0 != r) {
            ORBA_LOG(LOG_ERR, "fail to clear orba boot folder (%s). WEXITSTATUS()=%d", szLeft, r);
        }
    }
    // The system partition is asked through a folder of it opened before anything is made there: cp
    // exits 0 once its writes are in memory, the partition's unmount reports nothing of a failed
    // writeback, and a folder opened by name after mkdir -p made it (and maybe the target's folder)
    // hears nothing somebody else was told first. The nearest folder that is there already holds the
    // first new name, and every later one is on its filesystem.
    OrbaWriteCheck check;
    bool blMadeAbove = false;
    UniqueFd nearest = OrbaNearestDirOpen(szStaging, &blMadeAbove);
    bool ok = nearest && check.Open(std::move(nearest));
    if (!ok) {
        ORBA_LOG(LOG_ERR, "failed to open the folder of %s [%m]", szStaging);
        ORBA_LOG(LOG_ERR, "fail to back up image to %s", szTarget);
        return -1;
    }
    int r = OLIBCExecl("/bin/mkdir", OLIBC_PROC_FLAGS_KEEP_DIR, "-p", "-m", "0755", szStaging, nullptr);
    if (0 != r) {
        ORBA_LOG(LOG_ERR, "fail to create orba boot folder (%s). WEXITSTATUS()=%d", szStaging, r);
        ORBA_LOG(LOG_ERR, "fail to make orba boot folder (%s).", szStaging);
        return -1;
    }
    ok = ok && CollectedFileCreate(szCollected) && CopyEntries(szStaging, rgszNames, count, szPatchList, szCollected);
    char szList[1200] = "";
    if (ok) {
        // A recovery patch without its list could never be verified.
        if (!OrbaPathJoin(szList, szStaging, UPDT_BOOT_CHECKSUM) ||
            0 != OLIBCExecl("/bin/cp", OLIBC_PROC_FLAGS_KEEP_DIR, "-af", szCollected, szList, nullptr)) {
            ORBA_LOG(LOG_ERR, "failed to update recover patch checksum");
            ok = false;
        }
    }
    if (ok && 0 != check.WrittenOut()) {
        ORBA_LOG(LOG_ERR, "failed to write out %s [%m]", szStaging);
        ok = false;
    }
    // The check is the early warning: what cp wrote counts once the device holds it (the check hears
    // a failed writeback of a tool's data only from Linux 5.8 on).
    if (ok && !CopyReadsBack(szStaging, rgszNames, count, szCollected, szList)) {
        ORBA_LOG(LOG_ERR, "failed to write out %s [%m]", szStaging);
        ok = false;
    }
    ok = ok && SwapIntoPlace(check, szStaging, szTarget, szOld);
    if (!ok) {
        ORBA_LOG(LOG_ERR, "fail to back up image to %s", szTarget);
        UPDTRemoveTree(szStaging);
        // The folders mkdir -p made above the staging one stay: asked of the device all the same, so
        // that what the partition holds is what the next run finds. The step has failed already.
        check.WrittenOut();
        return -1;
    }
    return 0;
}

int UPDTSysMigrationBackup()
{
    static char rgszNames[kPatchFileBytes / UPDT_PATCH_FILE_ROW][UPDT_PATCH_FILE_ROW];
    memset(rgszNames, 0, sizeof rgszNames);
    int count = 0;
    if (0 > UPDTListPatchFiles(".", rgszNames, sizeof rgszNames, &count)) {
        ORBA_LOG(LOG_ERR, "fail to get system patch file names");
        return -1;
    }
    char szDevice[32] = "";
    if (0 != ORBADiskSysDevicePathGet(szDevice, sizeof szDevice) || 0 != UPDTMountSystemRoot(szDevice)) {
        ORBA_LOG(LOG_ERR, "fail to mount root partition at %s", UPDT_SYSTEM_ROOT);
        return -1;
    }
    char szTarget[1024];
    snprintf(szTarget, sizeof szTarget, "%s%s", UPDT_SYSTEM_ROOT, kMigrationDir);
    int result = -1;
    if (SpaceEstimate(rgszNames, count) && 0 == UPDTMigrationCopy(szTarget, rgszNames, count, UPDT_BOOT_CHECKSUM,
                                                                   kCollected)) {
        ORBA_LOG(LOG_ERR, "successfully backup image for System Migration in path (%s).", szTarget);
        result = 0;
    }
    int r = UPDTUnmount(UPDT_SYSTEM_ROOT);
    if (0 != r) {
        ORBA_LOG(LOG_ERR, "fail to unmount %s [%d]", UPDT_SYSTEM_ROOT, r);
    }
    return result;
}

int UPDTPgDumpScriptWrite(const char *szPath)
{
    // Made anew whatever stood at the name, with its mode whatever the umask: runnable as it stands.
    UniqueFd fd{OrbaFixedFileCreate(szPath, O_WRONLY, 0700)};
    if (!fd || !OrbaWriteAll(fd.get(), gszUpdtPgDumpScript, sizeof gszUpdtPgDumpScript - 1) || 0 != fd.Close()) {
        return -1;
    }
    return 0;
}

void UPDTDumpPgsql()
{
    char szBuild[256] = "";
    if (0 >= UPDTInstalledKeyGet("buildnumber", szBuild, sizeof szBuild)) {
        ORBA_LOG(LOG_ERR, "Failed to get build number");
        unlink(kPgDumpScript);
        ORBA_LOG(LOG_ERR, "Failed to dump pgsql database.");
        return;
    }
    long build = strtol(szBuild, nullptr, 10);
    // Whatever stands at the fixed name, left by an earlier run or put there by someone else, goes.
    unlink(kPgDumpScript);
    if (5873 < build) {
        return;
    }
    if (0 != UPDTPgDumpScriptWrite(kPgDumpScript)) {
        ORBA_LOG(LOG_ERR, "failed to create script for upgrading PostgreSQL [%m]");
        unlink(kPgDumpScript);
        ORBA_LOG(LOG_ERR, "Failed to dump pgsql database.");
        return;
    }
    int r = OLIBCExeclIsolated("/bin/sh", kPgDumpScript, nullptr);
    if (0 != r) {
        ORBA_LOG(LOG_ERR, "failed to dump database[0x%04X %s:%d]", OLIBCErrGet(), OLIBCErrorGetFile(),
                 OLIBCErrorGetLine());
        unlink(kPgDumpScript);
        ORBA_LOG(LOG_ERR, "Failed to dump pgsql database.");
        return;
    }
    unlink(kPgDumpScript);
}

void UPDTResetUpgradeReason(const char *szBuild)
{
    ORBA_LOG(LOG_ERR, "Start reset reason for v.%s ", nullptr == szBuild ? "" : szBuild);
    POLIBSZLIST pServices = OLIBCSzListAlloc(1024);
    POLIBSZLIST pReasons = OLIBCSzListAlloc(1024);
    if (nullptr == pServices || nullptr == pReasons) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to alloc list");
    } else if (0 != ORBAServiceEnum(&pServices)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to enum service");
    } else {
        for (int i = 0; i < pServices->nItem; ++i) {
            const char *szService = OLIBCSzListGet(pServices, i);
            if (1 != ORBAServiceIsPackage(szService)) {
                continue;
            }
            OLIBCSzListClear(pReasons);
            if (0 != ORBAServiceCfgConfigInfoGet(szService, ORBA_SERVICE_INFO_CUSTOM, &pReasons)) {
                ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to get info of %s", szService);
                continue;
            }
            int index = OLIBCSzListFind(pReasons, kReason);
            if (0 > index) {
                continue;
            }
            if (nullptr == OLIBCSzListRemove(pReasons, index) ||
                0 != ORBAServiceCfgConfigInfoSet(szService, ORBA_SERVICE_INFO_CUSTOM, pReasons)) {
                ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to reset %s", szService);
            }
        }
    }
    OLIBCSzListFree(pServices);
    OLIBCSzListFree(pReasons);
}
