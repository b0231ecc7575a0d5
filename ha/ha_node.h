// ha/ha_node.h — the longer procedures of the HA package built on the cluster-tool wrappers: a node
// into standby until the marker resources have left it, a node back online with retries, waiting
// for this node's resources, counting the cluster's live members, and removing the peer from the
// cluster (unbinding). Each polls the cluster with fixed periods and gives up after fixed counts.
// Beside them, the binding progress that the pairing procedure records.
#pragma once

#include <set>
#include <string>
#include <string_view>

// 1 when the node is in standby and this node has no failed operation, else 0.
int HACrmStandby(int nodeType);
// Always 1.
int HACrmNodeOnline(int nodeType);
// 1 when this node's resources are up, else 0.
int HACrmWaitLocalResources();
// The number of distinct members that are not lost, their names in *names; -1 (names unchanged).
int HACrmGetNodeCount(std::set<std::string> *names);
// 0 when the procedure ran to its end (also after its last time-out), -1 when it could not start.
int HAUnbindRemote(const char *szText);

// The member names of crm_node --list output: lines of exactly three single-blank separated fields
// (identifier, name, state) whose state is not "lost".
void HACrmParseNodeList(std::string_view output, std::set<std::string> *names);

// The binding and unbinding progress the pairing procedure records in /tmp/.ha.status.
int HAGetBindingProgress(int *progress);
int HAGetUnbindingProgress(int *progress);
int HASetBindingProgress(int progress);
int HASetUnbindingProgress(int progress);
// 1 while the passive node is being bound or the recorded binding has not finished (progress 7).
int HAIsBinding();

