/*
 * Drives slow changes of cluster membership by running the cluster tools and polling until the
 * effect shows or a fixed number of checks is used up, so callers can block for many minutes.
 * Standby, online and the resource wait go by resources, failed operations and node state;
 * unbinding also reads the member list through HACrmGetNodeCount. The rest is separate: binding
 * and unbinding progress are two keys of one status file, handled by GetProgress and SetProgress,
 * and HAIsBinding combines that record with a flag file.
 */
#include "ha/ha_node.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/error.h"
#include "core/format.h"
#include "core/kv_read.h"
#include "core/kv_write.h"
#include "core/marker.h"
#include "core/sleep.h"
#include "ha/ha.h"
#include "ha/ha_conf.h"
#include "ha/ha_crm.h"
#include "ha/ha_status.h"
#include "ha/ha_util.h"

static constexpr const char ORBA_UNIT[] = "libcrm";

namespace {
// The loops using the check counts do not pause after their last check: 1202 checks a second apart
// wait 1201 seconds, 162 checks 30 seconds apart wait 4830. Time spent in the tools comes on top.
constexpr int kStandbyChecks = 1202;
constexpr int kOnlineRetries = 4;
constexpr unsigned kOnlinePauseSeconds = 10;
constexpr int kDummyEndChecks = 162;
constexpr int kStartupChecks = 12;
constexpr unsigned kResourcePauseSeconds = 30;
constexpr int kUnbindWaitChecks = 302;
constexpr int kUnbindNoticeEvery = 30;
constexpr int kRemovalPasses = 12;
constexpr unsigned kRemovalPauseSeconds = 30;

// One tool run from a short argument list through the given way of running it.
int Run(int (*run)(const char *const[]), std::initializer_list<const char *> args)
{
    // The runner gets an array ended by nullptr, so a list may have at most seven entries; the
    // longest in use here has six.
    const char *argv[8] = {};
    size_t n = 0;
    for (const char *a : args) {
        argv[n++] = a;
    }
    return run(argv);
}

int Isolated(std::initializer_list<const char *> args)
{
    return Run(HACrmRunIsolated, args);
}

int Plain(std::initializer_list<const char *> args)
{
    return Run(HACrmRunPlain, args);
}

// The name of the first resource of the list that runs on the host, nullptr when none does.
const char *FirstRunning(const char *szHost, std::initializer_list<const char *> resources)
{
    for (const char *res : resources) {
        if (1 == HACrmIsResourceRunning(szHost, res)) {
            return res;
        }
    }
    return nullptr;
}

bool AllRunning(const char *szHost)
{
    for (const char *res : {"CONF_SYNC", "INFO_SET", "CHECKPOINT_LAST", "NETWORK"}) {
        if (1 != HACrmIsResourceRunning(szHost, res)) {
            return false;
        }
    }
    return true;
}
}  // namespace

// Repeats the standby request before each pause until none of the five resources is reported
// running on the host. Returns 0 for a name that is missing or refused, after a time-out, and also
// when the host came free but this node reports a failed operation.
int HACrmStandby(int nodeType)
{
    char host[HA_HOSTNAME_SIZE] = "";
    // The host name becomes part of a marker file's name below.
    if (1 != HAGetNodeHostname(nodeType, host, sizeof host) || !HACrmNameCheck(host, "host")) {
        return 0;
    }
    HA_LOG(LOG_DEBUG, "%s %d", "HACrmStandby", nodeType);
    Isolated({HA_TOOL_CRM, "node", "standby", host});
    bool free = false;
    for (int check = 1; check <= kStandbyChecks; ++check) {
        if (nullptr == FirstRunning(host, {"DUMMY_START", "CHECKPOINT_LAST", "CONF_SYNC", "NETWORK", "INFO_SET"})) {
            free = true;
            break;
        }
        if (kStandbyChecks > check) {
            Isolated({HA_TOOL_CRM, "node", "standby", host});
            OrbaSleepSeconds(1);
        }
    }
    if (!free) {
        char marker[1024];
        if (0 <= HASnprintf(marker, sizeof marker, "%s-%s", "/var/lib/ha/ha_standby_failed", host)) {
            OLIBCFileTouch(marker);
        }
        HA_LOG(LOG_ERR, "crm standby timeout (host: %s)", host);
        Isolated({HA_TOOL_CRM, "-F", "node", "clearstate", host});
        return 0;
    }
    if (1 == HACrmHasFailedOps(1)) {
        HA_LOG(LOG_ERR, "Local has failed CRM operation");
        return 0;
    }
    return 1;
}

// Requests the node online and looks at its state up to five times, r counting the repeats from 0
// to 4. The result says nothing about success: a refused name and a time-out give 1 too, so a
// caller that needs the node up must look at its state itself.
int HACrmNodeOnline(int nodeType)
{
    char host[HA_HOSTNAME_SIZE] = "";
    if (1 != HAGetNodeHostname(nodeType, host, sizeof host) || !HACrmNameCheck(host, "host")) {
        return 1;
    }
    // This relies on the order of the status values: ONLINE and whatever lies below it needs no
    // action here, only higher values do.
    if (HA_NODE_STATUS_ONLINE >= HANodeStatusGet(nodeType)) {
        HA_LOG(LOG_DEBUG, "Remote node is online");
        return 1;
    }
    Isolated({HA_TOOL_CRM, "-F", "node", "clearstate", host});
    Isolated({HA_TOOL_CRM, "node", "online", host});
    int r = 0;
    for (;;) {
        int s = HANodeStatusGet(nodeType);
        if (HA_NODE_STATUS_ONLINE == s) {
            // One online answer is not enough: the state must still be online ten seconds later,
            // otherwise the look counts as a failed one.
            OrbaSleepSeconds(kOnlinePauseSeconds);
            s = HANodeStatusGet(nodeType);
            if (HA_NODE_STATUS_ONLINE == s) {
                return 1;
            }
            HA_LOG(LOG_NOTICE, "node online retry: %d", r);
            // Slipping back at the fourth look gets an extra online request before the pause. r is
            // set to 4 by hand because continue skips the increment below; the next look is the
            // last.
            if (3 == r) {
                Isolated({HA_TOOL_CRM, "node", "online", host});
                r = 4;
                OrbaSleepSeconds(kOnlinePauseSeconds);
                Isolated({HA_TOOL_CRM, "node", "online", host});
                continue;
            }
        } else if (HA_NODE_STATUS_ONLINE > s) {
            return 1;
        }
        if (kOnlineRetries == r) {
            HA_LOG(LOG_ERR, "node online timeout: %d", HANodeStatusGet(nodeType));
            return 1;
        }
        ++r;
        OrbaSleepSeconds(kOnlinePauseSeconds);
        Isolated({HA_TOOL_CRM, "node", "online", host});
    }
}

// Waits in two stages. First DUMMY_END must be located, a query that names no host; if it then
// runs on this host, the wait is over. Otherwise the four resources of AllRunning must come up
// here within 12 checks. A failed local operation seen in either stage ends the wait with 0.
int HACrmWaitLocalResources()
{
    char host[HA_HOSTNAME_SIZE] = "";
    if (0 != HAGetConfValue(HA_CONF_LOCAL_HOST, 0, host, sizeof host)) {
        HA_LOG(LOG_ERR, "Failed to get local hostname");
        return 0;
    }
    for (int check = 1; check <= kDummyEndChecks; ++check) {
        if (1 == HACrmIsResourceLocated("DUMMY_END")) {
            break;
        }
        if (1 == HACrmHasFailedOps(1)) {
            HA_LOG(LOG_ERR, "Local has failed operation");
            return 0;
        }
        // Running out of checks here is not yet a failure: control goes on to this host's own
        // resources, which decide the result.
        if (kDummyEndChecks == check) {
            HA_LOG(LOG_ERR, "Timed out on checking %s", "DUMMY_END");
            break;
        }
        OrbaSleepSeconds(kResourcePauseSeconds);
    }
    if (1 == HACrmIsResourceRunning(host, "DUMMY_END")) {
        return 1;
    }
    for (int check = 1; check <= kStartupChecks; ++check) {
        if (AllRunning(host)) {
            return 1;
        }
        if (1 == HACrmHasFailedOps(1)) {
            HA_LOG(LOG_ERR, "Local has failed operation");
            return 0;
        }
        if (kStartupChecks == check) {
            HA_LOG(LOG_ERR, "Timed out on checking all end, try to online again");
            HACrmNodeOnline(1);
            return 0;
        }
        OrbaSleepSeconds(kResourcePauseSeconds);
    }
    return 0;
}

void HACrmParseNodeList(std::string_view output, std::set<std::string> *names)
{
    // Names are added without clearing the set. In "7 node1 member" the blanks are at 1 and 7, so
    // the name is the five characters from 2; with "lost" as the third field the line is dropped.
    // A line without a blank leaves b1 and b2 both npos, which the one test covers.
    OrbaForEachTrimmedLine(output, [names](std::string_view line) {
        // Exactly three fields between single blanks: two blanks in a row make an empty fourth field.
        size_t b1 = line.find(' ');
        size_t b2 = std::string_view::npos == b1 ? b1 : line.find(' ', b1 + 1);
        if (std::string_view::npos == b2 || std::string_view::npos != line.find(' ', b2 + 1)) {
            return;
        }
        if ("lost" != line.substr(b2 + 1)) {
            names->emplace(line.substr(b1 + 1, b2 - b1 - 1));
        }
    });
}

int HACrmGetNodeCount(std::set<std::string> *names)
{
    if (nullptr == names) {
        return -1;
    }
    const char *argv[] = {HA_TOOL_CRM_NODE, "--list", nullptr};
    std::string output;
    int status = HACrmRunReading(argv, &output);
    if (0 != status) {
        return -1;
    }
    // The parser only adds, so it gets a fresh set: HAUnbindRemote polls with the same set
    // repeatedly, and a peer found earlier would otherwise never disappear from it.
    std::set<std::string> found;
    HACrmParseNodeList(output, &found);
    *names = std::move(found);
    return static_cast<int>(names->size());
}

// Works in stages: send the peer's unbind message, wait until it is offline, wait until it leaves
// the member list, then delete its records in repeated passes. The two waits only give it time;
// running out of checks there does not stop the procedure. result stays -1 when the checks up
// front find no usable peer.
int HAUnbindRemote(const char *szText)
{
    HA_LOG(LOG_WARNING, "HAUnbindRemote");
    int result = -1;
    char host[HA_HOSTNAME_SIZE] = "";
    char msg[1024];
    char drbdIp[20] = "";
    if (0 != HAGetConfValue(HA_CONF_REMOTE_HOST, 0, host, sizeof host)) {
        HA_LOG(LOG_ERR, "Failed to get remote hostname");
    } else if ('\0' == host[0]) {
        HA_LOG(LOG_WARNING, "No remote already");
    } else if (!HACrmNameCheck(host, "host")) {
        HA_LOG(LOG_ERR, "Failed to get remote hostname");
    } else if (0 > HASnprintf(msg, sizeof msg, "UNBIND  %s", nullptr == szText ? "" : szText)) {
        HA_LOG(LOG_ERR, "Failed to prepare ais msg [%s]", nullptr == szText ? "" : szText);
    } else if (0 != HAGetConfValue(HA_CONF_REMOTE_DRBD_IP, 0, drbdIp, sizeof drbdIp)) {
        HA_LOG(LOG_ERR, "Failed to get remote hostname");
    } else {
        // One id belongs to the compared address and every other address gets the second, so a
        // further address would need its own case.
        const char *nodeId = 0 == strcmp(drbdIp, "169.254.3.1") ? "16907945" : "33685161";
        Plain({HA_TOOL_CRM_NODE, "--node", host, "--mesg", msg});

        for (int check = 1; check <= kUnbindWaitChecks; ++check) {
            int status = HANodeStatusGet(HA_NODE_REMOTE);
            if (1 == check % kUnbindNoticeEvery) {
                HA_LOG(LOG_NOTICE, "waiting remote offline:%s:%d....", host, status);
            }
            if (HA_NODE_STATUS_ONLINE != status && HA_NODE_STATUS_WARNING_ONLINE != status) {
                break;
            }
            if (kUnbindWaitChecks == check) {
                HA_LOG(LOG_ERR, "Timed out on waiting remote offline: %s", host);
                break;
            }
            OrbaSleepSeconds(1);
        }

        std::set<std::string> members;
        for (int check = 1; check <= kUnbindWaitChecks; ++check) {
            if (1 == check % kUnbindNoticeEvery) {
                HA_LOG(LOG_NOTICE, "waiting remote lost:%s...", host);
            }
            if (-1 == HACrmGetNodeCount(&members)) {
                HA_LOG(LOG_ERR, "Failed to get all locations");
                break;
            }
            if (0 == members.count(host)) {
                break;
            }
            if (kUnbindWaitChecks == check) {
                HA_LOG(LOG_ERR, "Timed out on waiting remote lost: %s", host);
                break;
            }
            OrbaSleepSeconds(1);
        }

        for (int pass = 1; pass <= kRemovalPasses; ++pass) {
            char nodeXml[1024];
            char stateXml[1024];
            char member[1024];
            bool formatted = 0 <= HASnprintf(nodeXml, sizeof nodeXml, "<node uname=\"%s\"/>", host) &&
                             0 <= HASnprintf(stateXml, sizeof stateXml, "<node_state uname=\"%s\"/>", host) &&
                             0 <= HASnprintf(member, sizeof member, "runtime.totem.pg.mrp.srp.members.%s", host);
            if (formatted) {
                // Each pass sends all the deletions again, which gives a step that did not take
                // effect another chance. Their results are not looked at; the member list decides.
                Plain({HA_TOOL_CRM, "-F", "node", "fence", host});
                Plain({HA_TOOL_CRM, "-F", "node", "clearstate", host});
                Plain({HA_TOOL_CRM, "node", "delete", host});
                Plain({HA_TOOL_CRM_NODE, "-R", nodeId, "--force"});
                Plain({HA_TOOL_CIBADMIN, "--delete", "--obj_type", "nodes", "--crm_xml", nodeXml});
                Plain({HA_TOOL_CIBADMIN, "--delete", "--obj_type", "status", "--crm_xml", stateXml});
                Plain({HA_TOOL_COROSYNC_OBJCTL, "-d", member});
            }
            bool gone = false;
            if (-1 == HACrmGetNodeCount(&members)) {
                HA_LOG(LOG_ERR, "Failed to get all locations");
            } else if (0 == members.count(host)) {
                // Membership settles slowly: the peer must stay away for one more period.
                OrbaSleepSeconds(kRemovalPauseSeconds);
                if (-1 == HACrmGetNodeCount(&members)) {
                    HA_LOG(LOG_ERR, "Failed to get all locations");
                }
                gone = 0 == members.count(host);
            }
            if (gone) {
                result = 0;
                break;
            }
            if (kRemovalPasses == pass) {
                HA_LOG(LOG_ERR, "Timed out on waiting remote info deleted: %s", host);
                result = 0;
                break;
            }
            OrbaSleepSeconds(kRemovalPauseSeconds);
        }
    }
    // Reached on every path, so removing the peer's rule constraints is requested even when no
    // peer name could be read.
    HACrmRemoveAllRuleConstraints(HA_NODE_REMOTE);
    return result;
}

namespace {
namespace unit_ha {
// The using declarations in the two functions below make this name hide the file-wide one inside
// them.
constexpr const char ORBA_UNIT[] = "ha";
}

constexpr const char kStatusFile[] = "/tmp/.ha.status";
constexpr const char kBindingFlag[] = "/tmp/.ha_passive_is_binding";
constexpr int kBindingDone = 7;

int GetProgress(const char *szKey, int *progress, const char *szText)
{
    using unit_ha::ORBA_UNIT;
    if (nullptr == progress) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    *progress = 0;
    // The result was set to 0 before the file is looked at, so after a failure only the return
    // value tells it from a recorded 0.
    char value[1024] = "";
    OrbaUniqueFile in;
    if (HATmpFile::Trusted != HATmpFileOpen(kStatusFile, &in)) {
        OLIBC_ERR_SET(OLIBC_ERR_NO_SUCH_FILE);
    } else if (0 < OLIBCStreamGetKeyValue(in.get(), szKey, value, sizeof value, 0)) {
        *progress = atoi(value);
        return 0;
    }
    HA_LOG(LOG_ERR, "%s [0x%04X %s:%d]", szText, OLIBCErrGet(), OLIBCErrorGetFile(), OLIBCErrorGetLine());
    return -1;
}

int SetProgress(const char *szKey, int progress, const char *szText)
{
    using unit_ha::ORBA_UNIT;
    char value[16];
    snprintf(value, sizeof value, "%d", progress);
    // A new status file is made 0644 here: the core writer would leave its mode to the umask.
    int created = HATmpFile::Absent == HATmpFileState(kStatusFile) ? HAFileCreate(kStatusFile, 0644) : 0;
    if (0 > created || HATmpFile::Trusted != HATmpFileState(kStatusFile)) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
    } else if (1 == OLIBCFileSetKeyValue(kStatusFile, szKey, value, "%s=\"%s\"\n")) {
        return 0;
    } else if (1 == created) {
        // Only a file made by this call is removed after a failed write; an older one may hold the
        // other key's progress.
        unlink(kStatusFile);
    }
    HA_LOG(LOG_ERR, "%s [0x%04X %s:%d]", szText, OLIBCErrGet(), OLIBCErrorGetFile(), OLIBCErrorGetLine());
    return -1;
}
}  // namespace

int HAGetBindingProgress(int *progress)
{
    return GetProgress("BINDING", progress, "Failed to get binding progress");
}

int HAGetUnbindingProgress(int *progress)
{
    return GetProgress("UNBINDING", progress, "Failed to get unbinding progress");
}

int HASetBindingProgress(int progress)
{
    return SetProgress("BINDING", progress, "Failed to set binding progress");
}

int HASetUnbindingProgress(int progress)
{
    return SetProgress("UNBINDING", progress, "Failed to set unbinding progress");
}

int HAIsBinding()
{
    // A flag anyone could have left in /tmp counts only as root's own file.
    if (OrbaMarkerIsTrusted(kBindingFlag)) {
        return 1;
    }
    int progress = 0;
    // Asking for the file's state first keeps a missing status file from being logged as an error
    // by GetProgress. A recorded 3 gives 1; a recorded 7 gives 0, as does a file without the
    // BINDING key.
    if (HATmpFile::Trusted == HATmpFileState(kStatusFile) && 0 == HAGetBindingProgress(&progress) && kBindingDone != progress) {
        return 1;
    }
    return 0;
}
