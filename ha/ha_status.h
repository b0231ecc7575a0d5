// ha/ha_status.h — the state of each node of the HA pair and of the pair as a whole, from three
// sources: whether corosync and pacemaker live (their pid files), the nodes' host names in ha.conf,
// and the state words the HA daemon writes per host into /tmp/ha/ha_node_status. On top of a node's
// state: the path of its sync log.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ha/ha_types.h"

int HAIsCorosyncAlive();
int HAIsPacemakerAlive();
// 1 when both daemons live; exactly one alive is logged.
int HAIsClusterDaemonsAlive();

// The HA_CRM_STATUS bits of the host's last line in the node-status file, 0 when it has none.
int HANodeCrmStatusGet(const char *szHost);
int HANodeStatusGet(int nodeType);
// The name of a node status; "unknown" for every value outside 1 to 7.
const char *HANodeStatusNameGet(int status);
int HAClusterStatusGet();
// 1 when the pair has a passive server (both nodes online, or degraded), 0 when one node is online and
// the other has no state, -1 when the question does not apply (standalone, a node in error).
int HAHasPassiveServer();

// 1 when a non-empty host name of the node was read into buf, 0 otherwise.
int HAGetNodeHostname(int nodeType, char *buf, int len);
// 0 with the sync log path of the node (log kind 0 "orbaha_", 1 "orbalogset_") in buf, -1.
int HAGetSyncLogPath(int nodeType, int logKind, char *buf, int len);


// The decisions behind the calls above, on text and numbers already read.
int HACrmStatusFromWords(std::string_view words);
// Host name (all text before the first ':', as it stands) to state bits; a later line of a host wins.
std::map<std::string, int> HANodeStatusTableParse(std::string_view text);
int HANodeStatusFromCrm(int crm);
int HAClusterStatusFrom(int s0, int s1);
