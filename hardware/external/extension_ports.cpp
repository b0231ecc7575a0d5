/*
 * Finds the PCI slot number of a device by comparing its resolved sysfs path with the addresses in
 * section "pci" of the extension-port file. The section is loaded into a hash and its keys are
 * enumerated into a list; the path is then walked from the root, and the first component that
 * matches an address decides. Both containers are built anew on every call, so no state is kept
 * between calls.
 */
#include "hardware/external/extension_ports.h"

#include "core/hash.h"
#include "core/kv_read.h"
#include "core/list.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <syslog.h>

#define UNIT_LOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, szUnit, __LINE__, ##__VA_ARGS__)

// An empty section is not an error: with no keys to try, the walk ends in 1, no match.
int ORBAExtensionPortSlotGet(const char *szUnit, const char *szRealPath, int *pSlot)
{
    if (nullptr == szUnit || nullptr == szRealPath || nullptr == pSlot) {
        return -1;
    }
    OrbaSzHash hashOwner(OLIBCSzHashAlloc(1024));
    OrbaSzList keysOwner(OLIBCSzListAlloc(1024));
    if (!hashOwner) {
        UNIT_LOG("fail to allocate pshPCIDeviceIds");
        return -1;
    }
    if (!keysOwner) {
        UNIT_LOG("fail to allocate pslPCIKeys");
        return -1;
    }
    int rc = OLIBCFileGetSection(ORBA_EXTENSION_PORTS_FILE, "pci", hashOwner.Out());
    if (0 > rc) {
        UNIT_LOG("fail to get all pci device Ids from %s", ORBA_EXTENSION_PORTS_FILE);
        return -1;
    }
    rc = OLIBCSzHashEnumKey(hashOwner.get(), keysOwner.Out());
    if (0 > rc) {
        UNIT_LOG("fail to enum all pci device ports");
        return -1;
    }
    POLIBSZHASH hash = hashOwner.get();
    POLIBSZLIST keys = keysOwner.get();
    std::string_view rest(szRealPath);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        rest = std::string_view::npos == slash ? std::string_view() : rest.substr(slash + 1);
        if (component.empty()) {
            continue;  // an empty component is a prefix of every address
        }
        for (int i = 0; i < keys->nItem; ++i) {
            const char *key = OLIBCSzListGet(keys, i);
            if (nullptr == key) {
                UNIT_LOG("fail to get pci device sequence");
                continue;
            }
            const char *value = OLIBCSzHashGetValue(hash, key);
            if (nullptr == value || '\0' == value[0]) {
                UNIT_LOG("find no pci device id");
                continue;
            }
            // The address must begin with the whole component: 0000:00:01.0 matches itself, while
            // pci0000:00 does not.
            if (0 != strncmp(value, component.data(), component.size())) {
                continue;
            }
            // Key pci2 yields slot 2. A matching key of another form ends the search with -1.
            if (1 != sscanf(key, "pci%d", pSlot)) {
                UNIT_LOG("Fail to paring pci slot from %s", key);
                return -1;
            }
            return 0;
        }
    }
    return 1;
}
