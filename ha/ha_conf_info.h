// ha/ha_conf_info.h — ha.conf as a whole: loaded into and saved from one fixed-width record, reset
// to the package's pristine copy or to empty values, written from a string hash; and the typed
// accessors the HA package's programs use for the heartbeat and main interfaces, the cluster host
// name, the per-interface addresses, the saved MAC addresses and clearing the peer's settings.
// Whole-file writes remove the cache /tmp/.ha.conf afterwards, so no value from before them is served.
#pragma once

#include "core/hash.h"
#include "ha/ha_types.h"

// 0 when at least one key was copied into the record (fields of absent keys keep their text), -1.
int HALoadConf(HA_CONF_INFO *conf);
// Every field but corosync_key into ha.conf. 0, or -1.
int HASaveConf(const HA_CONF_INFO *conf);
// ha.conf from the package's copy, or every key's value emptied when there is none. 0, or -1.
int HAResetConf();
// One key of ha.conf and its value into the hash (*ppHash may move). 0, or -1.
int HASetConfHash(POLIBSZHASH *ppHash, int realType, const char *szValue, int index);
// The hash's pairs into ha.conf. 0, or -1.
int HASetConfKeys(POLIBSZHASH hash);

int HAGetHeartbeatIf(char *buf, int len);
int HAGetClusterHostname(char *buf, int len);
int HASetClusterHostname(const char *szName);
int HAGetMainIf(char *buf, int len);
// item: 0 interface name, 1 address, 2 netmask, 3 enabled flag.
int HAGetIfConf(int item, const char *szIfName, char *buf, int len);
int HAGetIfIpInfo(const char *szIfName, char *ip, int ipLen, char *netmask, int netmaskLen, int *enabled);
int HAGetOriginalMac(unsigned index, char *buf, int len);
int HAClearRemoteConf();
int HASetIfIpInfo(const char *szIfName, const char *szIp, const char *szNetmask, int enabled);
