/*
 * Decides whether a patch may be installed, before the upgrade changes anything. UPDTAnalyze reads
 * the patch and the running system into the run context, then applies the rules in turn: system
 * partition size, version, model and, for older builds, room on the volumes; the first refusal
 * ends it with its exit code. In installer mode it also mounts the disk's own system and checks
 * the version against that. The rules work on plain values, with thin wrappers that fetch those
 * values from sfdisk, the block device or the mount list and write the user's message.
 */
#include "updater/updater_analyze.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include <string_view>

#include "core/capability.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/kv_write.h"
#include "core/list.h"
#include "core/path.h"
#include "core/popen.h"
#include "core/retry_io.h"
#include "core/volume.h"
#include "dev/block_dev.h"
#include "hardware/disk/disk_path.h"
#include "updater/boot_image.h"
#include "updater/output.h"
#include "updater/updater_run.h"

static constexpr const char ORBA_UNIT[] = "updater";

namespace {

constexpr long long kSystemPartitionSpareKB = 10240;
// Sizes here are in KB, while the two constants below are in 512-byte sectors. This one stands in
// for the partition's present size when UPDTCheckPartitionResizable says yes, so the largest need
// that passes is then 361431 - 10240 = 351191 KB.
constexpr long long kResizableSystemPartitionKB = 361431;
constexpr long long kResizableDataStartSector = 1333331;
constexpr long long kResizableSizes[] = {530082, 273042};
constexpr int kLastBuildWithPackageCheck = 7277;
constexpr int kLastTooOldBuild = UPDT_LAST_TOO_OLD_BUILD;

constexpr const char kSystemRoot[] = UPDT_SYSTEM_ROOT;

void MessageSet(const char *szText)
{
    // The rewrite keeps the owner and mode of the file it finds: a file another user left at the name
    // would stay theirs to change after the refusal was written into it.
    bool blClaimed = 0 == UPDTOutputFileClaim(UPDT_MESSAGE_FILE);
    // Gives the log line below an error that belongs to this call, since OLIBCFileSetKeyValue is
    // skipped when the claim fails.
    if (!blClaimed) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
    }
    if (!blClaimed || 0 > OLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, szText, UPDT_MESSAGE_FORMAT)) {
        syslog(LOG_ERR, "%s:%d Failed to OLIBCFileSetKeyValue[0x%04X %s:%d]", ORBA_UNIT, __LINE__, OLIBCErrGet(),
               OLIBCErrorGetFile(), OLIBCErrorGetLine());
    }
}

// The sentence that names the version to install first, for UPDTIntermediateVersion's answer.
const char *TooOldMessage(int nVersion, int nBuildNumber)
{
    // Keyed by the exact strings UPDTIntermediateVersion returns. "6.0-7321" has no row and takes
    // the sentence after the loop, as would a new version added there without a row here, so
    // change both together.
    static constexpr struct {
        const char *szVersion;
        const char *szMessage;
    } kMessages[] = {
        {"2.1", "Please upgrade to JXM 2.1 first."},
        {"4.3", "Please upgrade to JXM 4.3 first."},
        {"5.0", "Please upgrade to JXM 5.0 first."},
        {"5.2-5565", "Please upgrade to JXM 5.2-5565 first."},
    };
    const char *szVersion = UPDTIntermediateVersion(nVersion, nBuildNumber);
    for (const auto &row : kMessages) {
        if (0 == strcmp(row.szVersion, szVersion)) {
            return row.szMessage;
        }
    }
    return "Please upgrade to JXM 6.0-7321 first.";
}

// A whole decimal (base 10) or hexadecimal (base 16) field; nothing else may follow the digits.
bool FieldToNumber(std::string_view field, int base, long long *pValue)
{
    // A string_view into the sfdisk line has no terminator of its own, and strtoll needs one,
    // hence the copy. Fields of 32 characters or more are refused rather than cut.
    char buf[32];
    if (field.empty() || field.size() >= sizeof buf) {
        return false;
    }
    memcpy(buf, field.data(), field.size());
    buf[field.size()] = '\0';
    char *end = nullptr;
    // strtoll reports overflow only through errno and leaves it alone on success, so an old value
    // would fail a good number.
    errno = 0;
    long long value = strtoll(buf, &end, base);
    if (0 != errno || '\0' != *end) {
        return false;
    }
    *pValue = value;
    return true;
}

// Ranks pre-release words below any plain number: alpha -30, beta -20, rc -10, then 0. A part that
// starts with digits counts by those digits alone, and "0" or an unknown word gives 0.
int VersionComponentValue(const char *szPart)
{
    int value = atoi(szPart);
    if (0 != value) {
        return value;
    }
    if (0 == strcasecmp(szPart, "alpha")) {
        return -30;
    }
    if (0 == strcasecmp(szPart, "beta")) {
        return -20;
    }
    if (0 == strcasecmp(szPart, "rc")) {
        return -10;
    }
    return 0;
}

int CheckPackageSize(long long llPackageExtractSize)
{
    // The volume must have more than twice the unpacked size. For 51200 KB the need is 102400 KB,
    // and the message asks for 100 + 1 = 101.00 MB, because exactly the need is not enough for
    // UPDTPackageSpaceDecide.
    const long long needKB = 2 * llPackageExtractSize;
    int ret = UPDTPackageSpaceCheck("CheckPackageSize", needKB);
    // When the mount points cannot be listed the patch is still refused, but without telling the
    // user that space is short, which nobody has measured.
    if (UPDT_SPACE_UNKNOWN == ret) {
        return -1;
    }
    if (0 != ret) {
        char szMessage[256];
        snprintf(szMessage, sizeof szMessage,
                 "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
                 static_cast<double>(needKB) / 1024.0 + 1.0);
        MessageSet(szMessage);
    }
    ORBA_LOG(LOG_ERR, "%s, err=%d", "CheckPackageSize", ret);
    return ret;
}

// What a "/volume..." mount point is to the package space rule. A mount point below an internal volume
// ("/volume1/homes/alice/mnt") is no volume: any user with a folder there may mount a filesystem of
// theirs on it, roomy or one whose daemon never answers a statfs. It is neither counted nor asked; only
// "/volume" and its number is an internal volume.
enum class MountKind { Volume, BelowVolume, External };

MountKind MountKindOf(const char *szPath)
{
    int rgVolume[2] = {0, 0};
    if (1 != ORBAVolumePathParse(szPath, rgVolume) || ORBA_VOL_LOC_INTERNAL != rgVolume[1]) {
        return MountKind::External;
    }
    // The search starts after the leading slash: "/volume1" has no further one and is a volume,
    // "/volume1/homes/mnt" has and lies below one.
    return nullptr == strchr(szPath + 1, '/') ? MountKind::Volume : MountKind::BelowVolume;
}

// 1 when a system partition of ulSizeKB holds llNeededKB and the spare, else 0 after its log line.
int SystemPartitionHolds(unsigned long ulSizeKB, long long llNeededKB)
{
    // The bound is inclusive: a need of 300000 KB requires 310240 KB, and a partition of exactly
    // that size holds it.
    const long long llRequiredKB = llNeededKB + kSystemPartitionSpareKB;
    if (static_cast<long long>(ulSizeKB) < llRequiredKB) {
        ORBA_LOG(LOG_ERR, "System Partition is not sufficient. (%lu < %lld)", ulSizeKB, llRequiredKB);
        return 0;
    }
    return 1;
}

}  // namespace

int UPDTCompareVersion(const char *a, const char *b)
{
    if (nullptr == a || nullptr == b) {
        return 0;
    }
    char szA[32];
    char szB[32];
    // strtok_r writes into the text it splits, so it works on copies; characters past the 31st
    // take no part in the comparison.
    snprintf(szA, sizeof szA, "%s", a);
    snprintf(szB, sizeof szB, "%s", b);
    char *saveA = nullptr;
    char *saveB = nullptr;
    const char *partA = strtok_r(szA, ".", &saveA);
    const char *partB = strtok_r(szB, ".", &saveB);
    while (nullptr != partA && nullptr != partB) {
        int valueA = VersionComponentValue(partA);
        int valueB = VersionComponentValue(partB);
        if (valueA != valueB) {
            return valueA > valueB ? 1 : -1;
        }
        partA = strtok_r(nullptr, ".", &saveA);
        partB = strtok_r(nullptr, ".", &saveB);
    }
    // All shared parts were equal, so the text with parts left over is the higher one: "6.0.1" is
    // above "6.0".
    if (nullptr != partA) {
        return 1;
    }
    if (nullptr != partB) {
        return -1;
    }
    return 0;
}

int RCPartitionLineParse(const char *szLine, long long *pllStart, long long *pllSectors, int *pId)
{
    if (nullptr == szLine || nullptr == pllStart || nullptr == pllSectors || nullptr == pId) {
        return -1;
    }
    // Six fields reach as far as the id even with a boot flag; the type name that follows is not
    // needed.
    std::string_view fields[6];
    int nField = 0;
    std::string_view rest{szLine};
    while (nField < 6) {
        size_t begin = rest.find_first_not_of(" \t\r\n");
        if (std::string_view::npos == begin) {
            break;
        }
        rest.remove_prefix(begin);
        size_t end = rest.find_first_of(" \t\r\n");
        fields[nField++] = rest.substr(0, end);
        rest.remove_prefix(std::string_view::npos == end ? rest.size() : end);
    }
    int first = 1;  // the device is field 0; a boot flag may stand between it and the start
    if (nField > 1 && "*" == fields[1]) {
        first = 2;
    }
    // From the start field on, start, end, sectors and id must all be there. "/dev/sda1 * 2048
    // 4982527 4980480 fd" gives first = 2 and six fields, just enough: start 2048, sectors
    // 4980480, id 0xfd. The end is skipped unread.
    if (nField < first + 4) {
        return -1;
    }
    long long start = 0;
    long long sectors = 0;
    long long id = 0;
    if (!FieldToNumber(fields[first], 10, &start) || !FieldToNumber(fields[first + 2], 10, &sectors) ||
        !FieldToNumber(fields[first + 3], 16, &id) || 0 > start || 0 > sectors) {
        return -1;
    }
    *pllStart = start;
    *pllSectors = sectors;
    *pId = static_cast<int>(id);
    return 0;
}

long long RCPartitionConfigs(int nPartition, const char *szDevice, long long *pllStart, int *pId)
{
    if (0 >= nPartition || nullptr == szDevice || nullptr == pllStart || nullptr == pId) {
        return -1;
    }
    // Lets callers name the disk as "sda" or "/dev/sda"; the join below puts the directory back.
    if (0 == strncmp(szDevice, "/dev/", 5)) {
        szDevice += 5;
    }
    char szArgPart[64];
    char szArgDev[64];
    snprintf(szArgPart, sizeof szArgPart, "-N%d", nPartition);
    if (!OrbaPathJoin(szArgDev, "/dev", szDevice)) {
        return -1;
    }
    FILE *fp = OLIBCPopen("/sbin/sfdisk", "r", "-l", "-uS", szArgPart, szArgDev, nullptr);
    if (nullptr == fp) {
        return -1;
    }
    char szLine[256] = "";
    long long llSectors = -1;
    long long llStart = 0;
    int id = 0;
    // Only the first line of output is read, so sfdisk must print the partition's line without a
    // heading. The start and id may already be stored when the close below turns the result into
    // -1, so callers must go by the return value.
    if (nullptr != OLIBCProcFgets(szLine, sizeof szLine, fp) &&
        0 == RCPartitionLineParse(szLine, &llStart, &llSectors, &id)) {
        *pllStart = llStart;
        *pId = id;
    } else {
        llSectors = -1;
    }
    // A partition line from an sfdisk that did not end by itself is no answer, however whole it looks.
    return 0 > OLIBCPcloseExit(fp) ? -1 : llSectors;
}

// llSectors is the size of the system partition, but the start tested is that of the data
// partition, number 7 or 3 by platform. It must lie beyond sector 1333331, and the size must equal
// one of the two listed ones exactly; a near match counts as not resizable.
int UPDTCheckPartitionResizable(long long llSectors)
{
    const int nDataPartition = OLIBCConfIsQorJxm() ? 7 : 3;
    long long llStart = 0;
    int id = 0;
    if (0 > RCPartitionConfigs(nDataPartition, "/dev/sda", &llStart, &id)) {
        ORBA_LOG(LOG_ERR, "RCPartitionConfigs(/dev/sda%d) failed", nDataPartition);
        return 0;
    }
    if (kResizableDataStartSector >= llStart) {
        ORBA_LOG(LOG_ERR, "System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(llStart));
        return 0;
    }
    for (long long size : kResizableSizes) {
        if (size == llSectors) {
            return 1;
        }
    }
    return 0;
}

int UPDTCheckRaidSystemPartitionSize(long long llNeededKB)
{
    BlockDev md{"/dev/md0"};
    if (!md) {
        ORBA_LOG(LOG_ERR, "Failed to open [%s]", "/dev/md0");
        return 0;
    }
    unsigned long long ullBytes = 0;
    if (0 > md.SizeGet(&ullBytes)) {
        ORBA_LOG(LOG_ERR, "Failed to ioctl get size [BLKGETSIZE64]");
        return 0;
    }
    return SystemPartitionHolds(ullBytes / 1024, llNeededKB);
}

int UPDTCheckSystemPartitionSize(long long llNeededKB)
{
    // A RAID system is judged by the real size of /dev/md0 alone; the resizable case below applies
    // only to a plain /dev/sda.
    if (OLIBCConfSupportRaid()) {
        return UPDTCheckRaidSystemPartitionSize(llNeededKB);
    }
    const int nSystemPartition = OLIBCConfIsQorJxm() ? 5 : 1;
    long long llStart = 0;
    int id = 0;
    long long llSectors = RCPartitionConfigs(nSystemPartition, "/dev/sda", &llStart, &id);
    if (0 > llSectors) {
        ORBA_LOG(LOG_ERR, "RCPartitionConfigs(/dev/sda%d) failed", nSystemPartition);
        return 0;
    }
    // Halving 512-byte sectors gives KB. A partition of 530082 sectors is 265041 KB as it stands,
    // but counts as 361431 KB if the data partition starts far enough along.
    return SystemPartitionHolds(UPDTCheckPartitionResizable(llSectors) ? kResizableSystemPartitionKB : llSectors / 2,
                                llNeededKB);
}

int UPDTVersionRuleCheck(const UPDT_SYS_INFO *pSysInfo, const UPDT_PATCH_INFO *pPatchInfo, int blInstaller,
                         int blCheckOnly, int *pErr, const char **pszMessage)
{
    if (nullptr == pSysInfo || nullptr == pPatchInfo || nullptr == pErr) {
        ORBA_LOG(LOG_ERR, "bad parameters");
        return -1;
    }
    // The order of the rules decides which code the caller sees: an unusable major version (13)
    // comes before a system too old (20), and that before a build that is not newer (10). With a
    // null argument *pErr is left as it was.
    if (1 >= pSysInfo->nMajor || 1 >= pPatchInfo->nMajor) {
        ORBA_LOG(LOG_ERR, "orgMajorVersion=%d, patch version: %d", pSysInfo->nMajor, pPatchInfo->nMajor);
        *pErr = 13;
        return -1;
    }
    // The running system in installer mode is not the one being upgraded step by step, so its age
    // is no obstacle. Otherwise build 7320 is refused and 7321 passes.
    if (!blInstaller && kLastTooOldBuild >= pSysInfo->nBuildNumber) {
        ORBA_LOG(LOG_ERR, "orgJXMVersion=%d", pSysInfo->nVersion);
        if (nullptr != pszMessage) {
            *pszMessage = TooOldMessage(pSysInfo->nVersion, pSysInfo->nBuildNumber);
        }
        *pErr = 20;
        return -1;
    }
    ORBA_LOG(LOG_ERR, "orgBuildNumber = %d, newBuildNumber=%d", pSysInfo->nBuildNumber, pPatchInfo->nBuildNumber);
    // Installer and check-only runs accept the same build again, so 7321 over 7321 passes there,
    // while an ordinary upgrade refuses it with 10.
    const bool blNewer = (blInstaller || blCheckOnly) ? pPatchInfo->nBuildNumber >= pSysInfo->nBuildNumber
                                                      : pPatchInfo->nBuildNumber > pSysInfo->nBuildNumber;
    if (!blNewer) {
        *pErr = 10;
        return -1;
    }
    return 0;
}

void UPDTUpgradeLineFormat(const UPDT_SYS_INFO *pSysInfo, const UPDT_PATCH_INFO *pPatchInfo, char *szBuf,
                           int cbBuf)
{
    // A system without a version text is described from its separate numbers instead, so the line
    // never shows an empty version.
    if ('\0' != pSysInfo->szProductVersion[0]) {
        snprintf(szBuf, cbBuf, "Upgrade from version %s.%d to version %s.%d", pSysInfo->szProductVersion,
                 pSysInfo->nBuildNumber, pPatchInfo->szProductVersion, pPatchInfo->nBuildNumber);
    } else {
        snprintf(szBuf, cbBuf, "Upgrade from version %d.%d.%d.%d to version %s.%d", pSysInfo->nMajor,
                 pSysInfo->nMinor, pSysInfo->nBuildPhase, pSysInfo->nBuildNumber, pPatchInfo->szProductVersion,
                 pPatchInfo->nBuildNumber);
    }
}

int UPDTCheckVersion(const UPDT_SYS_INFO *pSysInfo, const UPDT_PATCH_INFO *pPatchInfo, int blInstaller,
                     int blCheckOnly, int *pErr)
{
    // Stays null unless the system is too old, so the other refusals write no message here.
    const char *szMessage = nullptr;
    if (0 != UPDTVersionRuleCheck(pSysInfo, pPatchInfo, blInstaller, blCheckOnly, pErr, &szMessage)) {
        if (nullptr != szMessage) {
            MessageSet(szMessage);
        }
        return -1;
    }
    char szLine[1024];
    UPDTUpgradeLineFormat(pSysInfo, pPatchInfo, szLine, sizeof szLine);
    UPDTLogAppend(szLine);
    return 0;
}

int UPDTPackageSpaceDecide(const char *const *rgszPath, int nPath, long long llNeedKB,
                           unsigned long long (*pfnAvailBytes)(const char *szPath), const char *szCheck)
{
    // Counted in a pass of its own because the second loop can return early and its log line needs
    // the full total. Mount points below a volume are left out of both counts.
    int nListed = 0;
    for (int i = 0; i < nPath; ++i) {
        nListed += MountKind::BelowVolume != MountKindOf(rgszPath[i]) ? 1 : 0;
    }
    int nExternal = 0;
    for (int i = 0; i < nPath; ++i) {
        const MountKind kind = MountKindOf(rgszPath[i]);
        if (MountKind::External == kind) {
            ++nExternal;
        }
        if (MountKind::Volume != kind) {
            continue;
        }
        const unsigned long long ullAvailKB = pfnAvailBytes(rgszPath[i]) / 1024;
        // The room must exceed the need: 102400 KB available does not satisfy a need of 102400 KB.
        // A negative need fits nowhere.
        if (0 <= llNeedKB && ullAvailKB > static_cast<unsigned long long>(llNeedKB)) {
            ORBA_LOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", szCheck, nListed,
                     nExternal);
            return 0;
        }
    }
    // Equal counts mean that no internal volume was listed, so there is nothing to measure and the
    // rule passes. An empty list passes the same way, 0 against 0.
    if (nExternal == nListed) {
        return 0;
    }
    ORBA_LOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", szCheck, nListed, nExternal);
    return -1;
}

int UPDTPackageSpaceCheck(const char *szCheck, long long llNeedKB)
{
    OrbaSzList list{OLIBCSzListAlloc(1024)};
    if (!list) {
        ORBA_LOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", OLIBCErrGet());
        return UPDT_SPACE_UNKNOWN;
    }
    FS_PATH_FILTER filter{};
    filter.szPrefix = "/volume";
    filter.flags = ORBA_FS_PATH_RW;
    if (0 > ORBAFSPathEnum(&filter, list.Out())) {
        ORBA_LOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", OLIBCErrGet());
        return UPDT_SPACE_UNKNOWN;
    }
    return UPDTPackageSpaceDecide(list.get()->pszItem, list.get()->nItem, llNeedKB, ORBAFSAvailSizeGet, szCheck);
}

const char *UPDTIntermediateVersion(int nVersion, int nBuildNumber)
{
    if (200 >= nVersion) {
        return "2.1";
    }
    if (402 >= nVersion) {
        return "4.3";
    }
    if (499 >= nVersion) {
        return "5.0";
    }
    // The build number matters only from nVersion 500 on: build 5564 must go through 5.2-5565
    // first, build 5565 goes straight to 6.0-7321.
    return 5564 >= nBuildNumber ? "5.2-5565" : "6.0-7321";
}

int UPDTMountDiskSystem()
{
    // The device path's result is not tested: an empty path makes the mount fail.
    char szDevice[32] = {0};
    ORBADiskSysDevicePathGet(szDevice, sizeof szDevice);
    if (0 != UPDTMountSystemRoot(szDevice)) {
        ORBA_LOG(LOG_ERR, "fail to mount root partition at %s", kSystemRoot);
        return 5;
    }
    return 0;
}

int UPDTAnalyze(int blInstaller, UPDT_PATCH_INFO *pPatchInfo)
{
    int result = 0;
    // Each return goes through here, so /tmpRoot is unmounted in installer mode even when a rule
    // fails before the mount was tried.
    auto finish = [blInstaller](int r) {
        if (blInstaller) {
            UPDTUnmount(kSystemRoot);
        }
        return r;
    };
    if (nullptr == pPatchInfo) {
        return finish(7);
    }
    memset(pPatchInfo, 0, sizeof *pPatchInfo);
    if (0 != UPDTGetPatchInfo(UPDTRunContext()->szPatchDir, pPatchInfo, &result)) {
        return finish(result);
    }
    if (0 == UPDTCheckSystemPartitionSize(pPatchInfo->llExtractSize)) {
        MessageSet("System volume is insufficient to extract upgrade patch, please backup all files and restore to "
                   "factory default.");
        return finish(16);
    }
    UPDT_RUN_CONTEXT *pRun = UPDTRunContext();
    UPDT_SYS_INFO &sysInfo = pRun->sysInfo;
    // The system's details stay in the run context after this call; blSysInfo tells whether they
    // were read successfully.
    pRun->blSysInfo = 0 == UPDTGetSystemInfo("/", &sysInfo, &result);
    if (!pRun->blSysInfo) {
        return finish(result);
    }
    if (0 != UPDTCheckVersion(&sysInfo, pPatchInfo, blInstaller, 0, &result)) {
        return finish(result);
    }
    if (0 != strncasecmp(sysInfo.szUnique, pPatchInfo->szUnique, 128)) {
        ORBA_LOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", sysInfo.szUnique, pPatchInfo->szUnique);
        return finish(12);
    }
    // Outside installer mode the version check above has already refused builds up to 7320, so
    // this space rule takes effect only for an installer whose own build is 7277 or lower.
    if (kLastBuildWithPackageCheck >= sysInfo.nBuildNumber && 0 != CheckPackageSize(pPatchInfo->llPackageExtractSize)) {
        return finish(16);
    }
    if (blInstaller) {
        if (0 != UPDTMountDiskSystem()) {
            return finish(5);
        }
        // The version was so far checked against the running installer; now the system on the disk
        // gets its turn. If its details cannot be read, the patch is accepted, and err is kept
        // apart from result so that this failure does not become the exit code.
        UPDT_SYS_INFO diskInfo{};
        int err = 0;
        if (0 == UPDTGetSystemInfo(kSystemRoot, &diskInfo, &err) &&
            0 != UPDTCheckVersion(&diskInfo, pPatchInfo, blInstaller, 1, &err)) {
            result = err;
        } else {
            result = 0;
        }
    }
    return finish(result);
}
