// ha/ha_if.h — the HA network interfaces: the naming scheme (kind and slot from the name), the list
// of enabled HA interfaces with their addresses from ha.conf, and whether an address is one of the
// cluster's own.
#pragma once

#include "ha/ha_types.h"

enum { HA_IF_ETH = 0, HA_IF_BOND = 1, HA_IF_OVS_ETH = 2, HA_IF_OVS_BOND = 3, HA_IF_UNKNOWN = 4 };
// The kind of interface the name's start tells.
int HAGetIfType(const char *szIfName);
inline bool HAIfTypeIsBond(int type) { return HA_IF_BOND == type || HA_IF_OVS_BOND == type; }
// 0 with out[0] the kind and out[1] the slot, -1 on failure.
int HAParseIfName(const char *szIfName, int out[2]);

// Fills up to 12 records from the enabled plain and bond slots of ha.conf; the count filled, -1 for
// bad arguments. A 13th enabled entry is logged and left out.
int HAEnumEnabledIf(HA_IF_INFO recs[12], int count);

// 1 when HA runs and the address is one of the cluster's own (/var/lib/ha ip.local or ip.remote).
int HAIsClusterIp(const char *szIp);

