/*
 * Reads the version records of a system root and of a patch folder, lists the patch files to carry
 * over, and wraps a sync, a link test and a move. Both record readers work alike: they join the
 * path, read the keys as text into local buffers, and convert them into the caller's structure
 * once the required ones are there. The check of build number and version follows that conversion,
 * so a failure there leaves the structure filled. For the root "/" the VERSION keys come from the
 * run context's copy, for other roots from the file.
 */
#include "updater/updater_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/kv_read.h"
#include "core/path.h"
#include "core/proc.h"
#include "updater/boot_image.h"
#include "updater/updater_run.h"

static constexpr const char ORBA_UNIT[] = "updater_util";

namespace {

constexpr const char kSysInfoFile[] = "/etc.defaults/orbainfo.conf";
// Has to name the file that UPDTInstalledVersion() reads: for the root "/" the joined path only
// appears in log lines, while the keys come from that copy.
constexpr const char kVersionFile[] = UPDT_INSTALLED_VERSION_FILE;

constexpr int kIsolatedExecFlags = OLIBC_PROC_FLAGS_ISOLATED;


// blInstalled: szFile is the running system's version file, answered from what the run read of it.
int ReadKey(const char *szFile, const char *szKey, char *szValue, int cbValue, bool blInstalled = false)
{
    // Cleared first, so that an absent key leaves an empty string and not stack garbage. The
    // optional productversion relies on this when the result is 0.
    szValue[0] = '\0';
    return blInstalled ? UPDTInstalledKeyGet(szKey, szValue, cbValue)
                       : OLIBCFileGetKeyValue(szFile, szKey, szValue, cbValue, 0);
}

// Base-10 string-to-long; the int fields keep its low 32 bits.
long ToLong(const char *sz) { return strtol(sz, nullptr, 10); }
// Text without leading digits gives 0, which the later checks on build number and version turn
// down. With a 64-bit long, 4294967297 would come out as 1.
int ToInt(const char *sz) { return static_cast<int>(static_cast<unsigned long>(ToLong(sz))); }

void CopyText(char *szDst, size_t cbDst, const char *szSrc) { snprintf(szDst, cbDst, "%s", szSrc); }

// A key the record cannot do without, and the log line of its absence.
struct RequiredKey {
    const char *szKey;
    char *szValue;
    int cbValue;
    const char *szFailure;
};

// Reads the keys in order; false at the first one that is absent, empty or unreadable, after its line
// (followed by " in <file>" when blNameFile is set).
bool ReadRequired(const char *szFile, const RequiredKey *pKeys, size_t nKeys, bool blNameFile,
                  bool blInstalled = false)
{
    for (size_t i = 0; i < nKeys; ++i) {
        // Takes absent (0) and failed (-1) together. A caller that must tell them apart reads the
        // key itself, as UPDTGetPatchInfo does for "unique".
        if (1 > ReadKey(szFile, pKeys[i].szKey, pKeys[i].szValue, pKeys[i].cbValue, blInstalled)) {
            if (blNameFile) {
                ORBA_LOG(LOG_ERR, "%s in %s", pKeys[i].szFailure, szFile);
            } else {
                ORBA_LOG(LOG_ERR, "%s", pKeys[i].szFailure);
            }
            return false;
        }
    }
    return true;
}

int ComposeVersion(int nMajor, int nMinor)
{
    // Major 7 and minor 2 give 702; minor 102 gives 702 as well, since only its last two digits
    // count. The unsigned arithmetic keeps a huge major from being a signed overflow.
    return static_cast<int>(static_cast<unsigned>(nMajor) * 100u + static_cast<unsigned>(nMinor % 100));
}

}  // namespace

// The error code follows the file at fault: orbainfo.conf gives UPDT_ERR_SYSTEM_UNIQUE, VERSION
// gives UPDT_ERR_SYSTEM_VERSION. orbainfo.conf is read first, so its failure wins when both are
// bad.
int UPDTGetSystemInfo(const char *szRoot, PUPDT_SYS_INFO pSysInfo, int *pErr)
{
    if (nullptr == szRoot || nullptr == pSysInfo || nullptr == pErr) {
        ORBA_LOG(LOG_ERR, "bad parameters");
        return -1;
    }
    // A path cut short would name another file, whose keys would pass for the system's.
    char szInfoPath[128];
    char szVersionPath[128];
    if (!OrbaPathJoin(szInfoPath, szRoot, kSysInfoFile)) {
        ORBA_LOG(LOG_ERR, "fail to read company in %s%s", szRoot, kSysInfoFile);
        *pErr = UPDT_ERR_SYSTEM_UNIQUE;
        return -1;
    }
    if (!OrbaPathJoin(szVersionPath, szRoot, kVersionFile)) {
        ORBA_LOG(LOG_ERR, "fail to read major version in %s%s", szRoot, kVersionFile);
        *pErr = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }

    // The running system's version file is read once a run, whoever asks for its keys.
    const bool blInstalled = 0 == strcmp(szRoot, "/");
    // Sized like the record's field, as are the product version and OS name buffers, so the copies
    // at the end cut nothing.
    char szUnique[129];
    if (1 > ReadKey(szInfoPath, "unique", szUnique, sizeof(szUnique))) {
        ORBA_LOG(LOG_ERR, "fail to read company in %s", szInfoPath);
        *pErr = UPDT_ERR_SYSTEM_UNIQUE;
        return -1;
    }
    char szOsName[9];
    // os_name="" reads as a value of its own, but an empty name is as good as none.
    if (1 > ReadKey(szInfoPath, "os_name", szOsName, sizeof(szOsName)) || '\0' == szOsName[0]) {
        // The fallback covers a missing key, an empty value and a read error alike; a bad os_name
        // does not fail the record.
        CopyText(szOsName, sizeof(szOsName), "JXM");
    }

    char szMajor[5];
    char szMinor[5];
    char szBuildPhase[17];
    char szProductVersion[33];
    char szBuildNumber[9];
    const RequiredKey versionKeys[] = {
        {"majorversion", szMajor, sizeof(szMajor), "fail to read major version"},
        {"minorversion", szMinor, sizeof(szMinor), "fail to read minor version"},
        {"buildphase", szBuildPhase, sizeof(szBuildPhase), "fail to read buildphase"},
    };
    const RequiredKey buildKey[] = {{"buildnumber", szBuildNumber, sizeof(szBuildNumber), "fail to read buildnumber"}};
    if (!ReadRequired(szVersionPath, versionKeys, std::size(versionKeys), true, blInstalled)) {
        *pErr = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    // Only a negative result is logged here. An absent key gives 0 and keeps the empty string, and
    // neither case stops the record.
    if (0 > ReadKey(szVersionPath, "productversion", szProductVersion, sizeof(szProductVersion), blInstalled)) {
        ORBA_LOG(LOG_ERR, "fail to read porduct version in %s", szVersionPath);
        szProductVersion[0] = '\0';
    }
    if (!ReadRequired(szVersionPath, buildKey, std::size(buildKey), true, blInstalled)) {
        *pErr = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }

    pSysInfo->nMajor = ToInt(szMajor);
    pSysInfo->nMinor = ToInt(szMinor);
    pSysInfo->nVersion = ComposeVersion(pSysInfo->nMajor, pSysInfo->nMinor);
    pSysInfo->nBuildNumber = ToInt(szBuildNumber);
    pSysInfo->nBuildPhase = ToInt(szBuildPhase);
    CopyText(pSysInfo->szProductVersion, sizeof(pSysInfo->szProductVersion), szProductVersion);
    CopyText(pSysInfo->szUnique, sizeof(pSysInfo->szUnique), szUnique);
    CopyText(pSysInfo->szOsName, sizeof(pSysInfo->szOsName), szOsName);

    // A major of 0 gives at most 99, so 1.0 (100) is the lowest version accepted. A major or build
    // number that is not numeric converts to 0 and ends here too.
    if (0 == pSysInfo->nBuildNumber || 99 >= pSysInfo->nVersion) {
        ORBA_LOG(LOG_ERR, "bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, szBuildNumber, szMajor,
                 szMinor);
        *pErr = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    return 0;
}

int UPDTGetPatchInfo(const char *szDir, PUPDT_PATCH_INFO pPatchInfo, int *pErr)
{
    if (nullptr == szDir || nullptr == pPatchInfo || nullptr == pErr) {
        ORBA_LOG(LOG_ERR, "bad parameters");
        return -1;
    }
    char szPath[512];
    if (!OrbaPathJoin(szPath, szDir, "VERSION")) {
        ORBA_LOG(LOG_ERR, "the file [%s/VERSION]", szDir);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    struct stat st;
    // One comparison tests two things: mode 0100644 masked leaves 0100400, a regular file its
    // owner may read, while a directory or a file without that bit leaves another value. stat
    // follows links, so a link to such a file passes. An empty file is refused before any key is
    // looked up.
    if (0 != stat(szPath, &st) || (S_IFREG | S_IRUSR) != (st.st_mode & (S_IFMT | S_IRUSR)) || 0 == st.st_size) {
        ORBA_LOG(LOG_ERR, "the file [%s]", szPath);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    char szUnique[129];
    if (const int r = ReadKey(szPath, "unique", szUnique, sizeof(szUnique)); 1 > r) {
        // A file that is there but cannot be read (its open or a read failed, no memory for its lines)
        // is an unreadable patch version, not one that lacks the key.
        const int code = OLIBCErrGet();
        // The sign of r counts as well, because after a plain absence (0) the error state need not
        // belong to this read. Other errors, such as a value too long for the buffer, end as
        // UPDT_ERR_PATCH_UNIQUE together with the absent key.
        if (0 > r && (OLIBC_ERR_OPEN == code || OLIBC_ERR_READ == code || OLIBC_ERR_OUT_OF_MEMORY == code)) {
            ORBA_LOG_ERR_STATE(LOG_ERR, "the file [%s]", szPath);
            *pErr = UPDT_ERR_PATCH_VERSION;
            return -1;
        }
        *pErr = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }

    char szMajor[5];
    char szMinor[5];
    char szBuildPhase[17];
    char szProductVersion[33];
    char szBuildNumber[9];
    char szExtract[16];
    char szPackage[16];
    char szIndexdb[16];
    char szHdpack[16];
    const RequiredKey versionKeys[] = {
        {"majorversion", szMajor, sizeof(szMajor), "Fail to read new major version"},
        {"minorversion", szMinor, sizeof(szMinor), "Fail to read new minor version"},
        {"buildphase", szBuildPhase, sizeof(szBuildPhase), "Fail to read new build phase"},
    };
    // The four sizes are as mandatory as the build number: a patch without one of them is refused.
    // Each buffer takes up to 15 characters, which a 64-bit long can hold.
    const RequiredKey countKeys[] = {
        {"buildnumber", szBuildNumber, sizeof(szBuildNumber), "Fail to read new build number"},
        {"extractsize", szExtract, sizeof(szExtract), "Fail to get patch size"},
        {"packageextractsize", szPackage, sizeof(szPackage), "Fail to get package size"},
        {"indexdbextractsize", szIndexdb, sizeof(szIndexdb), "Fail to get indexdb size"},
        {"orbahdpackimgextractsize", szHdpack, sizeof(szHdpack), "Fail to get orbahdpack size"},
    };
    if (!ReadRequired(szPath, versionKeys, std::size(versionKeys), false)) {
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    if (0 > ReadKey(szPath, "productversion", szProductVersion, sizeof(szProductVersion))) {
        ORBA_LOG(LOG_ERR, "Fail to read new product version");
        szProductVersion[0] = '\0';
    }
    if (!ReadRequired(szPath, countKeys, std::size(countKeys), false)) {
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    CopyText(pPatchInfo->szUnique, sizeof(pPatchInfo->szUnique), szUnique);
    CopyText(pPatchInfo->szProductVersion, sizeof(pPatchInfo->szProductVersion), szProductVersion);
    pPatchInfo->nMajor = ToInt(szMajor);
    pPatchInfo->nMinor = ToInt(szMinor);
    pPatchInfo->nBuildPhase = ToInt(szBuildPhase);
    pPatchInfo->nBuildNumber = ToInt(szBuildNumber);
    pPatchInfo->nVersion = ComposeVersion(pPatchInfo->nMajor, pPatchInfo->nMinor);
    // Sizes skip ToInt, which would cut a value above the int range to its low 32 bits.
    pPatchInfo->llExtractSize = ToLong(szExtract);
    pPatchInfo->llPackageExtractSize = ToLong(szPackage);
    pPatchInfo->llIndexdbExtractSize = ToLong(szIndexdb);
    pPatchInfo->llOrbahdpackImgExtractSize = ToLong(szHdpack);

    // Same bounds as for the installed system, so the two nVersion values can be compared
    // directly.
    if (0 == pPatchInfo->nBuildNumber || 99 >= pPatchInfo->nVersion) {
        ORBA_LOG(LOG_ERR, "bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath, szBuildNumber, szMajor,
                 szMinor);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}

int UPDTListPatchFiles(const char *szDir, char (*rgszPathInfo)[UPDT_PATCH_FILE_ROW], int cbPathInfo, int *pCount)
{
    if (nullptr == szDir || nullptr == rgszPathInfo || nullptr == pCount || 0 == cbPathInfo) {
        ORBA_LOG(LOG_ERR, "parameter cannot be NULL");
        return -1;
    }
    // Kept by the migration through other ways, or not wanted on the new system at all.
    static constexpr const char *kSkipped[] = {
        "hda1.tgz",       "indexdb.txz",  "orbahdpack_img.txz",    "checksum.orba", "Orbalith.sig",
        "updater_manutil", "createvolume", "SkipCheckPackingMatch", "RedBoot.msys",  "configupdate",
    };
    DIR *dir = opendir(szDir);
    if (nullptr == dir) {
        ORBA_LOG(LOG_ERR, "failed to open %s directory", szDir);
        // Leaves *pCount as the caller had it; the counter is reset only once the folder is open.
        return -5;
    }
    *pCount = 0;
    int result = 0;
    while (struct dirent *entry = readdir(dir)) {
        bool blTake = false;
        // Of the directories only this one is taken, which also drops "." and "..". Symbolic links
        // and other special entries match neither branch and are left out.
        if (DT_DIR == entry->d_type) {
            blTake = 0 == strcmp(entry->d_name, "sas_fw_upgrade_tool");
        } else if (DT_REG == entry->d_type) {
            blTake = true;
            for (const char *szSkipped : kSkipped) {
                if (0 == strcmp(entry->d_name, szSkipped)) {
                    blTake = false;
                    break;
                }
            }
        }
        if (!blTake) {
            continue;
        }
        // The whole next row must fit: a size that is not a multiple of the row would let the last
        // row run past the caller's array.
        if (static_cast<long>(cbPathInfo) < static_cast<long>(*pCount + 1) * UPDT_PATCH_FILE_ROW) {
            // With 1000 bytes, three rows (768) fit and a fourth wanted name needs 1024, so the
            // call ends with -7. Skipped entries never get this far: a full array is no error if
            // only those remain.
            ORBA_LOG(LOG_ERR, "not enough space for rgszPathInfo[][]");
            result = -7;
            // Leaves the loop instead of returning, so that closedir below still runs.
            break;
        }
        // A Linux directory entry name has at most 255 bytes, so with its terminator it fills a
        // row exactly and is not cut.
        snprintf(rgszPathInfo[*pCount], UPDT_PATCH_FILE_ROW, "%s", entry->d_name);
        ++*pCount;
    }
    closedir(dir);
    return result;
}

int UPDTSyncRootFs()
{
    UniqueFd fd{open("/", O_RDONLY | O_CLOEXEC)};
    if (!fd) {
        ORBA_LOG(LOG_ERR, "Open failed: %m");
        return -1;
    }
    // Any descriptor on the file system will do, so a read-only one on "/" is enough. Data on
    // other mounts, such as a separate volume, is not flushed by this.
    if (0 != syncfs(fd.get())) {
        ORBA_LOG(LOG_ERR, "Failed syncfs: %m");
        return -1;
    }
    return 0;
}

bool UPDTBootEfiLinked()
{
    // Both levels are tested because a link test looks at the last path component only: with EFI
    // itself a link, EFI/boot could still look like a plain directory behind it.
    return OrbaIsLink(UPDT_BOOT_MOUNT_POINT "/EFI") || OrbaIsLink(UPDT_BOOT_MOUNT_POINT "/EFI/boot");
}

int UPDTMoveFile(const char *szSrc, const char *szDst)
{
    if (nullptr == szSrc || nullptr == szDst) {
        return -1;
    }
    // The "--" keeps a path that starts with a dash from being read as an option. An existing
    // directory as szDst receives the file inside it, and between file systems mv copies and then
    // deletes, so the move is not atomic there. Any result but 0 counts as failure.
    if (0 != OLIBCExecl("/bin/mv", kIsolatedExecFlags, "-f", "--", szSrc, szDst, static_cast<char *>(nullptr))) {
        ORBA_LOG(LOG_ERR, "mv %s %s failed\n", szSrc, szDst);
        return -1;
    }
    return 0;
}
