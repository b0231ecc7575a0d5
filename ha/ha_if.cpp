/*
 * Tells an interface's kind and slot from the spelling of its name, lists the enabled interfaces
 * from the configuration, and looks an address up in the cluster's two address lists.
 * HAParseIfName builds on HAGetIfType and then scans the number behind the letters.
 * HAEnumEnabledIf walks the slots and has FillIf fetch name, address and netmask, which CopyCut
 * fits into the record. No state is kept here between calls.
 */
#include "ha/ha_if.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/file.h"
#include "ha/ha.h"
#include "ha/ha_conf.h"
#include "ha/ha_priority.h"

namespace {
namespace unit_util {
constexpr const char ORBA_UNIT[] = "util";
}
namespace unit_ha {
constexpr const char ORBA_UNIT[] = "ha";
}

constexpr const char kIpLocal[] = "/var/lib/ha//ip.local";
constexpr const char kIpRemote[] = "/var/lib/ha//ip.remote";
}  // namespace

int HAGetIfType(const char *szIfName)
{
    using unit_util::ORBA_UNIT;
    if (nullptr == szIfName) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return HA_IF_UNKNOWN;
    }
    static const struct {
        const char *szPrefix;
        int type;
    } kKinds[] = {{"eth", HA_IF_ETH}, {"ntb_eth", HA_IF_ETH}, {"bond", HA_IF_BOND},
                  {"ovs_eth", HA_IF_OVS_ETH}, {"ovs_bond", HA_IF_OVS_BOND}};
    // No prefix in the table starts another one, so its order does not matter: ntb_eth0 does not
    // begin with eth and reaches its own entry.
    for (const auto &kind : kKinds) {
        if (0 == strncmp(szIfName, kind.szPrefix, strlen(kind.szPrefix))) {
            return kind.type;
        }
    }
    return HA_IF_UNKNOWN;
}

int HAParseIfName(const char *szIfName, int out[2])
{
    using unit_util::ORBA_UNIT;
    if (nullptr == szIfName || nullptr == out) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    out[0] = HAGetIfType(szIfName);
    if (HA_IF_UNKNOWN == out[0]) {
        OLIBC_ERR_SET(OLIBC_ERR_IF_TYPE);
        return -1;
    }
    // The starred set skips up to eight letters or underscores, the length of ovs_bond, and sscanf
    // does not count it, so 1 means the number was read: ovs_bond3 gives slot 3. A bare eth fails
    // here with out[0] already written.
    if (1 != sscanf(szIfName, "%*8[a-z_]%2d", &out[1])) {
        HA_LOG(LOG_ERR, "Failed to get index from %s", szIfName);
        return -1;
    }
    return 0;
}

namespace {
// A value cut to a record field's width.
template <size_t N>
void CopyCut(char (&dst)[N], const char *src)
{
    // One byte stays free for the closing NUL: a 16-byte field takes at most 15 characters.
    size_t n = strnlen(src, N - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Fills one record from the name, address and netmask of a slot; the first type is the name's.
void FillIf(HA_IF_INFO *rec, int nameType, int slot)
{
    using unit_ha::ORBA_UNIT;
    char value[HA_CONF_VALUE_SIZE] = "";
    if (0 == HAGetConfValue(nameType, slot, value, sizeof value)) {
        CopyCut(rec->szIfName, value);
    } else {
        HA_LOG(LOG_ERR, "Failed to get if from conf. %d.", slot);
    }
    memset(value, 0, sizeof value);
    // The address and netmask types must directly follow the name type in the enumeration, for
    // plain and bond entries alike.
    if (0 == HAGetConfValue(nameType + 1, slot, value, sizeof value)) {
        CopyCut(rec->szIp, value);
    } else {
        HA_LOG(LOG_ERR, "Failed to get ip from conf. %d.", slot);
    }
    memset(value, 0, sizeof value);
    if (0 == HAGetConfValue(nameType + 2, slot, value, sizeof value)) {
        CopyCut(rec->szNetmask, value);
    } else {
        HA_LOG(LOG_ERR, "Failed to get if from conf. %d.", slot);
    }
}
}  // namespace

int HAEnumEnabledIf(HA_IF_INFO recs[12], int count)
{
    using unit_ha::ORBA_UNIT;
    HAPriorityRaise raise;
    if (nullptr == recs || HA_IF_SLOTS != count) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    memset(recs, 0, sizeof(HA_IF_INFO) * HA_IF_SLOTS);
    static const struct {
        int enabledType;
        int nameType;
        const char *szText;
    } kKinds[] = {{HA_CONF_HA_IF_ENABLED, HA_CONF_HA_IF, "Failed to get if from conf."},
                  {HA_CONF_HA_BOND_IF_ENABLED, HA_CONF_HA_BOND_IF, "Failed to get bond if from conf."}};
    int n = 0;
    for (int slot = 0; slot < HA_IF_SLOTS; ++slot) {
        // Both kinds of a slot come before the next slot: plain 0, bond 0, plain 1 and so on. A
        // full array therefore drops the higher slots.
        for (const auto &kind : kKinds) {
            char enabled[HA_CONF_VALUE_SIZE] = "";
            if (0 != HAGetConfValue(kind.enabledType, slot, enabled, sizeof enabled)) {
                HA_LOG(LOG_ERR, "%s %d.", kind.szText, slot);
                continue;
            }
            if (0 != strcmp(enabled, "true")) {
                continue;
            }
            if (HA_IF_SLOTS == n) {
                // Twelve plain and twelve bond slots may be enabled, the caller holds twelve records.
                HA_LOG(LOG_ERR, "More than %d enabled interfaces, slot %d left out", HA_IF_SLOTS, slot);
                return n;
            }
            // The record counts even when a lookup in FillIf fails; that field then stays empty
            // from the memset above.
            FillIf(&recs[n], kind.nameType, slot);
            ++n;
        }
    }
    return n;
}

int HAIsClusterIp(const char *szIp)
{
    // Unless HA runs, the lists are not consulted, so a leftover file cannot make an address
    // count.
    if (nullptr == szIp || 1 != HAIsRunning()) {
        return 0;
    }
    return OrbaFileHasLine(kIpLocal, szIp) || OrbaFileHasLine(kIpRemote, szIp) ? 1 : 0;
}
