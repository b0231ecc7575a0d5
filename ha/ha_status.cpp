/*
 * Works out the state of each node and of the pair, step by step. A gate first asks whether HA
 * runs and both daemons live; then ha.conf names the host meant, the node-status file gives that
 * host's state words as bits, the bits become one node status, and two node statuses become one
 * cluster status. The last steps are plain functions on text and numbers, and nothing is kept
 * between calls. Sync log paths use the same gate and the same host name matching.
 */
#include "ha/ha_status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "core/mount_point.h"
#include "core/proc_lookup.h"
#include "ha/ha.h"
#include "ha/ha_conf.h"
#include "ha/ha_hostname.h"
#include "ha/ha_lock.h"
#include "ha/ha_priority.h"
#include "ha/ha_util.h"

static constexpr const char ORBA_UNIT[] = "node";

namespace {
constexpr const char kCorosyncPid[] = "/var/run/corosync.pid";
constexpr const char kPacemakerPid[] = "/var/run/pacemaker.pid";

// Only an exact 1 from both calls counts as up; the pid files are not looked at when HAIsRunning
// gives anything else.
bool DaemonsUp()
{
    return 1 == HAIsRunning() && 1 == HAIsClusterDaemonsAlive();
}

// host0, host1 and the original host name, each empty when it cannot be read.
struct PairNames {
    char original[HA_HOSTNAME_SIZE] = "";
    char host0[HA_HOSTNAME_SIZE] = "";
    char host1[HA_HOSTNAME_SIZE] = "";
    bool originalKnown = false;

    PairNames()
    {
        originalKnown = 1 == HAGetOriginalHostname(original);
        if (!originalKnown) {
            HA_LOG(LOG_ERR, "Failed to get host name");
            original[0] = '\0';
        }
        // A failed read leaves an empty name, which HANodeStatusGet later turns into
        // HA_NODE_STATUS_NONE instead of looking it up.
        if (0 != HAGetConfValue(HA_CONF_HOST0, 0, host0, sizeof host0)) {
            host0[0] = '\0';
        }
        if (0 != HAGetConfValue(HA_CONF_HOST1, 0, host1, sizeof host1)) {
            host1[0] = '\0';
        }
    }
};
}  // namespace

int HAIsCorosyncAlive()
{
    // Reduced to 0 or 1 because HAIsClusterDaemonsAlive compares the two answers with each other.
    return 1 == OLIBCProcIsAliveByPidFile(kCorosyncPid) ? 1 : 0;
}

int HAIsPacemakerAlive()
{
    return 1 == OLIBCProcIsAliveByPidFile(kPacemakerPid) ? 1 : 0;
}

int HAIsClusterDaemonsAlive()
{
    int corosync = HAIsCorosyncAlive();
    int pacemaker = HAIsPacemakerAlive();
    if (corosync != pacemaker) {
        HA_LOG(LOG_ERR, "ERROR. corosync:%d. pcmk:%d.", corosync, pacemaker);
        return 0;
    }
    // Both answers are equal here, so either one speaks for the pair: 1 with both alive, 0 with
    // both down, which is not logged.
    return corosync;
}

// Looks for each word anywhere in the text, in upper case only and in any order: "ONLINE STANDBY"
// gives 0x04 | 0x10 = 0x14. No word contains another (OFFLINE does not hold ONLINE), so one never
// sets another's bit; a new word must keep that true.
int HACrmStatusFromWords(std::string_view words)
{
    static const struct {
        const char *szWord;
        int bit;
    } kWords[] = {{"UNCLEAN", HA_CRM_UNCLEAN}, {"ONLINE", HA_CRM_ONLINE},   {"OFFLINE", HA_CRM_OFFLINE},
                  {"STANDBY", HA_CRM_STANDBY}, {"ONFAIL", HA_CRM_ONFAIL},   {"PENDING", HA_CRM_PENDING}};
    int bits = 0;
    for (const auto &w : kWords) {
        if (std::string_view::npos != words.find(w.szWord)) {
            bits |= w.bit;
        }
    }
    return bits;
}

// Cuts the text into lines and each line at its first colon; a line without one is skipped.
// "a:ONLINE" and "b:OFFLINE UNCLEAN" give a = 0x04 and b = 0x0a.
std::map<std::string, int> HANodeStatusTableParse(std::string_view text)
{
    std::map<std::string, int> table;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line end must empty the text here: npos + 1 wraps to 0, and the
        // same line would be parsed forever.
        text = std::string_view::npos == end ? std::string_view{} : text.substr(end + 1);
        size_t colon = line.find(':');
        if (std::string_view::npos != colon) {
            table[std::string(line.substr(0, colon))] = HACrmStatusFromWords(line.substr(colon + 1));
        }
    }
    return table;
}

int HANodeCrmStatusGet(const char *szHost)
{
    std::string text;
    // The state words steer failover decisions: only a /tmp/ha that nobody but root may write counts.
    struct stat st;
    // A directory that does not exist passes, as there is nothing in it to distrust; opening the
    // file then fails by itself. If the check fails, the file is not opened, the text stays empty
    // and the result is 0.
    bool dirOk = (0 != OrbaNameLstat(HA_TMP_DIR, &st) && ENOENT == errno) || 0 == HATmpDirCheck();
    std::ifstream in;
    if (dirOk) {
        in.open(HA_NODE_STATUS_FILE);
    }
    if (!in) {
        HA_LOG(LOG_ERR, "Failed to open %s: %s", HA_NODE_STATUS_FILE, strerror(dirOk ? errno : EPERM));
    } else {
        std::ostringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    if (nullptr == szHost) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return 0;
    }
    auto table = HANodeStatusTableParse(text);
    auto found = table.find(szHost);
    // 0 also stands for a host whose line holds no known word; HANodeStatusFromCrm makes both
    // unknown.
    return table.end() == found ? 0 : found->second;
}

// The order of the tests decides: ONFAIL beats everything, then OFFLINE beats ONLINE. UNCLEAN is
// masked out for the plain offline case, so 0x08 and 0x0a are offline, while 0x18 (with STANDBY)
// is a warning. Online has no such allowance: 0x04 is online, 0x06 already a warning. STANDBY
// alone, 0x10, is unknown.
int HANodeStatusFromCrm(int crm)
{
    if (crm & HA_CRM_ONFAIL) {
        return HA_NODE_STATUS_ERROR;
    }
    if (HA_CRM_OFFLINE == (crm & ~HA_CRM_UNCLEAN)) {
        return HA_NODE_STATUS_OFFLINE;
    }
    if (crm & HA_CRM_OFFLINE) {
        return HA_NODE_STATUS_WARNING_OFFLINE;
    }
    if (crm & HA_CRM_ONLINE) {
        return HA_CRM_ONLINE == crm ? HA_NODE_STATUS_ONLINE : HA_NODE_STATUS_WARNING_ONLINE;
    }
    return HA_NODE_STATUS_UNKNOWN;
}

int HANodeStatusGet(int nodeType)
{
    if (0 == nodeType) {
        return HA_NODE_STATUS_UNKNOWN;
    }
    if (!DaemonsUp()) {
        // Without the daemons no file is read: this node, and host0 in its place, stands alone,
        // and the other side has no state.
        return HA_NODE_LOCAL == nodeType || HA_NODE_HOST0 == nodeType ? HA_NODE_STATUS_STANDALONE
                                                                        : HA_NODE_STATUS_NONE;
    }
    PairNames names;
    const char *chosen = nullptr;
    // An original name that could not be read is no name: it must not match a host key left empty
    // (a peer cleared away), or the remote node would be this node itself.
    bool host0Local = names.originalKnown && 0 == strcmp(names.host0, names.original);
    // With host0 "a", host1 "b" and the original name "b", local means "b" and remote means "a".
    // If both keys match, host0 is taken as local.
    bool host1Local = names.originalKnown && 0 == strcmp(names.host1, names.original);
    switch (nodeType) {
    case HA_NODE_LOCAL:
    case HA_NODE_REMOTE:
        if (host0Local) {
            chosen = HA_NODE_LOCAL == nodeType ? names.host0 : names.host1;
        } else if (host1Local) {
            chosen = HA_NODE_LOCAL == nodeType ? names.host1 : names.host0;
        } else {
            HA_LOG(LOG_INFO, "Failed to check node %d", nodeType);
            return HA_NODE_STATUS_UNKNOWN;
        }
        break;
    case HA_NODE_HOST0:
        chosen = names.host0;
        break;
    case HA_NODE_HOST1:
        chosen = names.host1;
        break;
    default:
        return HA_NODE_STATUS_UNKNOWN;
    }
    // No configured name means no such node, which differs from a named host without state words
    // (unknown).
    if ('\0' == chosen[0]) {
        return HA_NODE_STATUS_NONE;
    }
    int crm = HANodeCrmStatusGet(chosen);
    HA_LOG(LOG_INFO, "node:%d. crmst:0x%x", nodeType, crm);
    return HANodeStatusFromCrm(crm);
}

const char *HANodeStatusNameGet(int status)
{
    // Indexed by HA_NODE_STATUS, so the order must follow the enum, and the bound 7 below must
    // grow with it.
    static const char *const kNames[] = {"unknown", "standalone",      "none",    "online",
                                         "warning_online", "warning_offline", "offline", "error"};
    return 0 <= status && 7 >= status ? kNames[status] : "unknown";
}

// Gives the same answer with s0 and s1 swapped. Earlier tests win: standalone with error is
// standalone, and error with online is error. What is left is degraded, such as online with
// warning_online, or none with none.
int HAClusterStatusFrom(int s0, int s1)
{
    if (HA_NODE_STATUS_STANDALONE == s1 || HA_NODE_STATUS_STANDALONE == s0) {
        return HA_CLUSTER_STANDALONE;
    }
    if (HA_NODE_STATUS_ONLINE == s0 && HA_NODE_STATUS_ONLINE == s1) {
        return HA_CLUSTER_ONLINE;
    }
    if (HA_NODE_STATUS_ERROR == s1 || HA_NODE_STATUS_ERROR == s0) {
        return HA_CLUSTER_ERROR;
    }
    if ((HA_NODE_STATUS_NONE == s1 && HA_NODE_STATUS_ONLINE == s0) ||
        (HA_NODE_STATUS_NONE == s0 && HA_NODE_STATUS_ONLINE == s1)) {
        return HA_CLUSTER_ONE_NODE;
    }
    return HA_CLUSTER_DEGRADED;
}

int HAClusterStatusGet()
{
    if (!DaemonsUp()) {
        return HA_CLUSTER_STANDALONE;
    }
    // Asking for host0 and host1, not local and remote, works even when the original host name
    // cannot be read.
    int s0 = HANodeStatusGet(HA_NODE_HOST0);
    int s1 = HANodeStatusGet(HA_NODE_HOST1);
    return HAClusterStatusFrom(s0, s1);
}

int HAGetNodeHostname(int nodeType, char *buf, int len)
{
    int confType = HAGetNodeHostConfType(nodeType);
    if (HA_CONF_NONE == confType) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return 0;
    }
    // A key that reads well but is empty counts as a failure, so on 1 the caller has a usable
    // name.
    if (0 != HAGetConfValue(confType, 0, buf, len) || '\0' == buf[0]) {
        HA_LOG(LOG_DEBUG, "Failed to get host");
        return 0;
    }
    return 1;
}

// Left stands for host0 and right for host1, whichever node asks. On the node named by host1, kind
// 0 gives /var/lib/ha/sync/orbaha_right.log for local and orbaha_left.log for remote.
int HAGetSyncLogPath(int nodeType, int logKind, char *buf, int len)
{
    if (HA_NODE_LOCAL > nodeType || HA_NODE_HOST1 < nodeType) {
        HA_LOG(LOG_WARNING, "Unknown node type");
        return -1;
    }
    if (!DaemonsUp()) {
        HA_LOG(LOG_WARNING, "HA is not running");
        return -1;
    }
    PairNames names;
    bool host0Local = names.originalKnown && 0 == strncmp(names.host0, names.original, HA_HOSTNAME_SIZE);
    bool host1Local = names.originalKnown && 0 == strncmp(names.host1, names.original, HA_HOSTNAME_SIZE);
    enum { NONE, LEFT, RIGHT } side = NONE;
    switch (nodeType) {
    case HA_NODE_LOCAL:
        side = host0Local ? LEFT : host1Local ? RIGHT : NONE;
        break;
    case HA_NODE_REMOTE:
        side = host0Local ? RIGHT : host1Local ? LEFT : NONE;
        break;
    case HA_NODE_HOST0:
        side = LEFT;
        break;
    default:
        side = RIGHT;
        break;
    }
    // Unlike HANodeStatusGet, this needs the original name even for host0 and host1, whose side is
    // already fixed.
    if (!names.originalKnown) {
        side = NONE;
    }
    if (NONE == side) {
        if (0 == logKind || 1 == logKind) {
            HA_LOG(LOG_ERR, "Unknown node type: %d", 0);
        } else {
            HA_LOG(LOG_ERR, "Failed to get log prefix");
        }
        return -1;
    }
    const char *prefix = 0 == logKind ? "orbaha_" : 1 == logKind ? "orbalogset_" : nullptr;
    if (nullptr == prefix) {
        HA_LOG(LOG_ERR, "Failed to get log prefix");
        return -1;
    }
    int n = LEFT == side ? HASnprintf(buf, static_cast<size_t>(len), "/var/lib/ha/sync/%sleft.log", prefix)
                         : HASnprintf(buf, static_cast<size_t>(len), "/var/lib/ha/sync/%sright.log", prefix);
    // HASnprintf gives the length written; callers get 0 instead, or -1 when the path does not fit
    // in len.
    return 0 > n ? -1 : 0;
}

// Compare the result with 1: the -1 for standalone or error would pass a plain truth test.
int HAHasPassiveServer()
{
    switch (HAClusterStatusGet()) {
    case HA_CLUSTER_ONLINE:
    case HA_CLUSTER_DEGRADED:
        return 1;
    case HA_CLUSTER_ONE_NODE:
        return 0;
    default:
        return -1;
    }
}
