// The soft checks of the precheck: what the user must read before an upgrade and may accept. Each
// finding is one HTML fragment; they are joined in a fixed order into the reason.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/device_read.h"
#include "core/capability.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/kv_read.h"
#include "core/list.h"
#include "core/proc.h"
#include "core/regular_file.h"
#include "core/strutil.h"
#include "enclosure/fw_records.h"
#include "hardware/disk/disk_compatibility.h"
#include "hardware/disk/disk_info.h"
#include "hardware/drive_bundle/drive_bundle.h"
#include "updater/precheck.h"
#include "updater/precheck_text.h"
#include "updater/updater_analyze.h"
#include "updater/updater_util.h"
#include "updater/virt_cluster.h"

static constexpr const char ORBA_UNIT[] = "updater_util";

namespace {

constexpr int kPrecheckFailed = 62;

struct PackageRow {
    const char *szId;
    const char *szName;
};
constexpr PackageRow kIncompatiblePackages[] = {{"Gleamcase", "Gleamcase"}, {"kAerie", "kAerie"}};
constexpr PackageRow kNeverSupportedPackages[] = {
    {"Marigold", "Marigold"},        {"ParcelRouter", "ParcelRouter"},   {"EpochSave", "Epoch Save"},
    {"CirrolaSave", "Cirrola Save"}, {"BreachWarden", "Breach Warden"},
};

constexpr const char kOfficeInfo[] = "/var/packages/Vidaraduzad/INFO";
constexpr const char kCloudInfo[] = "/var/packages/NimbusLoft/INFO";
constexpr const char kCompatibilityArchive[] = "DiskCompatibilityDB.tar";
constexpr const char kCompatibilityGlob[] = "disk-compatibility/*.version";
constexpr const char kInstalledCompatibilityDir[] = "/var/lib/disk-compatibility/";
constexpr std::string_view kVersionSuffix = ".version";
constexpr mode_t kInstalledMode = 0644;

// A list item for each enabled package of the table. A package whose mark cannot be looked at may
// be enabled: the user reads its name rather than miss it.
template <size_t N>
void EnabledPackagesPush(const PackageRow (&rows)[N], OrbaSzList &list)
{
    for (const PackageRow &row : rows) {
        char szEnabled[512];
        UPDTTextFill(szEnabled, "/var/packages/%s/enabled", {row.szId});
        const OrbaLook look = OrbaFileLook(szEnabled);
        if (OrbaLook::Absent == look) {
            continue;
        }
        if (OrbaLook::Failed == look) {
            ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to look at %s, err=%m", szEnabled);
        }
        char szItem[1024];
        UPDTTextFill(szItem, "<li style=\"list-style-position: inside;\">%s</li>", {row.szName});
        if (0 > OLIBCSzListPush(list.Out(), szItem)) {
            ORBA_LOG(LOG_ERR, "Failed to append %s to list", row.szName);
        }
    }
}

template <size_t N>
void ListJoin(const OrbaSzList &list, char (&buf)[N], const char *szFailure)
{
    if (0 > OLIBCSzListDumpToStr(list.get(), "", buf, static_cast<int>(N))) {
        buf[0] = '\0';
        ORBA_LOG(LOG_ERR, "%s", szFailure);
    }
}

// The package fragment into szFragment; false when the lists cannot be had.
bool PackagesFind(const UPDT_PRECHECK &check, char (&szFragment)[8192])
{
    OrbaSzList incompatible{OLIBCSzListAlloc(512)};
    OrbaSzList never{OLIBCSzListAlloc(512)};
    if (!incompatible || !never) {
        ORBA_LOG(LOG_ERR, "Failed to allocate list");
        return false;
    }
    EnabledPackagesPush(kIncompatiblePackages, incompatible);
    EnabledPackagesPush(kNeverSupportedPackages, never);
    const bool blIncompatible = 0 < incompatible.get()->nItem;
    const bool blNever = 0 < never.get()->nItem;
    if (!blIncompatible && !blNever) {
        return true;
    }
    char szIncompatibleText[512];
    char szNeverText[512];
    UPDTTextRead(check.szStrings, "incompatible_desc", szIncompatibleText);
    UPDTTextRead(check.szStrings, "never_support_desc", szNeverText);
    char szIncompatibleList[2048];
    char szNeverList[2048];
    ListJoin(incompatible, szIncompatibleList, "Failed to dump incompatible list to string");
    ListJoin(never, szNeverList, "Failed to dump never_support list to string");
    if (blIncompatible && blNever) {
        UPDTTextFill(szFragment, "%s%s<br>%s%s<br>", {szIncompatibleText, szIncompatibleList, szNeverText, szNeverList});
    } else if (blIncompatible) {
        UPDTTextFill(szFragment, "%s%s<br>", {szIncompatibleText, szIncompatibleList});
    } else {
        UPDTTextFill(szFragment, "%s%s<br>", {szNeverText, szNeverList});
    }
    return true;
}

void OfficeFind(const UPDT_PRECHECK &check, char (&szFragment)[1024])
{
    // One that cannot be looked at goes on to the read, whose failure says so.
    if (OrbaLook::Absent == OrbaPathLook(kOfficeInfo)) {
        return;
    }
    char szVersion[32] = "";
    if (0 >= UPDTPackageVersionGet(kOfficeInfo, szVersion, sizeof szVersion)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to get Office version");
        return;
    }
    OrbaSzList tokens{OLIBCSzListAlloc(32)};
    if (!tokens) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to allocate memory");
        return;
    }
    const int nTokens = OLIBCStrTok(szVersion, ".", tokens.Out());
    if (0 > nTokens) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to get Office token from %s.", szVersion);
        return;
    }
    if (0 == nTokens) {
        ORBA_LOG(LOG_ERR, "Failed to get Office version from %s", szVersion);
        return;
    }
    const long major = strtol(OLIBCSzListGet(tokens.get(), 0), nullptr, 10);
    if (0 == major || 2 < major) {
        return;
    }
    const char *szKey = 1 == OLIBCFileExist(kCloudInfo) ? "update_to_office3_and_replace_cloud" : "update_to_office3";
    UPDTTextLineFill(check.szStrings, szKey, 512, szFragment);
}

void VirtClusterFind(const UPDT_PRECHECK &check, char (&szFragment)[1024])
{
    const int running = VirtClusterIsRunning();
    if (0 == running) {
        return;
    }
    // Not known to run or not: the user reads the notice, as when the cluster tool gives no answer.
    const int result = 0 > running ? 1 : VirtClusterPreSoftCheck();
    if (1 == result) {
        UPDTTextLineFill(check.szStrings, "vmm_will_enter_incompatible_after_update_desc", 512, szFragment);
    } else if (0 != result) {
        ORBA_LOG(LOG_ERR, "VMM precheck softcheck error: [%d].", result);
    }
}

// The first of the maker's own drives that the patch's version does not support gives the finding.
void DrivesFind(const UPDT_PRECHECK &check, int nBuildNumber, char (&szFragment)[2048])
{
    DISK_INFO_LIST *pList = nullptr;
    if (0 > ORBABundleDriveEnum(&pList)) {
        ORBA_LOG(LOG_ERR, "Fail to enum Orbalith drive");
    }
    for (const DISK_INFO_LIST *pNode = pList; nullptr != pNode; pNode = pNode->pNext) {
        if (nullptr != pNode->pInfo &&
            DISK_COMPAT_SUPPORT != ORBADiskCompatibilityGet(pNode->pInfo->szPath, nBuildNumber, 0, 1)) {
            UPDTTextLineFill(check.szStrings, "fwupgrade_upgrade_jxm_warning", 1024, szFragment);
            break;
        }
    }
    DiskInfoListFree(pList);
}

void EnclosuresFind(const UPDT_PRECHECK &check, char (&szFragment)[2048])
{
    if (!OLIBCConfSupportSas()) {
        return;
    }
    ENC_FW_UPDATE_INFO *pList = nullptr;
    if (0 != ORBAEnclosureFirmwareNeedUpdateListGet(&pList)) {
        ORBA_LOG(LOG_ERR, "Failed to get list of enclosure needed to be update");
    } else if (nullptr != pList) {
        UPDTTextLineFill(check.szStrings, "exp_fw_need_update_softcheck_desc", 1024, szFragment);
    }
    ORBAEncFwInfoListFree(pList);
}

// The decimal number a version file holds: 1 read, 0 not a number, -1 not opened (errno).
int VersionNumberRead(const char *szPath, int *pNumber)
{
    UniqueFile in = OrbaRegularFileStream(szPath);
    if (!in) {
        return -1;
    }
    return 1 == fscanf(in.get(), "%d", pNumber) ? 1 : 0;
}

// Whether a version file's number was read; the line of what kept it from being read otherwise.
bool VersionNumberReadOk(int read, const std::string &path)
{
    if (0 > read) {
        ORBA_LOG(LOG_ERR, "%s not exist", path.c_str());
    } else if (0 == read) {
        ORBA_LOG(LOG_ERR, "Fail to fscanf from %s", path.c_str());
    }
    return 0 < read;
}

// Whether the patch's database named by its version file is to be installed: nothing installed yet,
// or an installed version below the patch's.
bool DatabaseIsNewer(const std::string &patchVersion, const std::string &installedVersion)
{
    int installed = 0;
    const int readInstalled = VersionNumberRead(installedVersion.c_str(), &installed);
    if (0 > readInstalled && ENOENT == errno) {
        return true;
    }
    if (!VersionNumberReadOk(readInstalled, installedVersion)) {
        return false;
    }
    int patch = 0;
    if (!VersionNumberReadOk(VersionNumberRead(patchVersion.c_str(), &patch), patchVersion)) {
        return false;
    }
    return installed < patch;
}

// The patch's file in place of the installed one. The patch lies on the volume and the databases on
// the root filesystem, so this is a copy, never a rename: it goes to a temporary beside the installed
// file and is renamed over it only once it is whole and synced, so a copy that runs out of room or is
// killed leaves the installed file as it was. The patch's file goes once its copy is in place, as a
// move would have it. Only a regular file is copied: a link in the patch would otherwise install the
// contents of whatever it points at, for every reader.
bool DatabaseFileInstall(const std::string &source, const std::string &target, const std::string &name)
{
    // What a killed copy left beside the installed file would keep its room on the root filesystem.
    OrbaTempFileLeftoversRemove(kInstalledCompatibilityDir, name.c_str());
    struct stat st{};
    if (0 != lstat(source.c_str(), &st) || !S_ISREG(st.st_mode)) {
        return false;
    }
    // The install counts once the root filesystem confirms it, asked by the commit through the folder
    // held from before the copy. A rename it does not confirm may be gone after a power cut: the
    // patch's file stays for the next precheck, and the version file after it is not installed.
    OrbaAtomicFile file;
    if (!file.Open(target.c_str())) {
        return false;
    }
    if (0 != OLIBCExeclIsolated("/bin/cp", "-f", "--", source.c_str(), file.TempPath(), static_cast<char *>(nullptr))) {
        return false;  // the temporary goes with its owner
    }
    // What cp wrote counts once the device holds it: the commit's syncs are heard only on newer
    // kernels (core/atomic_file.h), and the page cache shows what the device lost.
    if (0 != OrbaSameOnDevice(file.TempPath(), source.c_str())) {
        ORBA_LOG(LOG_ERR, "%s is not on the device as copied [%m]", file.TempPath());
        return false;
    }
    if (OrbaCommit::Done != file.Commit(kInstalledMode)) {
        return false;
    }
    unlink(source.c_str());
    return true;
}

// One database of the patch, by its version file: false when the walk is to end.
bool DatabaseInstall(const char *szMatch)
{
    const std::string_view match(szMatch);
    const size_t slash = match.rfind('/');
    const std::string_view base = std::string_view::npos == slash ? match : match.substr(slash + 1);
    if (base.size() <= kVersionSuffix.size() || !base.ends_with(kVersionSuffix)) {
        ORBA_LOG(LOG_ERR, "Failed to strstr");
        return false;
    }
    const std::string name(base.substr(0, base.size() - kVersionSuffix.size()));
    const std::string patchVersion(match);
    const std::string patchDb = std::string(match.substr(0, match.size() - base.size())) + name + ".db";
    const std::string installedVersion = kInstalledCompatibilityDir + name + ".version";
    const std::string installedDb = kInstalledCompatibilityDir + name + ".db";
    if (!DatabaseIsNewer(patchVersion, installedVersion)) {
        return true;
    }
    // The database first: an installed version without its database would never be installed again.
    if (!DatabaseFileInstall(patchDb, installedDb, name + ".db")) {
        ORBA_LOG(LOG_ERR, "Fail to update %s with %s", installedDb.c_str(), patchDb.c_str());
        return true;
    }
    if (!DatabaseFileInstall(patchVersion, installedVersion, name + ".version")) {
        ORBA_LOG(LOG_ERR, "Fail to update %s with %s", installedVersion.c_str(), patchVersion.c_str());
    }
    return true;
}

// The directory as a glob pattern that matches only itself.
std::string GlobEscaped(const char *szDir)
{
    std::string out;
    for (const char *p = szDir; '\0' != *p; ++p) {
        if (nullptr != strchr("\\*?[", *p)) {
            out += '\\';
        }
        out += *p;
    }
    return out;
}

}  // namespace

int CheckPackageSizeFullVolume(int64_t llPackageExtractSize)
{
    const int ret = 0 == UPDTPackageSpaceCheck("CheckPackageSizeFullVolume", 2 * llPackageExtractSize) ? 0 : -1;
    ORBA_LOG(LOG_ERR, "%s, err=%d", "CheckPackageSizeFullVolume", ret);
    return ret;
}

void UPDTDiskCompatibilityInstall(const char *szPatchDir)
{
    char szArchive[1024];
    UPDTTextFill(szArchive, "%s/%s", {szPatchDir, kCompatibilityArchive});
    const OrbaLook archive = OrbaPathLook(szArchive);
    // What the folder holds may be an earlier unpacking's, cut short: without knowing whether the
    // archive is there to unpack afresh, nothing of it is installed.
    if (OrbaLook::Failed == archive) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to look at %s, err=%m", szArchive);
        return;
    }
    if (OrbaLook::Present == archive) {
        const int rc = OLIBCExeclIsolated("/bin/tar", "-xf", szArchive, "-C", szPatchDir, static_cast<char *>(nullptr));
        if (0 != rc) {
            ORBA_LOG(LOG_ERR, "untar fail: %d", rc);
            // What a failed unpacking left may be cut short (a full volume, a broken archive): a
            // database cut short with its whole version file would replace a sound one for good.
            return;
        }
    } else {
        ORBA_LOG(LOG_ERR, "%s does not exist", szArchive);
    }
    char szPattern[2048];
    UPDTTextFill(szPattern, "%s/%s", {GlobEscaped(szPatchDir).c_str(), kCompatibilityGlob});
    glob_t matches{};
    if (0 != glob(szPattern, GLOB_NOSORT, nullptr, &matches)) {
        ORBA_LOG(LOG_ERR, "fail to glob %s", szPattern);
        globfree(&matches);
        return;
    }
    for (size_t i = 0; i < matches.gl_pathc; ++i) {
        if (!DatabaseInstall(matches.gl_pathv[i])) {
            break;
        }
    }
    globfree(&matches);
}

int UPDTPrecheckSoft(UPDT_PRECHECK &check)
{
    char szPackages[8192] = "";
    if (!PackagesFind(check, szPackages)) {
        ORBA_LOG(LOG_ERR, "soft check failed");
        return kPrecheckFailed;
    }
    UPDT_PATCH_INFO patchInfo{};
    int err = 0;
    if (0 != UPDTGetPatchInfo(check.szPatchDir, &patchInfo, &err)) {
        ORBA_LOG(LOG_ERR, "Failed to get patch info, errorNum = %d", err);
        ORBA_LOG(LOG_ERR, "soft check failed");
        return kPrecheckFailed;
    }
    char szFullVolume[1024] = "";
    if (0 != CheckPackageSizeFullVolume(patchInfo.llPackageExtractSize)) {
        UPDTTextLineFill(check.szStrings, "full_volume_desc", 512, szFullVolume);
    }
    char szOffice[1024] = "";
    OfficeFind(check, szOffice);
    char szVirtCluster[1024] = "";
    VirtClusterFind(check, szVirtCluster);
    // Installed before the drives are judged, which read them.
    UPDTDiskCompatibilityInstall(check.szPatchDir);
    char szDrives[2048] = "";
    DrivesFind(check, patchInfo.nBuildNumber, szDrives);
    char szEnclosures[2048] = "";
    EnclosuresFind(check, szEnclosures);

    char szReason[8192];
    UPDTTextFill(szReason, "%s%s%s%s%s%s", {szEnclosures, szPackages, szFullVolume, szOffice, szDrives, szVirtCluster});
    char szNote[1024];
    UPDTTextRead(check.szStrings, "must_read_description_short", szNote);
    check.result.Set("leading_note", szNote);
    check.result.Set("can_continue", "yes");
    check.result.Set("reason", szReason);
    if ('\0' == szReason[0]) {
        return 0;
    }
    ORBA_LOG(LOG_ERR, "Inform user or block update flow");
    return kPrecheckFailed;
}
