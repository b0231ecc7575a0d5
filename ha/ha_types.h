// ha/ha_types.h — the types every part of the HA library shares: which node is meant, the node,
// host and cluster states, the numbered settings of ha.conf with their key table, one enabled HA
// interface and the whole configuration record. The numbers are those the HA package's programs
// and files use, so none may change.
#pragma once

#include <cstddef>

// Which node of the pair is meant.
enum HA_NODE_TYPE {
    HA_NODE_LOCAL = 1,
    HA_NODE_REMOTE = 2,
    HA_NODE_HOST0 = 3,
    HA_NODE_HOST1 = 4,
};

enum HA_NODE_STATUS {
    HA_NODE_STATUS_UNKNOWN = 0,
    HA_NODE_STATUS_STANDALONE = 1,
    HA_NODE_STATUS_NONE = 2,
    HA_NODE_STATUS_ONLINE = 3,
    HA_NODE_STATUS_WARNING_ONLINE = 4,
    HA_NODE_STATUS_WARNING_OFFLINE = 5,
    HA_NODE_STATUS_OFFLINE = 6,
    HA_NODE_STATUS_ERROR = 7,
};

// Bit set of the state words of one host in the node-status file.
enum HA_CRM_STATUS {
    HA_CRM_UNCLEAN = 0x02,
    HA_CRM_ONLINE = 0x04,
    HA_CRM_OFFLINE = 0x08,
    HA_CRM_STANDBY = 0x10,
    HA_CRM_ONFAIL = 0x20,
    HA_CRM_PENDING = 0x40,
};

enum HA_CLUSTER_STATUS {
    HA_CLUSTER_ONLINE = 1,
    HA_CLUSTER_DEGRADED = 2,
    HA_CLUSTER_ERROR = 3,
    HA_CLUSTER_STANDALONE = 4,
    HA_CLUSTER_ONE_NODE = 5,
};

// Number of a setting of ha.conf: 0 to 40 index gHAConfKeys (30 to 40 take a slot 0 to 11),
// 41 to 48 stand for a key of this node or of the peer.
enum HA_CONF_TYPE {
    HA_CONF_DRBD_IF = 0,
    HA_CONF_DRBD_IF_ORIGIN = 1,
    HA_CONF_DRBD_IP0 = 2,
    HA_CONF_DRBD_IP1 = 3,
    HA_CONF_DRBD_NETMASK = 4,
    HA_CONF_DRBD_BOND_MODE_ORIGIN = 5,
    HA_CONF_DRBD_MTU_ORIGIN = 6,
    HA_CONF_HOST0 = 7,
    HA_CONF_HOST1 = 8,
    HA_CONF_IP0 = 9,
    HA_CONF_IP1 = 10,
    HA_CONF_PING_SERV_IP = 11,
    HA_CONF_COROSYNC_KEY = 12,
    HA_CONF_HA_SN = 13,
    HA_CONF_HA_SN_CUSTOM = 14,
    HA_CONF_HA_MODEL = 15,
    HA_CONF_HA_UNIQUE = 16,
    HA_CONF_HA_HOSTNAME = 17,
    HA_CONF_HA_IF_MAIN = 18,
    HA_CONF_HA_GATEWAY = 19,
    HA_CONF_BEGIN_TIME = 20,
    HA_CONF_IS_HYBRID = 21,
    HA_CONF_MODEL_GROUP = 22,
    HA_CONF_MODEL0 = 23,
    HA_CONF_MODEL1 = 24,
    HA_CONF_MAXDISKS0 = 25,
    HA_CONF_MAXDISKS1 = 26,
    HA_CONF_SN0 = 27,
    HA_CONF_SN1 = 28,
    HA_CONF_LAN_NUM = 29,
    HA_CONF_HA_IF = 30,
    HA_CONF_HA_IP = 31,
    HA_CONF_HA_NETMASK = 32,
    HA_CONF_HA_IF_ENABLED = 33,
    HA_CONF_HA_BOND_IF = 34,
    HA_CONF_HA_BOND_IP = 35,
    HA_CONF_HA_BOND_NETMASK = 36,
    HA_CONF_HA_BOND_IF_ENABLED = 37,
    HA_CONF_HA_MAC = 38,
    HA_CONF_MAC0 = 39,
    HA_CONF_MAC1 = 40,
    HA_CONF_LOCAL_DRBD_IP = 41,
    HA_CONF_REMOTE_DRBD_IP = 42,
    HA_CONF_LOCAL_HOST = 43,
    HA_CONF_REMOTE_HOST = 44,
    HA_CONF_LOCAL_IP = 45,
    HA_CONF_REMOTE_IP = 46,
    HA_CONF_LOCAL_MAC = 47,
    HA_CONF_REMOTE_MAC = 48,
    HA_CONF_NONE = 49,
};

inline constexpr int HA_CONF_REAL_COUNT = 41;     // types 0 to 40
inline constexpr int HA_CONF_FIRST_INDEXED = 30;  // types 30 to 40 take a slot
inline constexpr int HA_IF_SLOTS = 12;
inline constexpr int HA_CONF_KEY_SIZE = 32;
inline constexpr int HA_CONF_VALUE_SIZE = 1024;
inline constexpr int HA_HOSTNAME_SIZE = 64;

// The key of each real type; an indexed key is the name followed by the slot ("ha_if3", "ha_mac_11").
extern const char *const gHAConfKeys[HA_CONF_REAL_COUNT];

// One enabled HA interface.
struct HA_IF_INFO {
    char szIfName[16];
    char szIp[20];
    char szNetmask[20];
    int reserved;  // left 0
};

// Every key of ha.conf as a fixed-width, terminated field; a longer value is cut to the width less one.
struct HA_CONF_INFO {
    char drbd_if[16];
    char drbd_if_origin[16];
    char drbd_ip0[20];
    char drbd_ip1[20];
    char drbd_netmask[20];
    char drbd_bond_mode_origin[2];
    char drbd_mtu_origin[6];
    char host0[64];
    char host1[64];
    char ip0[20];
    char ip1[20];
    char ping_serv_ip[20];
    char corosync_key[10];
    char ha_sn[36];
    char ha_sn_custom[32];
    char ha_model[16];
    char ha_unique[64];
    char ha_hostname[64];
    char ha_if_main[16];
    char ha_gateway[20];
    char ha_if[12][16];
    char ha_ip[12][20];
    char ha_netmask[12][20];
    char ha_if_enabled[12][8];
    char ha_bond_if[12][16];
    char ha_bond_ip[12][20];
    char ha_bond_netmask[12][20];
    char ha_bond_if_enabled[12][8];
    char ha_mac_[12][18];
    char mac0_[12][18];
    char mac1_[12][18];
    char begin_time[32];
    char is_hybrid[8];
    char model_group[16];
    char model0[64];
    char model1[64];
    char maxdisks0[4];
    char maxdisks1[4];
    char sn0[16];
    char sn1[16];
    char lan_num[8];
};

// Files of the HA package that several parts of the library read.
inline constexpr const char HA_CONF_FILE[] = "/usr/orba/etc/packages/ZiveRavurudedovo/ha.conf";
inline constexpr const char HA_CONF_CACHE[] = "/tmp/.ha.conf";
inline constexpr const char HA_CONF_PRISTINE[] = "/var/packages/ZiveRavurudedovo/target/etc/ha.conf";
inline constexpr const char HA_TMP_DIR[] = "/tmp/ha";
inline constexpr const char HA_NODE_STATUS_FILE[] = "/tmp/ha/ha_node_status";
