// The start of the precheck and its hard checks: each may block the upgrade, and the first that does
// ends the run with "can_continue" no and its reason.
#include "updater/precheck.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <unistd.h>

#include "core/capability.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/fixed_name.h"
#include "core/fs.h"
#include "core/guards.h"
#include "core/kv_read.h"
#include "core/list.h"
#include "core/marker.h"
#include "core/proc.h"
#include "core/regular_file.h"
#include "core/servicecfg.h"
#include "core/strutil.h"
#include "core/volume.h"
#include "ha/ha.h"
#include "updater/precheck_text.h"
#include "updater/updater_analyze.h"
#include "updater/updater_run.h"
#include "updater/updater_util.h"
#include "updater/virt_cluster.h"

static constexpr const char ORBA_UNIT[] = "updater_util";

namespace {

constexpr int kPrecheckFailed = 62;
constexpr unsigned long long kIscsiSpareBytes = 104857600;  // 100 MiB
constexpr int kLastBuildWithLdapCheck = 15016;
constexpr int kLowestNewCineLoft = 1555;

constexpr const char kPackageTool[] = "/usr/orba/bin/orbapkg";
constexpr const char kDrSkipMarker[] = "/tmp/.skip_dr_upgrade_check";
constexpr const char kVirtualEditionTool[] = "/var/packages/Docker/target/tool/djxmctl";
constexpr const char kCineLoftInfo[] = "/var/packages/CineLoft/INFO";

// Packages that may not run beside HA.
constexpr const char *kHaConflictPackages[] = {"Vastmere"};

// How a hard check ended: the next check follows, or the precheck ends with 62.
enum class Hard { Pass, Stop };

// A check whose tool gave no answer (it could not be run, or it was killed) cannot tell whether the
// upgrade may go on: it is undecided as for an installed version that cannot be read, 62 without keys.
// Whatever the tool's exit status would mean, a tool that never ran must not pass for one that said
// "not there".
Hard Undecided(const char *szTool, const char *szClosing)
{
    ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to run %s, err=%m", szTool);
    ORBA_LOG(LOG_ERR, "%s", szClosing);
    return Hard::Stop;
}

// A look that failed (the name may be there or not) leaves its check undecided in the same way.
Hard Unlooked(const char *szPath, const char *szClosing)
{
    ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to look at %s, err=%m", szPath);
    ORBA_LOG(LOG_ERR, "%s", szClosing);
    return Hard::Stop;
}

// A block: "can_continue" first, then the reason; the check logs its closing line after them.
void Block(UPDT_PRECHECK &check, const char *szReason)
{
    check.result.Set("can_continue", "no");
    check.result.Set("reason", szReason);
}

// The patch directory: the directory part of the program's path, made absolute (the tools that read
// from it run in "/").
bool PatchDirGet(const char *szProgram, char (&szDir)[1024])
{
    OrbaUniqueMalloc<char> copy{strdup(szProgram)};
    if (!copy) {
        ORBA_LOG(LOG_ERR, "Failed to strdup, err=%m");
        return false;
    }
    const char *szPart = dirname(copy.get());
    char szReal[PATH_MAX];
    if ('/' != szPart[0]) {
        if (nullptr == realpath(szPart, szReal)) {
            ORBA_LOG(LOG_ERR, "Failed to find the patch directory %s, err=%m", szPart);
            return false;
        }
        szPart = szReal;
    }
    if (snprintf(szDir, sizeof szDir, "%s", szPart) >= static_cast<int>(sizeof szDir)) {
        ORBA_LOG(LOG_ERR, "The patch directory %s is too long", szPart);
        return false;
    }
    return true;
}

Hard CheckVirtCluster(UPDT_PRECHECK &check)
{
    const int running = VirtClusterIsRunning();
    if (0 == running) {
        return Hard::Pass;
    }
    const int result = 0 > running ? VIRT_CLUSTER_NO_ANSWER : VirtClusterPreHardCheck();
    if (0 == result) {
        return Hard::Pass;
    }
    if (VIRT_CLUSTER_NO_ANSWER == result) {
        ORBA_LOG(LOG_ERR, "vmm related check fail %d.", result);
        return Hard::Stop;
    }
    if (1 != result && 2 != result) {
        ORBA_LOG(LOG_ERR, "Unknown error %d when precheck", result);
        return Hard::Pass;
    }
    char szReason[8192];
    UPDTTextRead(check.szStrings, "vmm_incompatible_upgrade_suggest", szReason);
    Block(check, szReason);
    ORBA_LOG(LOG_ERR, "vmm related check fail %d.", result);
    return Hard::Stop;
}

Hard CheckInstalledVersion(UPDT_PRECHECK &check)
{
    UPDT_SYS_INFO sysInfo{};
    int err = 0;
    if (0 != UPDTGetSystemInfo("/", &sysInfo, &err)) {
        ORBA_LOG(LOG_ERR, "Failed to get system info, errorNum = %d", err);
        ORBA_LOG(LOG_ERR, "Failed to parse version to update");
        return Hard::Stop;
    }
    if (UPDT_LAST_TOO_OLD_BUILD < sysInfo.nBuildNumber) {
        return Hard::Pass;
    }
    ORBA_LOG(LOG_ERR, "orgJXMVersion=%d", sysInfo.nVersion);
    char szVersion[128];
    UPDTTextFill(szVersion, "%s %s",
                 {sysInfo.szOsName, UPDTIntermediateVersion(sysInfo.nVersion, sysInfo.nBuildNumber)});
    char szText[512];
    UPDTTextRead(check.szStrings, "not_enough_version", szText);
    char szReason[8192];
    UPDTTextFill(szReason, szText, {szVersion});
    Block(check, szReason);
    // An empty text blocks nothing here: the upgrade's own version check still refuses such a system.
    if ('\0' == szReason[0]) {
        return Hard::Pass;
    }
    ORBA_LOG(LOG_ERR, "Version not enough");
    return Hard::Stop;
}

// 1 when the file is a regular file with at least one section, 0 when not, -1 when no list could be
// had for its sections. A configuration that cannot be looked at, or that is there but whose sections
// cannot be read through (a header too long for the reader, a failed read), may well hold LUNs: it
// counts as one that does.
int IscsiLunConfigured(const char *szPath)
{
    OrbaSzList sections{OLIBCSzListAlloc(1024)};
    if (!sections) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to allocate memory for list.");
        return -1;
    }
    switch (OrbaFileLook(szPath)) {
    case OrbaLook::Absent:
        return 0;
    case OrbaLook::Failed:
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to look at %s, err=%m", szPath);
        return 1;
    case OrbaLook::Present:
        break;
    }
    const int nSections = OLIBCFileEnumSection(szPath, sections.Out());
    if (0 > nSections) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to read the sections of %s", szPath);
        return 1;
    }
    return 0 < nSections ? 1 : 0;
}

Hard CheckIscsiSpace(UPDT_PRECHECK &check)
{
    static constexpr const char kClosing[] = "Failed to pass free volume space hard check for iSCSI LUN updater.";
    OrbaBlockOwner<ORBAVolumeInfo, ORBAVolumeInfoListFree> volumes{
        ORBAVolumeMountVolAllEnum(0, ORBA_VOL_LOC_INTERNAL | ORBA_VOL_LOC_EUNIT, 0)};
    // No list at all is either no volume or a table that could not be read, as the error state tells.
    // Unread, any volume may be full and hold LUNs: it blocks as a LUN configuration whose sections
    // cannot be read does, with the text the user reads for a full volume.
    if (!volumes && OLIBC_ERR_NONE != OLIBCErrGet()) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to list the volumes for iSCSI LUN updater.");
        char szText[512];
        UPDTTextRead(check.szStrings, "full_volume_desc", szText);
        char szReason[512];
        UPDTTextFill(szReason, "%s<br>", {szText});
        Block(check, szReason);
        ORBA_LOG(LOG_ERR, "%s", kClosing);
        return Hard::Stop;
    }
    for (const ORBAVolumeInfo *pVol = volumes.get(); nullptr != pVol; pVol = pVol->pNext) {
        if (kIscsiSpareBytes < ORBAFSAvailSizeGet(pVol->szMountPoint)) {
            continue;
        }
        bool blBlocks = false;
        for (const char *szConf : {"%s/@iSCSITrg/iscsi_lun.conf", "%s/@iSCSI/LUN/iscsi_lun.conf"}) {
            char szPath[1024];
            UPDTTextFill(szPath, szConf, {pVol->szMountPoint});
            const int configured = IscsiLunConfigured(szPath);
            if (0 > configured) {
                ORBA_LOG(LOG_ERR, "%s", kClosing);
                return Hard::Stop;
            }
            if (1 == configured) {
                blBlocks = true;
                break;
            }
        }
        if (!blBlocks) {
            continue;
        }
        ORBA_LOG(LOG_ERR, "Out of free space for iSCSI LUN updater. root path: %s", pVol->szMountPoint);
        char szText[512];
        UPDTTextRead(check.szStrings, "full_volume_desc", szText);
        char szReason[512];
        UPDTTextFill(szReason, "%s<br>[%s]", {szText, pVol->szMountPoint});
        Block(check, szReason);
        ORBA_LOG(LOG_ERR, "%s", kClosing);
        return Hard::Stop;
    }
    return Hard::Pass;
}

// A state read that failed (the reader logged the file and its error) leaves the check undecided.
Hard Unread(const char *szClosing)
{
    ORBA_LOG(LOG_ERR, "%s", szClosing);
    return Hard::Stop;
}

Hard CheckLdapWithHa(UPDT_PRECHECK &check)
{
    static constexpr const char kClosing[] = "Failed to check ldap server enable state.";
    const int ha = HARunningAnswer();
    if (0 == ha) {
        return Hard::Pass;
    }
    if (0 > ha) {
        return Unread(kClosing);
    }
    UPDT_SYS_INFO sysInfo{};
    int err = 0;
    if (0 != UPDTGetSystemInfo("/", &sysInfo, &err)) {
        ORBA_LOG(LOG_ERR, "Failed to get system info, errorNum = %d", err);
        ORBA_LOG(LOG_ERR, "%s", kClosing);
        return Hard::Stop;
    }
    if (kLastBuildWithLdapCheck < sysInfo.nBuildNumber) {
        return Hard::Pass;
    }
    const int enabled = ORBAServiceEnabledAnswer("ldap-server");
    if (0 == enabled) {
        return Hard::Pass;
    }
    if (0 > enabled) {
        return Unread(kClosing);
    }
    char szReason[1024];
    UPDTTextLineFill(check.szStrings, "ldap_with_qha_desc", 512, szReason);
    Block(check, szReason);
    ORBA_LOG(LOG_ERR, "%s", kClosing);
    return Hard::Stop;
}

Hard CheckHaConflictPackages(UPDT_PRECHECK &check)
{
    static constexpr const char kClosing[] = "Failed to check if any conflict pkg exists.";
    const int ha = HARunningAnswer();
    if (0 == ha) {
        return Hard::Pass;
    }
    if (0 > ha) {
        return Unread(kClosing);
    }
    char szList[512] = "";
    for (const char *szPackage : kHaConflictPackages) {
        const int rc = OLIBCExeclIsolated(kPackageTool, "version", szPackage, static_cast<char *>(nullptr));
        if (0 > rc) {
            return Undecided(kPackageTool, kClosing);
        }
        if (0 != rc) {
            continue;
        }
        char szJoined[512];
        UPDTTextFill(szJoined, '\0' == szList[0] ? "%s%s" : "%s, %s", {szList, szPackage});
        memcpy(szList, szJoined, sizeof szList);
    }
    if ('\0' == szList[0]) {
        return Hard::Pass;
    }
    char szText[512];
    UPDTTextRead(check.szStrings, "not_supported_pkg_for_qha", szText);
    char szReason[512];
    UPDTTextFill(szReason, szText, {szList});
    Block(check, szReason);
    ORBA_LOG(LOG_ERR, "%s", kClosing);
    return Hard::Stop;
}

Hard CheckDisasterRecovery(UPDT_PRECHECK &check)
{
    static constexpr const char kClosing[] = "Failed to upgrade due to some reason in K7DR.";
    // The skip marker counts only as root's own file: anyone may create files in /tmp. With it the
    // check passes whatever the replication's state, an unread one included.
    const int running = OrbaConfSystemDrAnswer();
    if (0 == running || OrbaMarkerIsTrusted(kDrSkipMarker)) {
        return Hard::Pass;
    }
    if (0 > running) {
        return Unread(kClosing);
    }
    char szReason[1024];
    UPDTTextLineFill(check.szStrings, "block_new_jxm_dr_desc", 512, szReason);
    Block(check, szReason);
    ORBA_LOG(LOG_ERR, "%s", kClosing);
    return Hard::Stop;
}

Hard CheckVirtualEdition(UPDT_PRECHECK &check)
{
    static constexpr const char kClosing[] = "Failed to upgrade because DJXM exists.";
    switch (OrbaFileLook(kVirtualEditionTool)) {
    case OrbaLook::Absent:
        return Hard::Pass;
    case OrbaLook::Failed:
        return Unlooked(kVirtualEditionTool, kClosing);
    case OrbaLook::Present:
        break;
    }
    const int rc = OLIBCExeclIsolated(kVirtualEditionTool, "--check-djxm-exist", static_cast<char *>(nullptr));
    if (0 > rc) {
        return Undecided(kVirtualEditionTool, kClosing);
    }
    if (0 != rc) {
        return Hard::Pass;
    }
    char szReason[1024];
    UPDTTextRead(check.szStrings, "JXM7_not_support_djxm", szReason);
    Block(check, szReason);
    ORBA_LOG(LOG_ERR, "%s", kClosing);
    return Hard::Stop;
}

Hard CheckCineLoft(UPDT_PRECHECK &check)
{
    static constexpr const char kClosing[] = "Failed to parse version to update";
    switch (OrbaPathLook(kCineLoftInfo)) {
    case OrbaLook::Absent:
        ORBA_LOG(LOG_ERR, "CineLoft INFO access failed");
        return Hard::Pass;
    case OrbaLook::Failed:
        return Unlooked(kCineLoftInfo, kClosing);
    case OrbaLook::Present:
        break;
    }
    char szVersion[32] = "";
    if (0 >= UPDTPackageVersionGet(kCineLoftInfo, szVersion, sizeof szVersion)) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to get CineLoft's version");
        ORBA_LOG(LOG_ERR, "%s", kClosing);
        return Hard::Stop;
    }
    OrbaSzList tokens{OLIBCSzListAlloc(32)};
    if (!tokens) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to allocate memory");
        ORBA_LOG(LOG_ERR, "%s", kClosing);
        return Hard::Stop;
    }
    const int nTokens = OLIBCStrTok(szVersion, "-", tokens.Out());
    if (0 > nTokens) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to get CineLoft token from %s.", szVersion);
        ORBA_LOG(LOG_ERR, "%s", kClosing);
        return Hard::Stop;
    }
    if (0 == nTokens) {
        ORBA_LOG(LOG_ERR, "Failed to get CineLoft version from %s", szVersion);
        ORBA_LOG(LOG_ERR, "%s", kClosing);
        return Hard::Stop;
    }
    if (2 <= nTokens && kLowestNewCineLoft <= strtol(OLIBCSzListGet(tokens.get(), 1), nullptr, 10)) {
        return Hard::Pass;
    }
    UPDT_SYS_INFO sysInfo{};
    int err = 0;
    if (0 != UPDTGetSystemInfo("/", &sysInfo, &err)) {
        ORBA_LOG(LOG_ERR, "Failed to get system info, errorNum = %d. ", err);
    }
    char szText[512];
    UPDTTextRead(check.szStrings, "update_to_new_cineloft", szText);
    char szReason[1024];
    UPDTTextFill(szReason, szText, {sysInfo.szOsName, sysInfo.szOsName});
    Block(check, szReason);
    ORBA_LOG(LOG_ERR, "Version not enough: CineLoft");
    return Hard::Stop;
}

}  // namespace

int UPDTPackageVersionGet(const char *szInfo, char *szVersion, int cbVersion)
{
    UniqueFile in = OrbaRegularFileStream(szInfo);
    if (!in) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    return OLIBCStreamGetKeyValue(in.get(), "version", szVersion, cbVersion, 0);
}

int UPDTPrecheck()
{
    // An HA state that cannot be read is no passive node: the run goes on and the HA checks below are
    // undecided. One reading decides: a second one that failed would pass an active node for the other.
    if (1 == HAPassiveNodeAnswer()) {
        return 0;
    }
    // Gone before anything can end the run: an earlier run's verdict must not pass for this one's.
    // What stood there gives way to root's own empty file in one step, so that no other user can put
    // a verdict of theirs at the name (/tmp is open to all) before the first key, not even one who
    // keeps putting it there: a run that ends without keys reads as a failure, never as someone
    // else's answer.
    if (0 != OrbaFixedFileReplace(UPDT_PRECHECK_RESULT_FILE, "", 0, 0644)) {
        ORBA_LOG(LOG_ERR, "Failed to create %s, err=%m", UPDT_PRECHECK_RESULT_FILE);
        // No room for even an empty file beside it: the earlier verdict still goes, and root's empty
        // file takes the name where it can.
        UniqueFd empty{OrbaFixedFileCreate(UPDT_PRECHECK_RESULT_FILE, 0, 0644)};
    }
    const UPDT_RUN_CONTEXT &ctx = *UPDTRunContext();
    UPDT_PRECHECK check;
    if (!PatchDirGet(ctx.szUpdaterPath, check.szPatchDir)) {
        return kPrecheckFailed;
    }
    const bool blLanguage = UPDTLanguageIsValid(ctx.szLang);
    const bool blPath = snprintf(check.szStrings, sizeof check.szStrings, "%s/texts/%s/strings", check.szPatchDir,
                                 ctx.szLang) < static_cast<int>(sizeof check.szStrings);
    // The language names a folder of the patch: "../.." would read a file outside it.
    if (!blLanguage) {
        ORBA_LOG(LOG_ERR, "Failed to get strings! bad language [%s]", ctx.szLang);
        return kPrecheckFailed;
    }
    if (!blPath || 1 != OLIBCFileExist(check.szStrings)) {
        syslog(LOG_ERR, "%s:%d Failed to get strings! %s[0x%04X %s:%d]", ORBA_UNIT, __LINE__, check.szStrings,
               OLIBCErrGet(), OLIBCErrorGetFile(), OLIBCErrorGetLine());
        return kPrecheckFailed;
    }

    static constexpr Hard (*kHardChecks[])(UPDT_PRECHECK &) = {
        CheckVirtCluster,        CheckInstalledVersion, CheckIscsiSpace,     CheckLdapWithHa,
        CheckHaConflictPackages, CheckDisasterRecovery, CheckVirtualEdition, CheckCineLoft,
    };
    for (auto pfnCheck : kHardChecks) {
        if (Hard::Stop == pfnCheck(check)) {
            return kPrecheckFailed;
        }
    }
    return UPDTPrecheckSoft(check);
}
