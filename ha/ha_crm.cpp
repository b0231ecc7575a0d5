/*
 * Each operation here ends in a cluster tool run from an argument vector, and the result is read
 * from the exit status or, for resource locations, from the printed text. Queries build an XPath
 * and let cibadmin's exit status say whether it matched. Changes take the CRM lock, run the tool
 * and poll the matching query through HACrmExecAndCheck until the cluster shows the new state.
 * HACrmRestartIp strings several of these steps together in a fixed order. HAGetNodeResourceState
 * turns a series of location queries into one state, and HASetupCrmEnv prepares the environment
 * that the tools inherit.
 */
#include "ha/ha_crm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/all_io.h"
#include "core/error.h"
#include "core/format.h"
#include "core/guards.h"
#include "core/kv_write.h"
#include "core/popen.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "ha/ha.h"
#include "ha/ha_lock.h"
#include "ha/ha_priority.h"
#include "ha/ha_status.h"
#include "ha/ha_util.h"

// The unit name for this file; functions that need another one hide it with a local declaration of
// the same name.
static constexpr const char ORBA_UNIT[] = "libcrm";

namespace {
// Five passes have four pauses between them, so a change that never shows costs 4 * 3 = 12 seconds
// of waiting plus the run time of the tools.
constexpr int kCheckPasses = 5;
constexpr unsigned kCheckPauseSeconds = 3;
constexpr int kLockRetries = 10;
constexpr int kLocateAccepted = 234;  // crm_resource's "not found", answered like success
constexpr const char kSkipHostnameFlag[] = "/tmp/ha/skip_change_ha_hostname";
constexpr size_t kReadingMax = 1024 * 1024;
constexpr const char kOcfRootAgent[] = "/var/packages/ZiveRavurudedovo/target/lib/ocf";

// HA lock 10 for the changing operations; they go on without it when it is busy.
class CrmLock {
public:
    // Taken at construction and held to the end of the caller's scope, so the polling after a
    // change is covered as well as the change itself. A busy lock is logged with szArg appended
    // when one is given.
    explicit CrmLock(const char *szFailText, const char *szArg = nullptr)
    {
        if (0 != HAResourceLock(&fp_, HA_LOCK_CRM_OPERATION, kLockRetries)) {
            if (nullptr == szArg) {
                HA_LOG(LOG_ERR, "%s", szFailText);
            } else {
                HA_LOG(LOG_ERR, "%s %s", szFailText, szArg);
            }
        }
    }
    ~CrmLock() { HAResourceUnlock(&fp_); }
    // A copy would release the same lock file a second time from its own destructor.
    CrmLock(const CrmLock &) = delete;
    CrmLock &operator=(const CrmLock &) = delete;

private:
    FILE *fp_ = nullptr;
};

// A node's host name that may go into a query: 1, or 0 when there is none or it is refused.
bool NodeHost(int nodeType, char (&host)[HA_HOSTNAME_SIZE])
{
    // The parameter is a reference to the array, so sizeof gives the full HA_HOSTNAME_SIZE; with a
    // plain pointer it would give the size of the pointer.
    return 1 == HAGetNodeHostname(nodeType, host, sizeof host) && HACrmNameCheck(host, "host");
}

// Puts cibadmin in front of args and a null pointer behind them. The array has 8 slots, so args
// may hold at most 6 entries; the longest call in this file passes 4. The result is the exit
// status, where 0 means that the query matched.
int CibQuery(bool isolated, std::initializer_list<const char *> args)
{
    const char *argv[8] = {HA_TOOL_CIBADMIN};
    size_t n = 1;
    for (const char *a : args) {
        argv[n++] = a;
    }
    argv[n] = nullptr;
    return isolated ? HACrmRunIsolated(argv) : HACrmRunPlain(argv);
}
}  // namespace

// Names are pasted between quotes in XPath and XML, where a quote inside a name would end the
// literal early and change the query's meaning. The log line shows at most 64 characters of a
// refused name, and a null name is printed as empty.
bool HACrmNameCheck(const char *szName, const char *szWhat)
{
    if (HANameIsSafe(szName)) {
        return true;
    }
    HA_LOG(LOG_ERR, "Refused %s name [%.64s]: only 1 to 63 letters, digits, '_' or '-' are allowed", szWhat,
           nullptr == szName ? "" : szName);
    return false;
}

// The cast is there because the exec interface takes non-const pointers. The tool inherits the
// caller's environment, including what HASetupCrmEnv has set.
int HACrmRunPlain(const char *const argv[])
{
    return OLIBCProcExecv(argv[0], const_cast<char *const *>(argv), 1);
}

int HACrmRunIsolated(const char *const argv[])
{
    return OLIBCExecv(OLIBC_PROC_FLAGS_ISOLATED, argv);
}

// Reads to the end of the stream before closing it, so that the tool is not left blocked on a full
// pipe. Text reaches *out only when it stayed within kReadingMax; otherwise *out stays empty, as
// it was cleared at the start.
int HACrmRunReading(const char *const argv[], std::string *out)
{
    out->clear();
    FILE *fp = OLIBCPopenv(argv[0], "r", const_cast<char *const *>(argv));
    if (nullptr == fp) {
        return -1;
    }
    // The answers read here are a few short lines: a tool that pours out more is not believed, and
    // the rest of its output is read away unkept so that it can end.
    char *text = nullptr;
    size_t len = 0;
    bool tooLong = false;
    bool readError = OrbaStreamEnd::Done != OrbaStreamReadAll(fp, &text, &len, kReadingMax, &tooLong);
    // Takes over the buffer right after the read, so it is freed on every path, also when the text
    // is too long to be used.
    OrbaUniqueMalloc<char> owner{text};
    int status = OLIBCPcloseExit(fp);
    if (tooLong) {
        HA_LOG(LOG_ERR, "%s wrote more than %zu bytes", argv[0], kReadingMax);
    } else if (nullptr != text) {
        out->assign(text, len);
    }
    return readError || tooLong ? -1 : status;
}

// Looks for the opposite: the query matches when is-managed is "false", so a match gives 0 and no
// match gives 1. A resource without the attribute therefore counts as managed, which is also
// pacemaker's default. For "IP" the identifier searched is "IP-meta_attributes-is-managed".
int HACrmIsResourceManaged(const char *szResource)
{
    char xpath[1024];
    if (!HACrmNameCheck(szResource, "resource") ||
        0 > HASnprintf(xpath, sizeof xpath,
                       "//nvpair[@id=\"%s-meta_attributes-is-managed\" and @name=\"is-managed\" and "
                       "@value=\"false\"]",
                       szResource)) {
        return 0;
    }
    return 0 != CibQuery(false, {"-Ql", "--xpath", xpath}) ? 1 : 0;
}

int HACrmIsIpUnmanaged()
{
    return HACrmIsResourceManaged("IP") ? 0 : 1;
}

// The presence of the attribute is what counts; its value, such as Started or Stopped, is not
// looked at.
int HACrmHasTargetRole(const char *szResource)
{
    char xpath[1024];
    if (!HACrmNameCheck(szResource, "resource") ||
        0 > HASnprintf(xpath, sizeof xpath,
                       "//nvpair[@id=\"%s-meta_attributes-target-role\" and @name=\"target-role\"]", szResource)) {
        return 0;
    }
    return 0 == CibQuery(false, {"-Ql", "--xpath", xpath}) ? 1 : 0;
}

// Takes a single name and returns an int so that it can be handed to HACrmExecAndCheck as the
// check, both for rule constraints and for the cli- ones.
int HACrmHasLocationConstraint(const char *szId)
{
    char xpath[1024];
    if (!HACrmNameCheck(szId, "constraint") || 0 > HASnprintf(xpath, sizeof xpath, "//rsc_location[@id='%s']", szId)) {
        return 0;
    }
    return 0 == CibQuery(true, {"-Ql", "--xpath", xpath}) ? 1 : 0;
}

// Pacemaker keeps failure counters as attributes below the node's state entry, with "fail-count"
// in their identifiers. One such attribute for the host is enough for 1; the number in it is not
// read.
int HACrmHasFailedOps(int nodeType)
{
    char host[HA_HOSTNAME_SIZE] = "";
    if (!NodeHost(nodeType, host)) {
        return 0;
    }
    char xpath[1024];
    if (0 > HASnprintf(xpath, sizeof xpath, "//node_state[@id=\"%s\"]//nvpair[contains(@id,\"fail-count\")]", host)) {
        HA_LOG(LOG_ERR, "Failed to prepare XPath for query");
        return 0;
    }
    HA_LOG(LOG_INFO, "Query failed operations with XPath: %s", xpath);
    return 0 == CibQuery(false, {"--query", "--local", "--xpath", xpath}) ? 1 : 0;
}

int HACrmIsNodeExist(int nodeType)
{
    HA_LOG(LOG_DEBUG, "%s: %d", "HACrmIsNodeExist", nodeType);
    char host[HA_HOSTNAME_SIZE] = "";
    if (!NodeHost(nodeType, host)) {
        return 0;
    }
    char xpath[1024];
    if (0 > HASnprintf(xpath, sizeof xpath, "//node[@id=\"%s\"]", host)) {
        HA_LOG(LOG_ERR, "Failed to prepare XPath for query");
        return 0;
    }
    HA_LOG(LOG_INFO, "Query node existence with XPath: %s", xpath);
    return 0 == CibQuery(false, {"--query", "--local", "--xpath", xpath}) ? 1 : 0;
}

int HACrmGetRuleId(char id[1024], int ruleKind, const char *szHost)
{
    // Indexed by ruleKind. Slot 6 is empty because that identifier is built from the host name,
    // and it must stay there to keep kinds 7 and 8 in place.
    static const char *const kRules[] = {"RULE_SYNC_DONE",  "RULE_CONF_SYNC_DONE", "RULE_SPACE_SYNC",
                                         "RULE_SERV_FAIL",  "RULE_MEMSIZE",        "RULE_PING_SERVER",
                                         nullptr,           "RULE_VER_MISMATCH",   "RULE_TEMP"};
    if (nullptr == id || 0 > ruleKind || 8 < ruleKind) {
        return 0;
    }
    // Handled before the table is used, since kRules[6] is null. With host "nas1" the identifier
    // becomes "RULE_SB_nas1"; the other kinds ignore szHost.
    if (6 == ruleKind) {
        if (nullptr == szHost || !HACrmNameCheck(szHost, "host")) {
            return 0;
        }
        return 0 > HASnprintf(id, 1024, "RULE_SB_%s", szHost) ? 0 : 1;
    }
    return 0 > HASnprintf(id, 1024, "%s", kRules[ruleKind]) ? 0 : 1;
}

int HACrmHasRuleConstraint(int nodeType, int ruleKind)
{
    // A one-node cluster has no peer to ask about, so the answer is 0 without looking up a host
    // name or logging an error.
    if (HA_NODE_REMOTE == nodeType && HA_CLUSTER_ONE_NODE == HAClusterStatusGet()) {
        return 0;
    }
    char host[HA_HOSTNAME_SIZE] = "";
    if (1 != HAGetNodeHostname(nodeType, host, sizeof host)) {
        HA_LOG(LOG_ERR, "Failed to get host name of node type %d", nodeType);
        return 0;
    }
    char id[1024];
    char xpath[1024];
    if (!HACrmNameCheck(host, "host") || 1 != HACrmGetRuleId(id, ruleKind, host) ||
        0 > HASnprintf(xpath, sizeof xpath, "//rsc_location[@id=\"%s\" and @node=\"%s\"]", id, host)) {
        return 0;
    }
    return 0 == CibQuery(false, {"--query", "--xpath", xpath}) ? 1 : 0;
}

// Asks for all rule kinds in one query instead of nine. The identifiers are spelled out again in
// the XPath, so a kind added to HACrmGetRuleId has to be added here too. The constraint must also
// name this host as its node.
int HACrmHasAnyRuleConstraint(int nodeType)
{
    char host[HA_HOSTNAME_SIZE] = "";
    if (!NodeHost(nodeType, host)) {
        return 0;
    }
    char sb[1024];
    if (0 > HASnprintf(sb, sizeof sb, "RULE_SB_%s", host)) {
        HA_LOG(LOG_ERR, "Failed to prepare args");
        return 0;
    }
    char xpath[1024];
    if (0 > HASnprintf(xpath, sizeof xpath,
                       "//rsc_location[(@id=\"RULE_SYNC_DONE\" or @id=\"RULE_CONF_SYNC_DONE\" or "
                       "@id=\"RULE_SPACE_SYNC\" or @id=\"RULE_SERV_FAIL\" or @id=\"RULE_MEMSIZE\" or "
                       "@id=\"RULE_PING_SERVER\" or @id=\"RULE_VER_MISMATCH\" or @id=\"RULE_TEMP\" or @id=\"%s\") "
                       "and (@node=\"%s\")]",
                       sb, host)) {
        HA_LOG(LOG_ERR, "Failed to prepare command");
        return 0;
    }
    return 0 == CibQuery(true, {"--query", "--local", "--xpath", xpath}) ? 1 : 0;
}

// The tool's exit status is ignored and check alone decides. The command is run again on each
// pass, so it has to be one that can be repeated without harm, such as deleting something already
// gone.
int HACrmExecAndCheck(const char *szName, int (*check)(const char *), int expected, char *const argv[])
{
    for (int pass = 1; pass <= kCheckPasses; ++pass) {
        HACrmRunPlain(argv);
        if (expected == check(szName)) {
            return 1;
        }
        // No pause after the last pass, as nothing would be checked after it.
        if (kCheckPasses > pass) {
            OrbaSleepSeconds(kCheckPauseSeconds);
        }
    }
    HA_LOG(LOG_ERR, "check %s timeout", szName);
    return 0;
}

int HACrmSetRuleConstraint(int add, int nodeType, int ruleKind)
{
    char host[HA_HOSTNAME_SIZE] = "";
    // Adding needs the host for the node attribute, and kind 6 needs it for the identifier.
    // Removing another kind goes by its fixed identifier alone, so it works even when the host
    // name cannot be found.
    if (0 != add || 6 == ruleKind) {
        if (1 != HAGetNodeHostname(nodeType, host, sizeof host)) {
            HA_LOG(LOG_ERR, "Failed to get host name of node type %d", nodeType);
            return -1;
        }
        if (!HACrmNameCheck(host, "host")) {
            return -1;
        }
    }
    char id[1024];
    if (1 != HACrmGetRuleId(id, ruleKind, host)) {
        return -1;
    }
    CrmLock lock("Failed to lock for setting constraint");
    if (1 == add) {
        char xml[1024];
        // A score of -INFINITY forbids DUMMY_START on that node altogether, so the rule keeps the
        // resource away for as long as the constraint exists.
        if (0 > HASnprintf(xml, sizeof xml,
                           "<configuration ><constraints ><rsc_location id=\"%s\" node=\"%s\" rsc=\"DUMMY_START\" "
                           "score=\"-INFINITY\"/></constraints></configuration>",
                           id, host)) {
            return -1;
        }
        char *const argv[] = {const_cast<char *>(HA_TOOL_CIBADMIN), const_cast<char *>("--create"),
                              const_cast<char *>("-X"), xml, nullptr};
        HACrmExecAndCheck(id, HACrmHasLocationConstraint, 1, argv);
        HA_LOG(LOG_INFO, "Add constraint %s on node %s", id, host);
    } else {
        char xpath[1024];
        if (0 > HASnprintf(xpath, sizeof xpath, "//rsc_location[@id='%s']", id)) {
            return -1;
        }
        char *const argv[] = {const_cast<char *>(HA_TOOL_CIBADMIN), const_cast<char *>("--delete"),
                              const_cast<char *>("--xpath"), xpath, nullptr};
        HACrmExecAndCheck(id, HACrmHasLocationConstraint, 0, argv);
        HA_LOG(LOG_INFO, "Remove constraint %s", id);
    }
    return 0;
}

// Goes through kinds 0 to 8, each taking and releasing the lock by itself. nodeType matters for
// kind 6 only; the other identifiers carry no host, so their constraints go whichever node they
// name. A kind that is not set passes its first check and costs no pause.
int HACrmRemoveAllRuleConstraints(int nodeType)
{
    HA_LOG(LOG_NOTICE, "crm remove constraint: %d", nodeType);
    for (int kind = 0; kind <= 8; ++kind) {
        HACrmSetRuleConstraint(0, nodeType, kind);
    }
    return 0;
}

int HACrmSetIpManaged(int managed)
{
    CrmLock lock("Failed to lock file for operating", "IP");
    // With --meta the value is stored as a meta attribute, which is where HACrmIsResourceManaged
    // looks for it during the polling.
    char *const argv[] = {const_cast<char *>(HA_TOOL_CRM_RESOURCE),
                          const_cast<char *>("--resource"),
                          const_cast<char *>("IP"),
                          const_cast<char *>("--set-parameter"),
                          const_cast<char *>("is-managed"),
                          const_cast<char *>("--meta"),
                          const_cast<char *>("--parameter-value"),
                          const_cast<char *>(managed ? "true" : "false"),
                          nullptr};
    HACrmExecAndCheck("IP", HACrmIsResourceManaged, managed ? 1 : 0, argv);
    return 0;
}

int HACrmUnmanageIp()
{
    HA_LOG(LOG_NOTICE, "HA crm unmanage IP");
    return HACrmSetIpManaged(0);
}

int HACrmManageIp()
{
    HA_LOG(LOG_NOTICE, "HA crm manage IP");
    return HACrmSetIpManaged(1);
}

int HACrmRunIpAgent(int stop)
{
    std::string saved;
    int got = HAGetEnv("OCF_ROOT", &saved);
    if (-1 == got) {
        HA_LOG(LOG_WARNING, "Failed to get env of key [%s]", "OCF_ROOT");
    }
    // The agent reads OCF_ROOT from its environment, so it is set in this process and the tool is
    // started with KEEP_ENV. Without that flag the setting would not reach it.
    if (0 != setenv("OCF_ROOT", kOcfRootAgent, 1)) {
        HA_LOG(LOG_ERR, "Failed to setenv [%s]", "OCF_ROOT");
        return 0;
    }
    const char *argv[] = {HA_TOOL_IP_AGENT, stop ? "stop" : "start", nullptr};
    int rc = OLIBCExecv(OLIBC_PROC_FLAGS_KEEP_ENV, argv);
    if (0 != rc) {
        HA_LOG(LOG_ERR, "Failed to %s IP, funcRet = %d", argv[1], rc);
    }
    // Puts back the copy taken before the run, so that tools started later see the caller's value
    // again.
    if (0 == got) {
        if (0 != setenv("OCF_ROOT", saved.c_str(), 1)) {
            HA_LOG(LOG_WARNING, "Failed to setenv %s", "OCF_ROOT");
        }
    } else if (0 != unsetenv("OCF_ROOT")) {
        HA_LOG(LOG_WARNING, "Failed to unsetenv %s", "OCF_ROOT");
    }
    return 0 == rc ? 1 : 0;
}

int HACrmRestartIp()
{
    if (0 != HATmpDirCheck()) {
        HA_LOG(LOG_ERR, "Failed to stop ip");
        return -1;
    }
    int result = -1;
    if (0 != OLIBCFileTouch(kSkipHostnameFlag)) {
        HA_LOG(LOG_ERR, "Failed to stop ip");
    } else {
        // The IP must be out of the cluster's hands before the agent stops it, or the cluster
        // manager could take the stop for a failure and act on it. It is handed back after both
        // the stop and the start have succeeded.
        HACrmUnmanageIp();
        if (1 != HACrmRunIpAgent(1)) {
            HA_LOG(LOG_ERR, "Failed to stop ip");
        } else if (1 != HACrmRunIpAgent(0)) {
            HA_LOG(LOG_ERR, "Failed to start ip");
        } else {
            HACrmManageIp();
            result = 0;
        }
    }
    // Reached on every path after the touch, so the flag does not outlive the restart, whether it
    // worked or not.
    if (0 != unlink(kSkipHostnameFlag)) {
        HA_LOG(LOG_WARNING, "Failed to remove flag [%s]", kSkipHostnameFlag);
    }
    return result;
}

// Holds one lock over six settings: two constraints and four target-role attributes. If none of
// them would clear, the pauses alone add up to 6 * 12 = 72 seconds.
int HACrmCleanState()
{
    CrmLock lock("Failed to lock for clean state");
    for (const char *name : {"cli-standby-DUMMY_START", "cli-prefer-DUMMY_START"}) {
        char *const argv[] = {const_cast<char *>(HA_TOOL_CRM), const_cast<char *>("configure"),
                              const_cast<char *>("delete"), const_cast<char *>(name), nullptr};
        HACrmExecAndCheck(name, HACrmHasLocationConstraint, 0, argv);
    }
    // A target-role left at Stopped would keep pacemaker from starting the resource; without the
    // attribute the default role applies.
    for (const char *name : {"INFO_SET", "CONF_SYNC", "CHECKPOINT_LAST", "NETWORK"}) {
        char *const argv[] = {const_cast<char *>(HA_TOOL_CRM_RESOURCE), const_cast<char *>("--resource"),
                              const_cast<char *>(name),                 const_cast<char *>("--delete-parameter"),
                              const_cast<char *>("target-role"),         const_cast<char *>("--meta"),
                              nullptr};
        HACrmExecAndCheck(name, HACrmHasTargetRole, 0, argv);
    }
    return 0;
}

int HACrmIncreaseAdminEpoch()
{
    // cibadmin itself expands "admin_epoch++" to the current value plus one. Pacemaker compares
    // admin_epoch first when it decides which node's CIB is newer, so this copy wins over one with
    // a lower value. Returns the tool's exit status, 0 for success.
    return CibQuery(true, {"--modify", "--xml-text", "<cib admin_epoch=\"admin_epoch++\"/>"});
}

int HACrmReturnSuccess()
{
    return 0;
}

int HACrmReturnFailure1()
{
    return -1;
}

int HACrmReturnFailure2()
{
    return -1;
}

void HACrmParseLocate(std::string_view output, std::set<std::string> *hosts)
{
    OrbaForEachTrimmedLine(output, [hosts](std::string_view line) {
        size_t colon = line.find(':');
        // The host stands two characters after the colon; a line too short to hold one is skipped.
        if (std::string_view::npos == colon || line.size() <= colon + 2) {
            return;
        }
        std::string_view host = line.substr(colon + 2);
        // Cuts off whatever follows the host. From "resource IP is running on: nas1 Master" the
        // part after the colon and blank is "nas1 Master", and "nas1" is kept. The set drops hosts
        // named twice.
        host = host.substr(0, host.find_first_of(" \t"));
        if (!host.empty()) {
            hosts->emplace(host);
        }
    });
}

int HACrmIsResourceRunning(const char *szHost, const char *szResource)
{
    if (nullptr == szResource) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (1 != HAIsClusterDaemonsAlive()) {
        return 0;
    }
    const char *argv[] = {HA_TOOL_CRM_RESOURCE, "--resource", szResource, "--locate", nullptr};
    std::string output;
    int status = HACrmRunReading(argv, &output);
    // A "not found" status is an ordinary answer: the output then names no host and the result is
    // 0 without an error line. Other non-zero statuses are logged.
    if (0 > status || (0 != status && kLocateAccepted != status)) {
        HA_LOG(LOG_ERR, "Failed to get resource location of %s", szResource);
        return 0;
    }
    std::set<std::string> hosts;
    HACrmParseLocate(output, &hosts);
    if (nullptr == szHost) {
        return hosts.empty() ? 0 : 1;
    }
    return hosts.count(szHost) ? 1 : 0;
}

int HACrmIsResourceLocated(const char *szResource)
{
    return HACrmIsResourceRunning(nullptr, szResource);
}

int HAGetNodeResourceState(int nodeType)
{
    // Hides the file-wide name, so this function uses "node" as its unit.
    static constexpr const char ORBA_UNIT[] = "node";
    if ((HA_NODE_LOCAL != nodeType && HA_NODE_REMOTE != nodeType) || 1 != HAIsRunning()) {
        return HA_RES_NONE;
    }
    const int safe = HAIsSafeMode();
    if (1 == safe) {
        return HA_RES_SAFE_MODE;
    }
    // Not known to be out of safe mode: no resource state is told.
    if (0 > safe) {
        return HA_RES_NONE;
    }
    if (HA_NODE_STATUS_ONLINE != HANodeStatusGet(nodeType)) {
        return HA_RES_NONE;
    }
    char host[HA_HOSTNAME_SIZE] = "";
    if (1 != HAGetNodeHostname(nodeType, host, sizeof host)) {
        HA_LOG(LOG_ERR, "Failed to get node's hostname");
        return HA_RES_NONE;
    }
    // The order decides the answer: DUMMY_END wins even when DUMMY_START runs on the node too, and
    // the other four resources are looked at only when neither does.
    if (1 == HACrmIsResourceRunning(host, "DUMMY_END")) {
        return HA_RES_DUMMY_END;
    }
    if (1 == HACrmIsResourceRunning(host, "DUMMY_START")) {
        return HA_RES_DUMMY_START;
    }
    // The first of the four that is not running here ends the search with ONLINE; ALL_UP needs all
    // of them.
    for (const char *res : {"CONF_SYNC", "INFO_SET", "CHECKPOINT_LAST", "NETWORK"}) {
        if (1 != HACrmIsResourceRunning(host, res)) {
            return HA_RES_ONLINE;
        }
    }
    return HA_RES_ALL_UP;
}

int HAGetLocalResourceState()
{
    // Lives until the function returns, so it spans all the queries made for the state.
    HAPriorityRaise raise;
    return HAGetNodeResourceState(HA_NODE_LOCAL);
}

namespace {
namespace unit_util {
// Two constants of one name need a namespace each; a using declaration inside a function picks one
// and hides the file-wide ORBA_UNIT there.
constexpr const char ORBA_UNIT[] = "util";
}
namespace unit_ha {
constexpr const char ORBA_UNIT[] = "ha";
}
}  // namespace

int HAGetEnv(const std::string &name, std::string *out)
{
    using unit_util::ORBA_UNIT;
    if (name.empty() || nullptr == out) {
        HA_LOG(LOG_ERR, "Bad parameter");
        return -1;
    }
    // The pointer refers to the environment itself and may go stale at the next setenv, so callers
    // such as HACrmRunIpAgent get a copy.
    const char *value = getenv(name.c_str());
    if (nullptr == value) {
        out->clear();
        return 1;
    }
    char buf[4096] = "";
    if (0 > HASnprintf(buf, sizeof buf, "%s", value)) {
        HA_LOG(LOG_ERR, "Failed to do HASnprintf");
        return -1;
    }
    out->assign(buf);
    return 0;
}

int HASetupCrmEnv()
{
    using unit_ha::ORBA_UNIT;
    std::string path;
    if (-1 == HAGetEnv("PATH", &path)) {
        HA_LOG(LOG_ERR, "Failed to get env of PATH");
        return -1;
    }
    static const char *const kFront[] = {"/var/packages/ZiveRavurudedovo/target/sbin:",
                                         "/var/packages/ZiveRavurudedovo/target/usr/bin:", "/usr/bin:"};
    // Each entry not found in the text goes to the very front, ahead of those added before it. A
    // PATH of "/bin" ends up with the package's usr/bin first, then its sbin, then /bin and
    // /usr/local/bin.
    for (const char *entry : kFront) {
        if (std::string::npos == path.find(entry)) {
            path.insert(0, entry);
        }
    }
    if (std::string::npos == path.find(":/usr/local/bin")) {
        path.append(":/usr/local/bin");
    }
    // An empty element means the current folder: none may be left, also when PATH was empty.
    std::string clean;
    size_t start = 0;
    // Copies the non-empty elements and joins them with single colons: ":/a::/b:" becomes "/a:/b".
    // At the last element end is the string's size, so start moves past it and the loop ends.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (std::string::npos == end) {
            end = path.size();
        }
        if (end > start) {
            if (!clean.empty()) {
                clean.push_back(':');
            }
            clean.append(path, start, end - start);
        }
        start = end + 1;
    }
    if (0 != setenv("PATH", clean.c_str(), 1)) {
        HA_LOG(LOG_ERR, "%s", strerror(errno));
        return -1;
    }
    if (0 != setenv("OCF_ROOT", "/var/packages/ZiveRavurudedovo/target/lib/ocf/", 1)) {
        HA_LOG(LOG_ERR, "%s", strerror(errno));
        return -1;
    }
    return 0;
}
