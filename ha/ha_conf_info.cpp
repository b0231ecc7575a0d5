/*
 * Moves the HA settings between ha.conf and memory, as a whole HA_CONF_INFO record, as a hash of
 * keys, or as small groups such as one interface's address. A table indexed by conf type ties each
 * key to its place in the record, so loading and saving walk the same types and slots. Writers of
 * many keys fill a hash, pass it through WriteHash and then remove the cache file, because
 * HAGetConfValue would otherwise go on answering from it. The functions for single settings go
 * through HAGetConfValue and HASetConfValue, which look after the cache themselves. Those for the
 * running pair ask HAIsRunning first.
 */
#include "ha/ha_conf_info.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/file.h"
#include "core/kv_read.h"
#include "core/kv_write.h"
#include "core/list.h"
#include "core/proc.h"
#include "ha/ha.h"
#include "ha/ha_conf.h"
#include "ha/ha_crm.h"
#include "ha/ha_priority.h"
#include "ha/ha_if.h"
#include "ha/ha_util.h"

// HA_LOG picks this name up where it is expanded, so it has to stand before the first log call.
// ha_conf.cpp uses the same unit, so a "conf:<line>" prefix can come from either source.
static constexpr const char ORBA_UNIT[] = "conf";

namespace {
// The value stands between plain quotes with no escaping, which is why WriteHash refuses a value
// that holds '"'.
constexpr const char kSetKeysFormat[] = "%s=\"%s\"\n";

// Where a conf type lives in the record, in bytes from its start. For an indexed type the width is
// also the step between slots: slot 3 begins at offset + 3 * width.
struct Field {
    size_t offset;
    size_t width;  // of one field; of one slot for the indexed types
};
// The named member must be a char array, since its sizeof becomes the limit for copies into it. A
// pointer member would give the size of the pointer instead.
#define HA_FIELD(name) Field{offsetof(HA_CONF_INFO, name), sizeof(HA_CONF_INFO::name)}
// The size of element [0] is one slot; the size of the whole member would make slot 1 land past
// the end of the array.
#define HA_SLOTS(name) Field{offsetof(HA_CONF_INFO, name), sizeof(HA_CONF_INFO::name[0])}
// In conf-type order, which is not the record's order.
const Field kFields[HA_CONF_REAL_COUNT] = {
    HA_FIELD(drbd_if),       HA_FIELD(drbd_if_origin),  HA_FIELD(drbd_ip0),        HA_FIELD(drbd_ip1),
    HA_FIELD(drbd_netmask),  HA_FIELD(drbd_bond_mode_origin), HA_FIELD(drbd_mtu_origin), HA_FIELD(host0),
    HA_FIELD(host1),         HA_FIELD(ip0),             HA_FIELD(ip1),             HA_FIELD(ping_serv_ip),
    HA_FIELD(corosync_key),  HA_FIELD(ha_sn),           HA_FIELD(ha_sn_custom),    HA_FIELD(ha_model),
    HA_FIELD(ha_unique),     HA_FIELD(ha_hostname),     HA_FIELD(ha_if_main),      HA_FIELD(ha_gateway),
    HA_FIELD(begin_time),    HA_FIELD(is_hybrid),       HA_FIELD(model_group),     HA_FIELD(model0),
    HA_FIELD(model1),        HA_FIELD(maxdisks0),       HA_FIELD(maxdisks1),       HA_FIELD(sn0),
    HA_FIELD(sn1),           HA_FIELD(lan_num),         HA_SLOTS(ha_if),           HA_SLOTS(ha_ip),
    HA_SLOTS(ha_netmask),    HA_SLOTS(ha_if_enabled),   HA_SLOTS(ha_bond_if),      HA_SLOTS(ha_bond_ip),
    HA_SLOTS(ha_bond_netmask), HA_SLOTS(ha_bond_if_enabled), HA_SLOTS(ha_mac_),   HA_SLOTS(mac0_),
    HA_SLOTS(mac1_),
};
#undef HA_FIELD
#undef HA_SLOTS

// Nothing is checked here: type must be a real type and slot must lie below HA_IF_SLOTS. For a
// type that is not indexed the slot must be 0, since slot 1 would point just past the field.
char *FieldOf(HA_CONF_INFO *conf, int type, int slot)
{
    return reinterpret_cast<char *>(conf) + kFields[type].offset + static_cast<size_t>(slot) * kFields[type].width;
}

// The const is cast away just to share the arithmetic; the result is const again, so a caller
// cannot write through it.
const char *FieldOf(const HA_CONF_INFO *conf, int type, int slot)
{
    return FieldOf(const_cast<HA_CONF_INFO *>(conf), type, slot);
}

// Whole-file writes leave values in the cache that no longer hold.
void RemoveCache(bool warnAbsent)
{
    // With warnAbsent false a cache that does not exist passes silently, while other failures are
    // still logged. The outcome is not returned, so the caller's result stays as it was.
    if (0 != unlink(HA_CONF_CACHE) && (warnAbsent || ENOENT != errno)) {
        HA_LOG(LOG_WARNING, "Failed to remove /tmp/.ha.conf: %m");
    }
}

// The hash written into ha.conf (created 0600 when missing); false after its ERROR line.
bool WriteHash(POLIBSZHASH hash)
{
    // All values are checked before the file is touched, so one refused value leaves ha.conf
    // unchanged instead of half updated. Entries without a key are skipped; a null value is
    // refused like one with a quote.
    for (int i = 0; i < hash->nHash; ++i) {
        const OLIBSZPAIR &pair = hash->pPairs[i];
        if (nullptr != pair.szKey && !HAConfValueIsWritable(pair.szVal)) {
            HA_LOG(LOG_ERR, "Failed to set keys to ha.conf: the value of %s holds '\"'", pair.szKey);
            return false;
        }
    }
    int created = HAFileCreate(HA_CONF_FILE, 0600);
    // A result of 0 from OLIBCFileSetKeys counts as failure too, not just a negative one.
    if (0 > created || 0 >= OLIBCFileSetKeys(HA_CONF_FILE, hash, nullptr, kSetKeysFormat)) {
        // 1 means that this call made the file, so only then is it removed again; an ha.conf that
        // was there before stays.
        if (1 == created) {
            unlink(HA_CONF_FILE);
        }
        HA_LOG(LOG_ERR, "Failed to set keys to ha.conf");
        return false;
    }
    return true;
}
}  // namespace

// Reads ha.conf directly, key by key, without the cache. It returns 0 as soon as one key was found
// and -1 when none was. Fields whose key is missing or unreadable keep what the record held, so
// the caller should initialise it first. corosync_key is loaded as well, although HASaveConf does
// not write it back.
int HALoadConf(HA_CONF_INFO *conf)
{
    if (nullptr == conf) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    int result = -1;
    auto load = [&](int type, int slot) {
        char key[HA_CONF_KEY_SIZE] = "";
        // The result can be ignored because both loops below keep type and slot within the range
        // that HAGetConfKey accepts.
        HAGetConfKey(type, slot, key);
        char value[HA_CONF_VALUE_SIZE] = "";
        int rc = OLIBCFileGetKeyValue(HA_CONF_FILE, key, value, sizeof value, 0);
        if (0 > rc) {
            HA_LOG(LOG_ERR, "Failed to get key:%s", key);
        } else if (0 == rc) {
            if (HA_CONF_FIRST_INDEXED > type) {
                HA_LOG(LOG_DEBUG, "There is no key:%s", key);
            } else {
                HA_LOG(LOG_ERR, "There is no key:%s", key);
            }
        } else {
            // Cuts the value to the field and terminates it: a field of 16 bytes receives at most
            // 15 characters.
            snprintf(FieldOf(conf, type, slot), kFields[type].width, "%s", value);
            result = 0;
        }
    };
    for (int type = 0; type < HA_CONF_FIRST_INDEXED; ++type) {
        load(type, 0);
    }
    for (int type = HA_CONF_FIRST_INDEXED; type < HA_CONF_REAL_COUNT; ++type) {
        for (int slot = 0; slot < HA_IF_SLOTS; ++slot) {
            load(type, slot);
        }
    }
    return result;
}

// Collects all keys in a hash first and writes them in one go, so a failure while collecting
// leaves ha.conf alone. With 12 slots that makes 29 plain keys and 11 * 12 = 132 indexed ones, 161
// in all. Empty fields are written as empty values.
int HASaveConf(const HA_CONF_INFO *conf)
{
    OrbaSzHash owner{OLIBCSzHashAlloc(1024)};
    if (nullptr == owner.get()) {
        HA_LOG(LOG_ERR, "Failed to alloc");
        return -1;
    }
    if (nullptr == conf) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    for (int type = 0; type < HA_CONF_REAL_COUNT; ++type) {
        if (HA_CONF_COROSYNC_KEY == type) {
            continue;  // the device's own key is never written from a record
        }
        int slots = HA_CONF_FIRST_INDEXED > type ? 1 : HA_IF_SLOTS;
        for (int slot = 0; slot < slots; ++slot) {
            char key[HA_CONF_KEY_SIZE] = "";
            HAGetConfKey(type, slot, key);
            // A full-width field carries no terminator of its own.
            char value[HA_CONF_VALUE_SIZE];
            snprintf(value, sizeof value, "%.*s", static_cast<int>(kFields[type].width), FieldOf(conf, type, slot));
            // The call gets the address of the owner's pointer, so the hash has to be fetched with
            // get() again afterwards, not kept in an earlier copy. Logging the plain value below
            // does not expose corosync_key, since that type was skipped above.
            if (0 > OLIBCSzHashSetValue(owner.Out(), key, value)) {
                HA_LOG(LOG_ERR, "Failed to set hash, key: %s, value: %s", key, value);
                return -1;
            }
        }
    }
    if (!WriteHash(owner.get())) {
        return -1;
    }
    RemoveCache(false);
    return 0;
}

// Resets in one of two ways: a package copy that is present replaces ha.conf; without one, the
// keys found in ha.conf stay and their values are emptied, so host0="a" becomes host0="". The
// second way includes corosync_key when the file holds it.
int HAResetConf()
{
    // A package copy that cannot be looked at may be there: emptying every value instead would lose
    // the pair's setting that the copy holds, so the reset fails as a copy that could not be made.
    const OrbaLook pristine = OrbaFileLook(HA_CONF_PRISTINE);
    if (OrbaLook::Failed == pristine) {
        HA_LOG(LOG_ERR, "Failed to look at %s, err=%m", HA_CONF_PRISTINE);
        HA_LOG(LOG_ERR, "Failed to copy ha.conf.");
        return -1;
    }
    if (OrbaLook::Present == pristine) {
        // cp keeps the mode of a file that is there: a new ha.conf is made 0600 first.
        if (0 > HAFileCreate(HA_CONF_FILE, 0600) ||
            0 != OLIBCExeclIsolated("/bin/cp", "-f", HA_CONF_PRISTINE, HA_CONF_FILE, nullptr)) {
            HA_LOG(LOG_ERR, "Failed to copy ha.conf.");
            return -1;
        }
        RemoveCache(false);
        return 0;
    }
    OrbaSzHash owner{OLIBCSzHashAlloc(1024)};
    OrbaSzList listOwner{OLIBCSzListAlloc(1024)};
    if (!owner || !listOwner) {
        HA_LOG(LOG_ERR, "Failed to alloc.");
        return -1;
    }
    if (-1 == OLIBCFileGetPair(HA_CONF_FILE, owner.Out())) {
        HA_LOG(LOG_ERR, "Failed to get pair.");
        return -1;
    }
    // The keys are copied to a list first, so that the loop does not walk the hash while it sets
    // values in it.
    if (-1 == OLIBCSzHashEnumKey(owner.get(), listOwner.Out())) {
        HA_LOG(LOG_ERR, "Failed to enum key.");
        return -1;
    }
    POLIBSZLIST list = listOwner.get();
    for (int i = 0; i < list->nItem; ++i) {
        const char *key = OLIBCSzListGet(list, i);
        if (0 > OLIBCSzHashSetValue(owner.Out(), key, "")) {
            HA_LOG(LOG_ERR, "Failed to set hash key(%s) for empty string value.", key);
        }
    }
    if (!WriteHash(owner.get())) {
        return -1;
    }
    RemoveCache(false);
    return 0;
}

// Adds one setting to a hash that the caller later hands to HASetConfKeys. Only real types are
// taken; a virtual one must go through HAGetRealConfType first. Type 30 with index 2 gives the key
// "ha_if2", while for types below HA_CONF_FIRST_INDEXED the index is ignored. The index must lie
// below HA_IF_SLOTS for HAGetConfValue to be able to read the key back.
int HASetConfHash(POLIBSZHASH *ppHash, int realType, const char *szValue, int index)
{
    if (nullptr == ppHash || nullptr == *ppHash || nullptr == szValue || 0 > realType ||
        HA_CONF_REAL_COUNT <= realType) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    char key[HA_CONF_KEY_SIZE] = "";
    if (HA_CONF_FIRST_INDEXED <= realType) {
        if (0 > index) {
            HA_LOG(LOG_ERR, "Invalid index: %d", index);
            return -1;
        }
        snprintf(key, sizeof key, "%s%d", gHAConfKeys[realType], index);
    } else {
        snprintf(key, sizeof key, "%s", gHAConfKeys[realType]);
    }
    if (0 > OLIBCSzHashSetValue(ppHash, key, szValue)) {
        HA_LOG(LOG_ERR, "Failed to set hash, key: %s, value: %s", key,
               HAConfValueForLog(realType, szValue));
        return -1;
    }
    return 0;
}

// Writes a prepared hash in one go; a single value holding '"' refuses the whole batch. The hash
// is not freed here and stays the caller's. A cache that is already gone is logged as a warning,
// unlike in HASaveConf.
int HASetConfKeys(POLIBSZHASH hash)
{
    if (nullptr == hash) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    if (!WriteHash(hash)) {
        return -1;
    }
    RemoveCache(true);
    return 0;
}

// The heartbeat interface is the drbd_if setting. It is read whether or not HA runs, and a name
// longer than len - 1 characters is cut.
int HAGetHeartbeatIf(char *buf, int len)
{
    if (nullptr == buf || 1 > len) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    if (0 != HAGetConfValue(HA_CONF_DRBD_IF, 0, buf, len)) {
        HA_LOG(LOG_ERR, "Failed to get heartbeat interface.");
        return -1;
    }
    return 0;
}

// A negative len passes the check here and is refused by HAGetConfValue, so it also ends in -1.
int HAGetClusterHostname(char *buf, int len)
{
    HAPriorityRaise raise;
    if (nullptr == buf || 0 == len) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    if (0 != HAGetConfValue(HA_CONF_HA_HOSTNAME, 0, buf, len)) {
        HA_LOG(LOG_ERR, "Failed to get host from conf.");
        return -1;
    }
    return 0;
}

// Changes the ha_hostname setting alone. An empty name is accepted, one holding '"' is refused by
// HASetConfValue.
int HASetClusterHostname(const char *szName)
{
    HAPriorityRaise raise;
    if (nullptr == szName) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    if (0 != HASetConfValue(HA_CONF_HA_HOSTNAME, 0, szName)) {
        HA_LOG(LOG_ERR, "Failed to set host to conf");
        return -1;
    }
    return 0;
}

// Returns -1 without a log line of its own when HA does not run, and buf is then untouched. Once
// HA is known to run, buf is cleared first, so a failed read leaves an empty string.
int HAGetMainIf(char *buf, int len)
{
    HAPriorityRaise raise;
    if (nullptr == buf || 1 > len) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    if (1 != HAIsRunning()) {
        return -1;
    }
    memset(buf, 0, static_cast<size_t>(len));
    return 0 == HAGetConfValue(HA_CONF_HA_IF_MAIN, 0, buf, len) ? 0 : -1;
}

// item selects 0 the name, 1 the IP, 2 the netmask or 3 the enabled flag.
int HAGetIfConf(int item, const char *szIfName, char *buf, int len)
{
    if (nullptr == buf || 1 > len || nullptr == szIfName || 0 > item || 3 < item) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    int parsed[2];
    if (0 != HAParseIfName(szIfName, parsed)) {
        return -1;
    }
    // Relies on the four types of each family following one another in that order. Item 1 for slot
    // 2 gives 30 + 1 = 31, key "ha_ip2"; for a bond it gives 34 + 1 = 35, key "ha_bond_ip2".
    int type = (HAIfTypeIsBond(parsed[0]) ? HA_CONF_HA_BOND_IF : HA_CONF_HA_IF) + item;
    return 0 == HAGetConfValue(type, parsed[1], buf, len) ? 0 : -1;
}

// Fills ip, netmask and enabled in that order and stops at the first failure. After -1 the address
// may therefore already be filled in, while *enabled is written only on full success.
int HAGetIfIpInfo(const char *szIfName, char *ip, int ipLen, char *netmask, int netmaskLen, int *enabled)
{
    HAPriorityRaise raise;
    if (nullptr == szIfName || nullptr == ip || nullptr == netmask || nullptr == enabled || 1 > ipLen ||
        1 > netmaskLen) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    if (1 != HAIsRunning()) {
        return -1;
    }
    int parsed[2];
    if (0 != HAParseIfName(szIfName, parsed)) {
        HA_LOG(LOG_ERR, "Failed to parse interface %s", szIfName);
        return -1;
    }
    bool bond = HAIfTypeIsBond(parsed[0]);
    int slot = parsed[1];
    memset(ip, 0, static_cast<size_t>(ipLen));
    if (0 != HAGetConfValue(bond ? HA_CONF_HA_BOND_IP : HA_CONF_HA_IP, slot, ip, ipLen)) {
        HA_LOG(LOG_ERR, "Failed to get ip from conf. [%s] %d.", szIfName, slot);
        return -1;
    }
    memset(netmask, 0, static_cast<size_t>(netmaskLen));
    if (0 != HAGetConfValue(bond ? HA_CONF_HA_BOND_NETMASK : HA_CONF_HA_NETMASK, slot, netmask, netmaskLen)) {
        HA_LOG(LOG_ERR, "Failed to get netmask from conf. [%s] %d.", szIfName, slot);
        return -1;
    }
    // Only the exact text "true" counts as enabled; an empty value or "True" gives 0.
    char flag[HA_CONF_VALUE_SIZE] = "";
    if (0 != HAGetConfValue(bond ? HA_CONF_HA_BOND_IF_ENABLED : HA_CONF_HA_IF_ENABLED, slot, flag, sizeof flag)) {
        HA_LOG(LOG_ERR, "Failed to get if enabled from conf. [%s] %d.", szIfName, slot);
        return -1;
    }
    *enabled = 0 == strcmp(flag, "true") ? 1 : 0;
    return 0;
}

// Prefers the ha_mac_ setting of this index while HA runs. If HA does not run or the setting
// cannot be read, it asks the interface ovs_eth<index> for its hardware address. An index above 11
// has no setting and so ends up at the interface too.
int HAGetOriginalMac(unsigned index, char *buf, int len)
{
    HAPriorityRaise raise;
    if (nullptr == buf || 0 == len) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    if (1 == HAIsRunning()) {
        memset(buf, 0, static_cast<size_t>(len));
        if (0 == HAGetConfValue(HA_CONF_HA_MAC, static_cast<int>(index), buf, len)) {
            return 0;
        }
    } else {
        HA_LOG(LOG_INFO, "HA is not running");
    }
    struct ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "ovs_eth%u", index);
    // The socket serves just as a handle for the ioctl; nothing is sent through it.
    UniqueFd sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!sock) {
        return -1;
    }
    if (0 != ioctl(sock.get(), SIOCGIFHWADDR, &ifr)) {
        HA_LOG(LOG_ERR, "Failed to get original mac: %s. %s", ifr.ifr_name, strerror(errno));
        return -1;
    }
    // Read as unsigned bytes, because a negative char would be widened with its sign: 0xa0 would
    // print as "ffffffa0".
    const unsigned char *mac = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
    // The text takes 17 characters, so buf needs 18 bytes to hold it whole.
    snprintf(buf, static_cast<size_t>(len), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    return 0;
}

// Empties the peer's settings through the virtual remote types, which resolve to the other node's
// keys: on host0 these are host1, ip1 and mac1_0 to mac1_11. It stops at the first failure and
// leaves the earlier writes in place.
int HAClearRemoteConf()
{
    if (0 != HASetConfValue(HA_CONF_IS_HYBRID, 0, "false")) {
        HA_LOG(LOG_ERR, "failed to clean is_hybrid.");
        return -1;
    }
    // The direction is worked out anew for each write. On the node that is not host0 this empties
    // host0 itself; the comparison with the original host name still comes out unequal, so the IP
    // and MAC writes below go to the same peer.
    if (0 != HASetConfValue(HA_CONF_REMOTE_HOST, 0, "")) {
        HA_LOG(LOG_ERR, "failed to clean remote host.");
        return -1;
    }
    if (0 != HASetConfValue(HA_CONF_REMOTE_IP, 0, "")) {
        HA_LOG(LOG_ERR, "failed to clean remote ip.");
        return -1;
    }
    for (int slot = 0; slot < HA_IF_SLOTS; ++slot) {
        if (0 != HASetConfValue(HA_CONF_REMOTE_MAC, slot, "")) {
            HA_LOG(LOG_ERR, "failed to clean remote mac.");
            return -1;
        }
    }
    return 0;
}

// Stores an interface's settings and then restarts the IP. With enabled other than 1 only the flag
// changes, so the stored address survives a disable. A setting that fails to be written is logged
// and the rest goes on; the result covers the checks and the restart.
int HASetIfIpInfo(const char *szIfName, const char *szIp, const char *szNetmask, int enabled)
{
    HAPriorityRaise raise;
    if (nullptr == szIfName || nullptr == szIp || nullptr == szNetmask) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    if (1 != HAIsRunning()) {
        HA_LOG(LOG_ERR, "ha not runnign");
        return -1;
    }
    int parsed[2];
    if (0 != HAParseIfName(szIfName, parsed)) {
        HA_LOG(LOG_ERR, "Failed to parse interface %s", szIfName);
        return -1;
    }
    int base = HAIfTypeIsBond(parsed[0]) ? HA_CONF_HA_BOND_IF : HA_CONF_HA_IF;
    int slot = parsed[1];
    auto write = [&](int type, const char *value) {
        if (0 != HASetConfValue(type, slot, value)) {
            HA_LOG(LOG_ERR, "Failed to set config:%d. idx:%d.", type, slot);
        }
    };
    if (1 == enabled) {
        write(base, szIfName);
        write(base + 1, szIp);
        write(base + 2, szNetmask);
    }
    // base + 3 is the enabled flag of the same family: ha_if_enabled or ha_bond_if_enabled, with
    // the slot appended.
    write(base + 3, 1 == enabled ? "true" : "false");
    // Comes after the writes, so that the new settings are in ha.conf by the time the IP restarts.
    if (0 > HACrmRestartIp()) {
        HA_LOG(LOG_ERR, "Failed to restart ip.");
        return -1;
    }
    return 0;
}
