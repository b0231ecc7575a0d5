// ha/ha_host.h — the pair's serial number (falling back to the chassis serial file), the original
// host name each node had before HA was set up (on which every local/remote decision rests), the
// machine's short host name read under the core library's host-name lock, and this node's or the
// peer's host name.
#pragma once

#include <string>

// 0 with the serial number ("ha_sn", or "ha_sn_custom" when custom is non-zero) in buf, -1.
int HAGetSN(int custom, char *buf, int len);
// 1 with the short host name, 0 for an empty one (buf empty), -1 on failure (error state set).
int HANetLnxGetHostname(char buf[64]);
// 1 with the original host name (without its line end); otherwise HANetLnxGetHostname's 0 or -1.
int HAGetOriginalHostname(char buf[64]);
std::string *HAGetOriginalHostnameString(std::string *out);
// 0 with this node's (isLocal non-zero) or the peer's host name when HA runs, the machine's short
// host name otherwise; -1. len must be at least 64.
int HAGetHostname(char *buf, unsigned len, int isLocal);
