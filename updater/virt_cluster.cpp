// Virtualization-cluster checks and the cluster's upgrade preparation. A host may upgrade to a version
// the running cluster cannot work with only after the cluster has been prepared for it; the
// virtualization package's tools tell, by their exit statuses, what state the cluster is in.
#include "updater/virt_cluster.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "core/credentials.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/kv_read.h"
#include "core/marker.h"
#include "core/proc.h"
#include "ha/ha.h"
#include "updater/updater_run.h"

static constexpr const char ORBA_UNIT[] = "updater_virt_cluster";

namespace {

constexpr const char kVkqInfo[] = "/usr/orba/etc/vkq/vkqinfo.conf";
constexpr const char kIncompatUpgrading[] = "/usr/orba/etc/vkq/incompatible.upgrading";
constexpr const char kForceIncompat[] = "/tmp/.vkq.force.incompatible.upgrade";
constexpr const char kCompatOverride[] = "/tmp/vkq.compatibility.record.overwrite.qc";
constexpr const char kClusterTool[] = "/var/packages/Virtualization/target/bin/orbavkqtool";
constexpr const char kGuestTool[] = "/var/packages/Virtualization/target/bin/orbavkqguest";
constexpr const char *kPreparePrograms[] = {"/usr/orba/bin/orbavkqupgradeprepare",
                                            "/var/packages/Virtualization/target/bin/orbavkqupgradeprepare"};
constexpr int kCompatBuild = 23527;
constexpr int kCompatCrit = 0;

// Exit statuses of the cluster tool.
constexpr int kToolTooOld = 255;
constexpr int kSingleHost = 1;
constexpr int kSizeFailed = 0;

// The tool's exit status (0..255), or negative when it could not be run.
int RunTool(const char *szTool, const char *szArg)
{
    if (1 != OLIBCFileExist(szTool)) {
        return -1;
    }
    return nullptr == szArg ? OLIBCExeclIsolated(szTool, nullptr) : OLIBCExeclIsolated(szTool, szArg, nullptr);
}

enum class Start {
    AlreadyUpgrading,
    Compatible,
    Incompatible,
    Error,
    Unknown,  // the incompatible-upgrading marker could not be looked at
};

// A look at one of the package's tools: false when it could not be looked at (logged, errno kept),
// else *pblPresent tells whether the tool is there.
bool ToolLooked(const char *szTool, bool *pblPresent)
{
    const OrbaLook look = OrbaFileLook(szTool);
    *pblPresent = OrbaLook::Present == look;
    if (OrbaLook::Failed == look) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to look at %s, err=%m", szTool);
        return false;
    }
    return true;
}

// What every cluster procedure asks first. *pCompat gets VirtClusterCheckCompat's answer when it was
// asked.
Start CommonStart(int *pCompat)
{
    *pCompat = 0;
    const int upgrading = VirtClusterIsIncompatUpgrading();
    if (0 > upgrading) {
        return Start::Unknown;
    }
    if (1 == upgrading) {
        return Start::AlreadyUpgrading;
    }
    *pCompat = VirtClusterCheckCompat();
    // Anyone may create files in /tmp: the force marker counts only as root's own file.
    if (OrbaMarkerIsTrusted(kForceIncompat) || 2 == *pCompat) {
        return Start::Incompatible;
    }
    return 0 == *pCompat ? Start::Compatible : Start::Error;
}

// The common start of the two checks: true when the patch counts as incompatible and the check goes
// on, else false with the check's answer in *pResult. nUnknown is the check's answer when nobody can
// tell whether the cluster is already in an incompatible upgrade.
bool CheckGoesOn(const char *szCheck, int nUnknown, int *pResult)
{
    int compat = 0;
    switch (CommonStart(&compat)) {
    case Start::Unknown:
        *pResult = nUnknown;
        return false;
    case Start::AlreadyUpgrading:
        ORBA_LOG(LOG_ERR, "Cluster is already under incompatible upgrading during %s", szCheck);
        *pResult = 0;
        return false;
    case Start::Compatible:
        ORBA_LOG(LOG_ERR, "nothing to do");
        *pResult = 0;
        return false;
    case Start::Error:
        ORBA_LOG(LOG_ERR, "Failed to check compatible version [%d]", compat);
        *pResult = -1;
        return false;
    case Start::Incompatible:
        break;
    }
    return true;
}

// The key reader's result r, and the decimal value it read into *pValue (0 when it read none). A value
// beyond an int is held at its bound: cut to 32 bits, a build far above the threshold could read as
// one below it.
int NumberOf(int r, const char *szBuf, int *pValue)
{
    const long value = 0 < r ? strtol(szBuf, nullptr, 10) : 0;
    *pValue = INT_MAX < value ? INT_MAX : INT_MIN > value ? INT_MIN : static_cast<int>(value);
    return r;
}

// One key of the file opened as in, read from its start.
int ReadNumber(FILE *in, const char *szKey, char *szBuf, int cbBuf, int *pValue)
{
    szBuf[0] = '\0';
    rewind(in);
    return NumberOf(OLIBCStreamGetKeyValue(in, szKey, szBuf, cbBuf, 0), szBuf, pValue);
}

int InstalledNumber(const char *szKey, char *szBuf, int cbBuf, int *pValue)
{
    szBuf[0] = '\0';
    return NumberOf(UPDTInstalledKeyGet(szKey, szBuf, cbBuf), szBuf, pValue);
}

}  // namespace

int VirtClusterIsRunning()
{
    ORBA_PRIVILEGED_SECTION(section);
    // Only a file that is not there says the cluster does not run: one that cannot be read says nothing.
    UniqueFile in{fopen(kVkqInfo, "re")};
    if (!in) {
        if (OrbaLookAbsent(errno)) {
            return 0;
        }
        ORBA_LOG(LOG_ERR, "Failed to read %s, err=%m", kVkqInfo);
        return -1;
    }
    char szValue[512] = "";
    const int rc = OLIBCStreamGetKeyValue(in.get(), "runvkq", szValue, sizeof szValue, 0);
    // A value too long for the buffer is no "yes"; a read that failed half-way is no answer.
    if (0 > rc && OLIBC_ERR_BUFFER_TOO_SMALL != OLIBCErrGet()) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to read %s", kVkqInfo);
        return -1;
    }
    return 0 < rc && 0 == strcasecmp(szValue, "yes") ? 1 : 0;
}

int VirtClusterIsIncompatUpgrading()
{
    ORBA_PRIVILEGED_SECTION(section);
    const int answer = OrbaLookAnswer(OrbaFileLook(kIncompatUpgrading));
    if (0 > answer) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to look at %s, err=%m", kIncompatUpgrading);
    }
    return answer;
}

int VirtClusterGetBuildNumber(int *pBuild, int *pSmallFix)
{
    if (nullptr == pBuild || nullptr == pSmallFix) {
        ORBA_LOG(LOG_ERR, "error parameter");
        return -1;
    }
    char szBuild[64];
    char szSmallFix[16];
    if (0 > InstalledNumber("buildnumber", szBuild, sizeof szBuild, pBuild)) {
        ORBA_LOG(LOG_ERR, "Get buildnumber fail[0x%04X %s:%d]", OLIBCErrGet(), OLIBCErrorGetFile(),
                 OLIBCErrorGetLine());
        return -1;
    }
    if (0 > InstalledNumber("smallfixnumber", szSmallFix, sizeof szSmallFix, pSmallFix)) {
        ORBA_LOG(LOG_ERR, "Get smallfixnumber fail[0x%04X %s:%d]", OLIBCErrGet(), OLIBCErrorGetFile(),
                 OLIBCErrorGetLine());
    }
    return 0;
}

int VirtClusterGetCompatThreshold(int *pBuild, int *pCrit)
{
    if (nullptr == pBuild || nullptr == pCrit) {
        ORBA_LOG(LOG_ERR, "error parameter");
        return -1;
    }
    *pBuild = kCompatBuild;
    *pCrit = kCompatCrit;
    // Anyone may create files in /tmp: only root's own regular file overrides the threshold, and both
    // keys come from the one file that was checked.
    UniqueFile in = OrbaTrustedFileOpen(kCompatOverride);
    if (!in) {
        return 0;
    }
    char szBuild[64];
    char szCrit[16];
    int build = 0;
    int crit = 0;
    // Both keys or neither: half an override would pair a new build with the default critical number.
    if (0 < ReadNumber(in.get(), "vernum_compatible", szBuild, sizeof szBuild, &build) && '\0' != szBuild[0] &&
        0 < ReadNumber(in.get(), "critnum_compatible", szCrit, sizeof szCrit, &crit) && '\0' != szCrit[0]) {
        *pBuild = build;
        *pCrit = crit;
        ORBA_LOG(LOG_ERR, "use compatibility.record.overwrite.qc %d:%d", build, crit);
    }
    return 0;
}

int VirtClusterCheckCompat()
{
    int build = 0;
    int smallFix = 0;
    int thresholdBuild = 0;
    int thresholdCrit = 0;
    if (0 != VirtClusterGetBuildNumber(&build, &smallFix) ||
        0 != VirtClusterGetCompatThreshold(&thresholdBuild, &thresholdCrit)) {
        return 1;
    }
    if (build < thresholdBuild) {
        return 2;
    }
    if (build == thresholdBuild) {
        return smallFix < thresholdCrit ? 2 : 0;
    }
    return 0;
}

int VirtClusterPreHardCheck()
{
    ORBA_LOG(LOG_ERR, "VKQ host upgrade pre-hardchecking...");
    int result = 0;
    if (!CheckGoesOn("pre-hardcheck", VIRT_CLUSTER_NO_ANSWER, &result)) {
        return result;
    }
    ORBA_LOG(LOG_ERR, "New version JXM is INCOMPATIBLE");
    // A tool that cannot be looked at gives no answer, as one that cannot be run.
    bool blTool = false;
    if (!ToolLooked(kClusterTool, &blTool)) {
        return VIRT_CLUSTER_NO_ANSWER;
    }
    if (blTool) {
        int size = RunTool(kClusterTool, "--cluster-size");
        if (0 > size) {
            ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to run %s --cluster-size, err=%m", kClusterTool);
            return VIRT_CLUSTER_NO_ANSWER;
        }
        if (kSingleHost == size) {
            return 0;
        }
        if (kToolTooOld == size) {
            ORBA_LOG(LOG_ERR, "Old package version, skip check cluster size");
            return 0;
        }
        if (kSizeFailed == size) {
            ORBA_LOG(LOG_ERR, "Failed to check cluster size");
            return -1;
        }
        ORBA_LOG(LOG_ERR, "Cluster has %d member, need to check all vm stop", size);
    }
    if (!ToolLooked(kClusterTool, &blTool)) {
        return VIRT_CLUSTER_NO_ANSWER;
    }
    if (!blTool) {
        ORBA_LOG(LOG_ERR, "Failed to exec %s, file not exist", kClusterTool);
        return -1;
    }
    int r = RunTool(kClusterTool, "--is-all-vm-stop-in-cluster");
    if (0 > r) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to run %s --is-all-vm-stop-in-cluster, err=%m", kClusterTool);
        return VIRT_CLUSTER_NO_ANSWER;
    }
    switch (r) {
    case 0:
        return 0;
    case 1:
        ORBA_LOG(LOG_ERR, "Cluster is not health during precheck");
        return 1;
    case 2:
        ORBA_LOG(LOG_ERR, "Some vm are still running during precheck");
        return 2;
    case kToolTooOld:
        ORBA_LOG(LOG_ERR, "Old package version, skip check all vm stop");
        return 0;
    default:
        ORBA_LOG(LOG_ERR, "Unknown error %d during precheck vm stop", r);
        return -1;
    }
}

int VirtClusterPreSoftCheck()
{
    ORBA_LOG(LOG_ERR, "VKQ host upgrade pre-softchecking...");
    int result = 0;
    // Nobody can tell whether the cluster can take the new version: the user reads the notice.
    if (!CheckGoesOn("pre-softcheck", 1, &result)) {
        return result;
    }
    bool blTool = false;
    if (!ToolLooked(kClusterTool, &blTool)) {
        ORBA_LOG(LOG_ERR, "Failed to softcheck cluster size");
        return 1;
    }
    if (!blTool) {
        ORBA_LOG(LOG_ERR, "Failed to exec %s, file not exist", kClusterTool);
        return -1;
    }
    int size = RunTool(kClusterTool, "--cluster-size");
    if (kSingleHost == size) {
        return 0;
    }
    if (kToolTooOld == size) {
        ORBA_LOG(LOG_ERR, "Old package version, skip softcheck cluster size");
        return -1;
    }
    // A size nobody learnt is told as one the tool failed to give: the user reads the notice.
    if (0 > size) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to run %s --cluster-size, err=%m", kClusterTool);
    }
    if (kSizeFailed == size || 0 > size) {
        ORBA_LOG(LOG_ERR, "Failed to softcheck cluster size");
        return 1;
    }
    ORBA_LOG(LOG_ERR, "Cluster has %d member, need to softcheck", size);
    return 1;
}

int VirtClusterUpgradePrepare()
{
    ORBA_LOG(LOG_ERR, "VKQ host upgrade preparing...");
    int compat = 0;
    switch (CommonStart(&compat)) {
    case Start::Unknown:
        return -1;
    case Start::AlreadyUpgrading:
        ORBA_LOG(LOG_ERR, "Cluster is already under incompatible upgrading...");
        return 1;
    case Start::Compatible:
        ORBA_LOG(LOG_ERR, "New version JXM is compatible with current cluster");
        VirtClusterShutdownGuests();
        return 0;
    case Start::Error:
        ORBA_LOG(LOG_ERR, "Failed to check compatible version");
        return -1;
    case Start::Incompatible:
        break;
    }
    ORBA_LOG(LOG_ERR, "New version JXM is INCOMPATIBLE");
    // A cluster tool that cannot be looked at tells no size either: the cluster is prepared as one of
    // several hosts, and the search for the prepare program below fails on that look.
    bool blTool = false;
    if (ToolLooked(kClusterTool, &blTool) && blTool) {
        int size = RunTool(kClusterTool, "--cluster-size");
        if (kSingleHost == size) {
            ORBA_LOG(LOG_ERR, "New version JXM is incompatible but is in single host mode");
            VirtClusterShutdownGuests();
            return 0;
        }
        if (0 > size) {
            // Not known to be a single host: the cluster is prepared as one of several hosts.
            ORBA_LOG_ERR_STATE(LOG_ERR, "Failed to run %s --cluster-size, err=%m", kClusterTool);
        } else if (kToolTooOld == size) {
            ORBA_LOG(LOG_ERR, "Old package version, skip check cluster size");
        } else if (kSizeFailed == size) {
            ORBA_LOG(LOG_ERR, "Failed to check cluster size");
            return -1;
        } else {
            ORBA_LOG(LOG_ERR, "Cluster has %d member, need to do upgrade prepare", size);
        }
    }
    // The first program that is there runs; one that cannot be looked at may be the first, so the
    // search ends there and the preparation fails: a later one is not what the package wants run.
    int r = -1;
    bool blFound = false;
    bool blLooked = true;
    for (const char *szProgram : kPreparePrograms) {
        if (!(blLooked = ToolLooked(szProgram, &blFound)) || blFound) {
            r = blFound ? RunTool(szProgram, nullptr) : -1;
            break;
        }
    }
    if (blLooked && !blFound && (blLooked = ToolLooked(kClusterTool, &blFound)) && blFound) {
        r = RunTool(kClusterTool, "--jxm-upgrade-prepare");
    }
    if (!blLooked) {
        ORBA_LOG(LOG_ERR, "VKQ upgrade prepare failed");
        return 4;
    }
    if (!blFound) {
        ORBA_LOG(LOG_ERR, "Failed to find upgrade prepare binary");
        ORBA_LOG(LOG_ERR, "VKQ upgrade prepare failed");
        return 4;
    }
    if (0 > r) {
        ORBA_LOG(LOG_ERR, "VKQ upgrade prepare failed");
        return 4;
    }
    if (0 == r) {
        ORBA_LOG(LOG_ERR, "VKQ upgrade prepare success");
        return 0;
    }
    ORBA_LOG(LOG_ERR, "VKQ upgrade prepare result[%d]", r);
    return r;
}

void VirtClusterShutdownGuests()
{
    ORBA_LOG(LOG_ERR, "Start to shutdown guests before upgrading");
    if (1 != OLIBCFileExist(kGuestTool)) {
        ORBA_LOG(LOG_ERR, "Failed to exec %s, file not exist", kGuestTool);
    }
    if (0 > RunTool(kGuestTool, "-S")) {
        ORBA_LOG(LOG_ERR, "Failed to shutdown guests before upgrading");
    }
}

int VirtClusterUpgradePrepareRollback()
{
    if (1 != OLIBCFileExist(kClusterTool)) {
        ORBA_LOG(LOG_ERR, "Failed to exec %s, file not exist", kClusterTool);
        return -1;
    }
    int r = RunTool(kClusterTool, "--jxm-upgrade-prepare-rollback");
    if (0 > r) {
        ORBA_LOG(LOG_ERR, "VKQ upgrade prepare rollback failed");
        return -1;
    }
    ORBA_LOG(LOG_ERR, "VKQ upgrade prepare rollback result[%d]", r);
    return 0;
}

int UPDTClusterResultToCode(int nResult)
{
    switch (nResult) {
    case 0:
    case 1:
        return 0;
    case 2:
        return 56;
    case 3:
        return 58;
    default:
        return 57;
    }
}

int UPDTMapClusterResult() { return UPDTClusterResultToCode(VirtClusterUpgradePrepare()); }

int UPDTHookVirtClusterCheck()
{
    const int running = VirtClusterIsRunning();
    if (0 == running) {
        return 0;
    }
    // The passive node leaves the cluster to the active one. An HA state that cannot be read tells
    // neither node: the preparation is neither skipped nor run, and fails.
    const int passive = HAPassiveNodeAnswer();
    if (0 > passive) {
        return UPDTClusterResultToCode(-1);
    }
    if (1 == passive) {
        ORBA_LOG(LOG_ERR, "Passvie node for QHA, skip virtualization analyze");
        return 0;
    }
    // Not known to run or not: the cluster may not take the new version, and its preparation failed.
    if (0 > running) {
        return UPDTClusterResultToCode(-1);
    }
    return UPDTMapClusterResult();
}

int UPDTHookVirtClusterRollback()
{
    const int running = VirtClusterIsRunning();
    if (0 == running) {
        return 0;
    }
    if (0 > running) {
        return -1;
    }
    int r = VirtClusterUpgradePrepareRollback();
    if (0 != r) {
        ORBA_LOG(LOG_ERR, "Failed to rollback upgrade prepare, ret: %d", r);
        return -1;
    }
    return 0;
}
