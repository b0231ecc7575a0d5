// ha/ha_conf.h — single settings of the HA pair's configuration file ha.conf, by conf type. A type
// maps to a key (with a slot for the indexed keys); the virtual types of this node and of the peer
// resolve to host0 or host1 keys by comparing host0 with the original host name. Values read once are
// kept in the cache /tmp/.ha.conf, except corosync_key, which is never copied anywhere. The cache
// counts only as root's own regular file that nobody else may write (HATmpFileState): a file that
// someone else left there is neither read nor added to, and a new cache is made 0644. Values holding '"' are refused by every writer (the quoted line form cannot hold them),
// and an ha.conf that this library creates gets mode 0600, since it may hold corosync_key.
#pragma once

#include <cstdio>

#include "ha/ha_types.h"

// 1 with the key built into key, 0 for a type above 40 or an indexed type's slot outside 0 to 11.
int HAGetConfKey(int realType, int index, char key[HA_CONF_KEY_SIZE]);
// 1 when the file holds one pair for the key and its value was copied, else 0.
int HAGetFileKeyValue(const char *szFile, const char *szKey, char value[HA_CONF_VALUE_SIZE]);
// The same on a stream the caller opened (a file looked at before it is read).
int HAGetStreamKeyValue(FILE *in, const char *szKey, char value[HA_CONF_VALUE_SIZE]);
// 1 with *realType the real type 0 to 40, 0 otherwise.
int HAGetRealConfType(int type, int *realType);
// 0 when this node is host0, 1 when it is not, -1 on failure.
int HAGetHostDirection();
// The conf type of a node's host name: 43, 44, 7, 8, or 49 for any other node type.
int HAGetNodeHostConfType(int nodeType);

// 0 with the value in buf, -1 on failure.
int HAGetConfValue(int type, int index, char *buf, int len);
// 0, or -1 (errno EINVAL for a value holding '"').
int HASetConfValue(int type, int index, const char *szValue);

// The pieces shared with the whole-record functions.
// true for the types kept in the cache (every real type but corosync_key).
bool HAConfTypeIsCached(int realType);
// true when the value may be written in the quoted line form; else errno EINVAL.
bool HAConfValueIsWritable(const char *szValue);
// The value as log lines may show it: "<hidden>" for corosync_key.
const char *HAConfValueForLog(int realType, const char *szValue);
