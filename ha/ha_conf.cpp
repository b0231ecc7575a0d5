#include "ha/ha_conf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/error.h"
#include "core/hash.h"
#include "core/kv_read.h"
#include "core/kv_write.h"
#include "core/list.h"
#include "ha/ha.h"
#include "ha/ha_hostname.h"
#include "ha/ha_priority.h"
#include "ha/ha_util.h"

static constexpr const char ORBA_UNIT[] = "conf";

const char *const gHAConfKeys[HA_CONF_REAL_COUNT] = {
    "drbd_if",       "drbd_if_origin", "drbd_ip0",     "drbd_ip1",      "drbd_netmask",  "drbd_bond_mode_origin",
    "drbd_mtu_origin", "host0",        "host1",        "ip0",           "ip1",           "ping_serv_ip",
    "corosync_key",  "ha_sn",          "ha_sn_custom", "ha_model",      "ha_unique",     "ha_hostname",
    "ha_if_main",    "ha_gateway",     "begin_time",   "is_hybrid",     "model_group",   "model0",
    "model1",        "maxdisks0",      "maxdisks1",    "sn0",           "sn1",           "lan_num",
    "ha_if",         "ha_ip",          "ha_netmask",   "ha_if_enabled", "ha_bond_if",    "ha_bond_ip",
    "ha_bond_netmask", "ha_bond_if_enabled", "ha_mac_", "mac0_",        "mac1_",
};

int HAGetConfKey(int realType, int index, char key[HA_CONF_KEY_SIZE])
{
    if (nullptr == key || 0 > realType || HA_CONF_REAL_COUNT <= realType ||
        (HA_CONF_FIRST_INDEXED <= realType && (0 > index || HA_IF_SLOTS <= index))) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return 0;
    }
    if (HA_CONF_FIRST_INDEXED > realType) {
        snprintf(key, HA_CONF_KEY_SIZE, "%s", gHAConfKeys[realType]);
    } else {
        snprintf(key, HA_CONF_KEY_SIZE, "%s%d", gHAConfKeys[realType], index);
    }
    return 1;
}

int HAGetFileKeyValue(const char *szFile, const char *szKey, char value[HA_CONF_VALUE_SIZE])
{
    if (nullptr == szFile || nullptr == szKey || nullptr == value) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return 0;
    }
    OrbaUniqueFile in{fopen(szFile, "re")};
    if (!in) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return 0;
    }
    return HAGetStreamKeyValue(in.get(), szKey, value);
}

int HAGetStreamKeyValue(FILE *in, const char *szKey, char value[HA_CONF_VALUE_SIZE])
{
    if (nullptr == in || nullptr == szKey || nullptr == value) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return 0;
    }
    POLIBSZLIST list = OLIBCSzListAlloc(1024);
    POLIBSZHASH hash = OLIBCSzHashAlloc(1024);
    int result = 0;
    if (nullptr == list || nullptr == hash) {
        HA_LOG(LOG_ERR, "%s", strerror(ENOMEM));
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
    } else if (0 > OLIBCSzListPush(&list, szKey)) {
        HA_LOG(LOG_ERR, "Failed to push key into list");
    } else if (1 == OLIBCStreamGetKeys(in, list, &hash, "=")) {
        const char *found = OLIBCSzHashGetValue(hash, szKey);
        if (nullptr == found) {
            HA_LOG(LOG_ERR, "Failed to get value from hash");
        } else if (0 > HASnprintf(value, HA_CONF_VALUE_SIZE, "%s", found)) {
            HA_LOG(LOG_ERR, "%s", strerror(ENOBUFS));
        } else {
            result = 1;
        }
    }
    OLIBCSzListFree(list);
    OLIBCSzHashFree(hash);
    return result;
}

int HAGetRealConfType(int type, int *realType)
{
    if (nullptr == realType || 0 > type || HA_CONF_REMOTE_MAC < type) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return 0;
    }
    if (HA_CONF_REAL_COUNT > type) {
        *realType = type;
        return 1;
    }
    // Virtual type -> {real type when this node is host0, real type otherwise}.
    static const int kMap[8][2] = {{2, 3}, {3, 2}, {7, 8}, {8, 7}, {9, 10}, {10, 9}, {39, 40}, {40, 39}};
    int direction = HAGetHostDirection();
    if (-1 == direction) {
        HA_LOG(LOG_ERR, "Failed to get host direction");
        HA_LOG(LOG_ERR, "Failed to map virtual conf type %d to real conf type", type);
        return 0;
    }
    *realType = kMap[type - HA_CONF_LOCAL_DRBD_IP][direction];
    return 1;
}

int HAGetHostDirection()
{
    HAPriorityRaise raise;
    char host0[HA_HOSTNAME_SIZE] = "";
    if (0 != HAGetConfValue(HA_CONF_HOST0, 0, host0, sizeof host0)) {
        HA_LOG(LOG_ERR, "Failed to get conf %s", "host0");
        return -1;
    }
    char original[HA_HOSTNAME_SIZE] = "";
    if (1 != HAGetOriginalHostname(original)) {
        HA_LOG(LOG_ERR, "Failed to get host name");
        return -1;
    }
    return 0 == strcmp(host0, original) ? 0 : 1;
}

int HAGetNodeHostConfType(int nodeType)
{
    switch (nodeType) {
    case HA_NODE_LOCAL:
        return HA_CONF_LOCAL_HOST;
    case HA_NODE_REMOTE:
        return HA_CONF_REMOTE_HOST;
    case HA_NODE_HOST0:
        return HA_CONF_HOST0;
    case HA_NODE_HOST1:
        return HA_CONF_HOST1;
    default:
        return HA_CONF_NONE;
    }
}

bool HAConfTypeIsCached(int realType)
{
    return 0 <= realType && HA_CONF_REAL_COUNT > realType && HA_CONF_COROSYNC_KEY != realType;
}

bool HAConfValueIsWritable(const char *szValue)
{
    if (nullptr == szValue || nullptr != strchr(szValue, '"')) {
        errno = EINVAL;
        return false;
    }
    return true;
}

const char *HAConfValueForLog(int realType, const char *szValue)
{
    return HA_CONF_COROSYNC_KEY == realType ? "<hidden>" : szValue;
}

namespace {
// The cache's lines go in through the core writer, which leaves a new file's mode to the umask: a cache
// that is not there yet is made 0644 first. -1 when the cache may not be written.
int CacheCreate(HATmpFile state)
{
    if (HATmpFile::Foreign == state) {
        return -1;
    }
    if (HATmpFile::Trusted == state) {
        return 0;
    }
    // Another user may have taken the free name since it was looked at, a mount of theirs on it even:
    // only root's own file there is written.
    int created = HAFileCreate(HA_CONF_CACHE, 0644);
    return 0 != created || HATmpFile::Trusted == HATmpFileState(HA_CONF_CACHE) ? created : -1;
}

// One line into the cache; a cache made for it and left empty by a failed write goes again.
bool CacheWrite(HATmpFile state, const char *szKey, const char *szValue, const char *szFormat)
{
    int created = CacheCreate(state);
    if (0 > created) {
        return false;
    }
    if (1 == OLIBCFileSetKeyValue(HA_CONF_CACHE, szKey, szValue, szFormat)) {
        return true;
    }
    if (1 == created) {
        unlink(HA_CONF_CACHE);
    }
    return false;
}

// The real type and the key of a conf type and slot; false after the ERROR line.
bool ResolveKey(int type, int index, int *realType, char key[HA_CONF_KEY_SIZE])
{
    if (1 != HAGetRealConfType(type, realType)) {
        HA_LOG(LOG_ERR, "Failed to map conf type %d to real conf type", type);
        return false;
    }
    if (1 != HAGetConfKey(*realType, index, key)) {
        HA_LOG(LOG_ERR, "Failed to get the key of conf type %d, idx %d", *realType, index);
        return false;
    }
    return true;
}

// A key line of ha.conf itself, the file created 0600 when missing (it may hold corosync_key).
int WriteConfLine(const char *szKey, const char *szValue)
{
    int created = HAFileCreate(HA_CONF_FILE, 0600);
    if (0 > created) {
        return -1;
    }
    int rc = OLIBCFileSetKeyValue(HA_CONF_FILE, szKey, szValue, "%s=\"%s\"\n");
    if (1 != rc && 1 == created) {
        unlink(HA_CONF_FILE);
    }
    return 1 == rc ? 0 : -1;
}
}  // namespace

int HAGetConfValue(int type, int index, char *buf, int len)
{
    if (nullptr == buf || 0 >= len) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    int realType = HA_CONF_NONE;
    char key[HA_CONF_KEY_SIZE] = "";
    if (!ResolveKey(type, index, &realType, key)) {
        return -1;
    }
    char value[HA_CONF_VALUE_SIZE] = {};
    bool cached = HAConfTypeIsCached(realType);
    // The cache is read from what was opened and looked at, never opened again by its name.
    OrbaUniqueFile in;
    HATmpFile cache = cached ? HATmpFileOpen(HA_CONF_CACHE, &in) : HATmpFile::Foreign;
    if (!(HATmpFile::Trusted == cache && 1 == HAGetStreamKeyValue(in.get(), key, value))) {
        memset(value, 0, sizeof value);
        if (1 != HAGetFileKeyValue(HA_CONF_FILE, key, value)) {
            return -1;
        }
        // The cache's lines are unquoted: a value holding '"' would not read back as it is.
        if (cached && HATmpFile::Foreign != cache && nullptr == strchr(value, '"') &&
            !CacheWrite(cache, key, value, nullptr)) {
            HA_LOG(LOG_ERR, "Failed to set key");
        }
    }
    if (31 == len && HA_CONF_HA_SN_CUSTOM == realType) {
        // The custom serial is a 31-byte field: a value of 31 characters or more fills it unterminated.
        memcpy(buf, value, 31);
    } else {
        snprintf(buf, static_cast<size_t>(len), "%s", value);
    }
    return 0;
}

int HASetConfValue(int type, int index, const char *szValue)
{
    if (nullptr == szValue) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    int realType = HA_CONF_NONE;
    char key[HA_CONF_KEY_SIZE] = "";
    if (!ResolveKey(type, index, &realType, key)) {
        return -1;
    }
    if (!HAConfValueIsWritable(szValue)) {
        HA_LOG(LOG_ERR, "Failed to set key: %s: a value holding '\"' cannot be written", gHAConfKeys[realType]);
        return -1;
    }
    if (0 != WriteConfLine(key, szValue)) {
        HA_LOG(LOG_ERR, "Failed to set key: %s", gHAConfKeys[realType]);
        return -1;
    }
    HATmpFile cache = HATmpFileState(HA_CONF_CACHE);
    if (HAConfTypeIsCached(realType) && HATmpFile::Foreign != cache &&
        !CacheWrite(cache, key, szValue, "%s=\"%s\"\n")) {
        HA_LOG(LOG_ERR, "Failed to set key: %s", gHAConfKeys[realType]);
        return -1;
    }
    return 0;
}
