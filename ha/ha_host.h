// ha/ha_host.h — the pair's serial number from ha.conf (falling back to the chassis serial file), and
// this node's or the peer's host name. The names read without ha.conf are in ha/ha_hostname.h.
#pragma once

// 0 with the serial number ("ha_sn", or "ha_sn_custom" when custom is non-zero) in buf, -1.
int HAGetSN(int custom, char *buf, int len);
// 0 with this node's (isLocal non-zero) or the peer's host name when HA runs, the machine's short
// host name otherwise; -1. len must be at least 64.
int HAGetHostname(char *buf, unsigned len, int isLocal);
