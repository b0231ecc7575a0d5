// ha/ha_crm.h — the cluster stack (corosync and pacemaker) driven through its command-line tools as
// the HA package installs them: XPath queries of the cluster information base (CIB), resource
// attributes and location constraints changed and then polled until the change shows, the floating
// IP restarted outside the cluster manager, stale standby and target-role settings removed, and the
// hosts a resource runs on. Tools run from argument vectors, never through a shell. Names that go
// into XPath, CIB text or a constraint identifier are checked first (HANameIsSafe): a name that
// fails is logged and answered as a missing one, without running a tool.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "ha/ha_types.h"

inline constexpr const char HA_TOOL_CIBADMIN[] = "/var/packages/ZiveRavurudedovo/target/usr/bin/cibadmin";
inline constexpr const char HA_TOOL_CRM[] = "/var/packages/ZiveRavurudedovo/target/usr/bin/crm";
inline constexpr const char HA_TOOL_CRM_RESOURCE[] = "/var/packages/ZiveRavurudedovo/target/usr/bin/crm_resource";
inline constexpr const char HA_TOOL_CRM_NODE[] = "/var/packages/ZiveRavurudedovo/target/usr/bin/crm_node";
inline constexpr const char HA_TOOL_COROSYNC_OBJCTL[] =
    "/var/packages/ZiveRavurudedovo/target/usr/bin/corosync-objctl";
inline constexpr const char HA_TOOL_IP_AGENT[] =
    "/var/packages/ZiveRavurudedovo/target/lib/ocf/resource.d/orbalith/IPaddr2";

// Queries: 1 or 0; every failure reads as 0.
int HACrmIsResourceManaged(const char *szResource);
int HACrmIsIpUnmanaged();
int HACrmHasTargetRole(const char *szResource);
int HACrmHasLocationConstraint(const char *szId);
int HACrmHasFailedOps(int nodeType);
int HACrmIsNodeExist(int nodeType);
int HACrmHasRuleConstraint(int nodeType, int ruleKind);
int HACrmHasAnyRuleConstraint(int nodeType);
// With szHost NULL: 1 when the resource runs anywhere.
int HACrmIsResourceRunning(const char *szHost, const char *szResource);
int HACrmIsResourceLocated(const char *szResource);

// 1 with the rule's constraint identifier in id (kind 6 is "RULE_SB_<host>"), else 0.
int HACrmGetRuleId(char id[1024], int ruleKind, const char *szHost);
// Runs argv and asks check(szName) up to 5 times, 3 seconds apart: 1 once check gave expected, 0.
int HACrmExecAndCheck(const char *szName, int (*check)(const char *), int expected, char *const argv[]);
int HACrmSetIpManaged(int managed);
int HACrmUnmanageIp();
int HACrmManageIp();
// 1 when the IP agent's start (stop 0) or stop succeeded, else 0. OCF_ROOT is set for the run only.
int HACrmRunIpAgent(int stop);
int HACrmRestartIp();
int HACrmCleanState();
int HACrmSetRuleConstraint(int add, int nodeType, int ruleKind);
int HACrmRemoveAllRuleConstraints(int nodeType);
int HACrmIncreaseAdminEpoch();
int HACrmReturnSuccess();
int HACrmReturnFailure1();
int HACrmReturnFailure2();

// The hosts of crm_resource --locate output: two characters after a line's first ':' up to the next
// blank; lines without a host there are skipped.
void HACrmParseLocate(std::string_view output, std::set<std::string> *hosts);

// Ways of running a cluster tool, shared with the node procedures.
// Standard streams on /dev/null, environment kept: the exit status, -1 when killed or not started.
int HACrmRunPlain(const char *const argv[]);
// The isolated flags (streams on /dev/null, PATH only, "/" as folder, new session): exit status.
int HACrmRunIsolated(const char *const argv[]);
// The tool's standard output into *out: its exit status, -1 when it could not be started or read or
// did not end by itself (what a killed tool wrote is no answer).
int HACrmRunReading(const char *const argv[], std::string *out);
// true for a safe name; otherwise an ERROR line naming what it was meant for.
bool HACrmNameCheck(const char *szName, const char *szWhat);

// Which of the cluster's marker resources run on a node (local or remote) that is online.
enum {
    HA_RES_NONE = 0,
    HA_RES_DUMMY_END = 1,
    HA_RES_ALL_UP = 2,
    HA_RES_ONLINE = 3,
    HA_RES_DUMMY_START = 4,
    HA_RES_SAFE_MODE = 5,
};
int HAGetNodeResourceState(int nodeType);
int HAGetLocalResourceState();

// The environment of the cluster tools.
// 0 with the value, 1 when the variable is not set (out emptied), -1 for an empty name or a value
// longer than 4095 bytes (out unchanged).
int HAGetEnv(const std::string &name, std::string *out);

// PATH holding the HA package's tool folders (no empty element) and OCF_ROOT for the cluster tools.
int HASetupCrmEnv();

