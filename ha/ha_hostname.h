// ha/ha_hostname.h — the host names read without ha.conf: the original host name each node had before
// HA was set up (on which every local/remote decision rests, ha.conf's own included) and the
// machine's short host name read under the core library's host-name lock.
#pragma once

#include <string>

// 1 with the short host name, 0 for an empty one (buf empty), -1 on failure (error state set).
int HANetLnxGetHostname(char buf[64]);
// 1 with the original host name (without its line end); otherwise HANetLnxGetHostname's 0 or -1.
int HAGetOriginalHostname(char buf[64]);
std::string *HAGetOriginalHostnameString(std::string *out);
