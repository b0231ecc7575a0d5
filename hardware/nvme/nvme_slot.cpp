// Where an NVMe device sits: its name, the slot table of its card or board and the slot's row.
#include "hardware/nvme/nvme.h"

#include "core/error.h"
#include "core/guards.h"
#include "core/path.h"
#include "core/retry_io.h"
#include "hardware/disk/disk_name.h"
#include "hardware/external/adapter_card.h"
#include "hardware/external/extension_ports.h"
#include "dev/sys_roots.h"
#include "hardware/system/system.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <syslog.h>

namespace {

// Indexed directly by card ids 0 to 3, so the order must follow the enum in adapter_card.h. The
// first two rows put port 1 at 04.0; the last two put port 1 at 08.0 and port 2 at 04.0. These
// addresses are tails found inside a full one, as 08.0 is in 0000:02:08.0.
constexpr NVME_MODEL_SPEC kCardSpecs[] = {
    {2, {{"04.0", 1, NVME_PORT_CACHE, NVME_SLOT_PCI, 0}, {"05.0", 2, NVME_PORT_CACHE, NVME_SLOT_PCI, 0}}},
    {2, {{"04.0", 1, NVME_PORT_CACHE, NVME_SLOT_PCI, 0}, {"05.0", 2, NVME_PORT_CACHE, NVME_SLOT_PCI, 0}}},
    {2, {{"08.0", 1, NVME_PORT_CACHE, NVME_SLOT_PCI, 0}, {"04.0", 2, NVME_PORT_CACHE, NVME_SLOT_PCI, 0}}},
    {2, {{"08.0", 1, NVME_PORT_CACHE, NVME_SLOT_PCI, 0}, {"04.0", 2, NVME_PORT_CACHE, NVME_SLOT_PCI, 0}}},
};

// The name is compared whole and case-sensitively, so it must equal what ORBANVMeModelNameGet
// leaves after trimming.
struct OnBoardSpec {
    const char *szModel;  // NULL: every model not listed
    NVME_MODEL_SPEC spec;
};

// The entry with the null name must stay last, because the search in ORBANVMeOnBoardSpecGet has no
// other bound. Its address "." occurs in any PCI address, so a device on an unlisted model gets
// port 1 and the PCI slot kind.
constexpr OnBoardSpec kOnBoardSpecs[] = {
    {"NB372+", {2, {{"0000:00:13.1", 1, NVME_PORT_CACHE, NVME_SLOT_ON_BOARD, 0},
                    {"0000:00:13.2", 2, NVME_PORT_CACHE, NVME_SLOT_ON_BOARD, 0}}}},
    {"QB5382kb+", {2, {{"0000:00:03.2", 1, NVME_PORT_CACHE, NVME_SLOT_ON_BOARD, 0},
                       {"0000:00:03.3", 2, NVME_PORT_CACHE, NVME_SLOT_ON_BOARD, 0}}}},
    {"NB263+", {2, {{"0000:00:13.1", 1, NVME_PORT_CACHE, NVME_SLOT_ON_BOARD, 0},
                    {"0000:00:13.2", 2, NVME_PORT_CACHE, NVME_SLOT_ON_BOARD, 0}}}},
    {"NB4728+", {2, {{"0000:00:14.1", 1, NVME_PORT_CACHE, NVME_SLOT_ON_BOARD, 0},
                     {"0000:00:13.2", 2, NVME_PORT_CACHE, NVME_SLOT_ON_BOARD, 0}}}},
    {"NB584+", {2, {{"0000:00:14.1", 1, NVME_PORT_CACHE, NVME_SLOT_ON_BOARD, 0},
                    {"0000:00:13.2", 2, NVME_PORT_CACHE, NVME_SLOT_ON_BOARD, 0}}}},
    {"NB5394kb+", {2, {{"0000:00:01.1", 1, NVME_PORT_CACHE, NVME_SLOT_ON_BOARD, 0},
                       {"0000:00:01.0", 2, NVME_PORT_CACHE, NVME_SLOT_ON_BOARD, 0}}}},
    {nullptr, {1, {{".", 1, NVME_PORT_CACHE, NVME_SLOT_PCI, 0}}}},
};

}  // namespace

const NVME_MODEL_SPEC *ORBANVMeCardSpecGet(int m2cModelID)
{
    // ORBANVMeModelSpecGet handles the on-board id 4 before it calls this, so null tells it that
    // the device is unsupported.
    return 0 <= m2cModelID && M2_CARD_V5P52 >= m2cModelID ? &kCardSpecs[m2cModelID] : nullptr;
}

const NVME_MODEL_SPEC *ORBANVMeOnBoardSpecGet(const char *szModel)
{
    const OnBoardSpec *entry = kOnBoardSpecs;
    // A null model skips strcmp and runs on to the catch-all entry, just as an unlisted name does.
    while (nullptr != entry->szModel && (nullptr == szModel || 0 != strcmp(entry->szModel, szModel))) {
        ++entry;
    }
    return &entry->spec;
}

// The result points into the spec passed in. For the tables above that is static data, which stays
// valid and must not be freed.
const NVME_SLOT_INFO *ORBANVMeSlotRowMatch(const NVME_MODEL_SPEC *pSpec, const char *szRootPort)
{
    if (nullptr == pSpec || nullptr == szRootPort) {
        return nullptr;
    }
    for (int i = 0; i < pSpec->count && i < 4; ++i) {
        // Rows are tried in table order: "/0000:00:13.2" on an NB372+ fails the first row and
        // matches the second, port 2.
        if (nullptr != strstr(szRootPort, pSpec->rows[i].szAddress)) {
            return &pSpec->rows[i];
        }
    }
    return nullptr;
}

int ORBANVMeDevNameGet(const char *szPath, char *szDevName, int cbDevName)
{
    static constexpr const char ORBA_UNIT[] = "nvme_dev_name_get";
    if (nullptr == szPath || nullptr == szDevName || 1 > cbDevName) {
        ORBA_LOG(LOG_ERR, "Incorrect parameter");
        return -1;
    }
    // The length of the whole path is tested, not that of the shortened name: /dev/nvme0n1p1 has
    // 14 characters and needs a buffer of at least 15.
    if (static_cast<size_t>(cbDevName) <= strlen(szPath)) {
        ORBA_LOG(LOG_ERR, "cbDevName should be longer than string length of szPath");
        return -1;
    }
    const char *name = ORBADiskDevPrefixStrip(szPath);
    // Cutting at the first p drops a partition suffix, so nvme0n1p2 becomes nvme0n1. A name
    // without a p is kept whole; one that is empty or begins with p is refused.
    size_t len = strcspn(name, "p");
    if (0 == len) {
        ORBA_LOG(LOG_ERR, "Failed to parse device name from %s", szPath);
        return -1;
    }
    memcpy(szDevName, name, len);
    szDevName[len] = '\0';
    return 0;
}

int ORBANVMeDevPrefixAdd(const char *szDevName, char *szPath, int cbPath)
{
    static constexpr const char ORBA_UNIT[] = "nvme_dev_prefix_add";
    if (nullptr == szDevName || nullptr == szPath || 1 > cbPath) {
        ORBA_LOG(LOG_ERR, "Incorrect parameter");
        return -1;
    }
    // A path cut to the buffer names another device.
    int n = 0 == strncmp(szDevName, "/dev", 4) ? snprintf(szPath, cbPath, "%s", szDevName)
                                                : snprintf(szPath, cbPath, "/dev/%s", szDevName);
    // snprintf returns the length the full text needs, so a result equal to cbPath already means a
    // cut: /dev/nvme0n1 has 12 characters and fails in a buffer of 12.
    return 0 <= n && n < cbPath ? 0 : -1;
}

int ORBANVMeModelNameGet(char *szModel, int cbModel)
{
    static constexpr const char ORBA_UNIT[] = "nvme_model_name_get";
    if (nullptr == szModel || 1 > cbModel) {
        ORBA_LOG(LOG_ERR, "Incorrect parameter");
        return -1;
    }
    // A kernel entry comes whole in one page; the caller's buffer takes its first line.
    char entry[4096];
    // sizeof counts the terminator of the root string, so the index skips the root and the slash
    // after it, leaving a path relative to procfs.
    const ssize_t n = ORBAProcfsOpen().ReadRaw(&ORBA_HW_VERSION_FILE[sizeof ORBA_PROCFS_ROOT], entry, sizeof entry);
    if (0 > n) {
        ORBA_LOG(LOG_ERR, "Unable to open file %s", ORBA_HW_VERSION_FILE);
        return -1;
    }
    const char *newline = static_cast<const char *>(memchr(entry, '\n', n));
    // The newline is counted as part of the line and removed further down. Without one, all n
    // bytes are the line; a read of 0 bytes gives an empty string and fails below.
    size_t line = nullptr != newline ? newline - entry + 1 : n;
    line = line < static_cast<size_t>(cbModel) ? line : cbModel - 1;
    memcpy(szModel, entry, line);
    szModel[line] = '\0';
    if ('\0' == szModel[0]) {
        ORBA_LOG(LOG_ERR, "Can't get the model name");
        return -1;
    }
    // Everything from the first "-j" on is dropped, the newline included, so NB372+-j is looked up
    // as NB372+.
    if (char *suffix = strstr(szModel, "-j")) {
        *suffix = '\0';
    }
    // The length is taken again because the cut above may have shortened the name, even to
    // nothing.
    size_t len = strlen(szModel);
    if (0 < len && '\n' == szModel[len - 1]) {
        szModel[len - 1] = '\0';
    }
    return 0;
}

int ORBANVMeModelSpecGet(const NVME_MODEL_SPEC **ppSpec, const char *szDevice)
{
    static constexpr const char ORBA_UNIT[] = "nvme_model_spec_get";
    if (nullptr == ppSpec || nullptr == szDevice) {
        ORBA_LOG(LOG_ERR, "Bad paramter");
        return -1;
    }
    char model[1024];
    // The model is read before the card is known, so a failure here also fails the call for a
    // device on an adapter card, whose table does not depend on the model.
    if (0 > ORBANVMeModelNameGet(model, sizeof model)) {
        ORBA_LOG(LOG_ERR, "Failed to get model name");
        return -1;
    }
    int card = ORBAM2AdapterCardModelIDGet(szDevice);
    // This id also stands for "no card matched", so such a device is placed by the table of the
    // platform model.
    if (M2_CARD_ON_BOARD == card) {
        *ppSpec = ORBANVMeOnBoardSpecGet(model);
        return 0;
    }
    if (const NVME_MODEL_SPEC *spec = ORBANVMeCardSpecGet(card)) {
        *ppSpec = spec;
        return 0;
    }
    ORBA_LOG(LOG_ERR, "Do not support this device");
    return -1;
}

int ORBANVMeRootPortGet(const char *szLine, char *szRootPort, int cbRootPort)
{
    if (nullptr == szLine || nullptr == szRootPort || 1 > cbRootPort) {
        return -1;
    }
    const char *own = strrchr(szLine, '/');
    if (nullptr == own) {
        return -1;
    }
    // Searches only the part before the last slash. For
    // "PHYSDEVPATH=/devices/pci0000:00/0000:00:13.1/0000:01:00.0" the last slash precedes
    // 0000:01:00.0 and this one precedes 0000:00:13.1.
    const char *root = static_cast<const char *>(memrchr(szLine, '/', own - szLine));
    if (nullptr == root) {
        return -2;
    }
    // The copy runs from the earlier slash up to the last one, so that line gives "/0000:00:13.1".
    // An address that does not fit the buffer is an error, since a shortened one could miss its
    // row.
    int n = snprintf(szRootPort, cbRootPort, "%.*s", static_cast<int>(own - root), root);
    return 0 <= n && n < cbRootPort ? 0 : -1;
}

// Combines two lookups: the card or model selects the slot table, and the device's uevent text
// gives the root port to find in it. Null covers both a failed step and a root port that no row
// lists; the latter is not logged here.
const NVME_SLOT_INFO *ORBANVMeSlotInfoGet(const char *szDevice)
{
    static constexpr const char ORBA_UNIT[] = "nvme_slot_info_get";
    char name[4096];
    if (0 > ORBANVMeDevNameGet(szDevice, name, sizeof name)) {
        ORBA_LOG(LOG_ERR, "Can't get the device name");
        return nullptr;
    }
    const NVME_MODEL_SPEC *spec = nullptr;
    if (0 > ORBANVMeModelSpecGet(&spec, name)) {
        ORBA_LOG(LOG_ERR, "Failed to get model specification");
        return nullptr;
    }
    char uevent[4200];
    // The name becomes a directory in the sysfs path, so it has to pass as a single path component
    // before the file is opened.
    if (!OrbaPathIsSafeComponent(name) || 0 > snprintf(uevent, sizeof uevent, "block/%s/uevent", name)) {
        return nullptr;
    }
    char text[4096];
    const ssize_t n = ORBASysfsOpen().ReadRaw(uevent, text, sizeof text);
    if (0 > n) {
        ORBA_LOG(LOG_ERR, "Can't open file %s/%s", ORBA_SYSFS_ROOT, uevent);
        return nullptr;
    }
    std::string line;
    for (std::string_view rest(text, n); !rest.empty();) {
        const size_t end = rest.find('\n');
        // Each candidate keeps its newline, so even a blank line removes one character from rest
        // and the loop always advances. A last line without a newline is taken whole.
        std::string_view candidate = rest.substr(0, std::string_view::npos == end ? end : end + 1);
        rest.remove_prefix(candidate.size());
        if (std::string_view::npos != candidate.find("PHYSDEVPATH")) {
            line = candidate;
            break;
        }
    }
    // A found line holds at least the text PHYSDEVPATH, so empty can only mean that no line had
    // it.
    if (line.empty()) {
        ORBA_LOG(LOG_ERR, "Fail to read PHYSDEVPATH from %s/%s", ORBA_SYSFS_ROOT, uevent);
        return nullptr;
    }
    char rootPort[4096];
    // The two negative codes differ only in the message: -2 for a line with a single slash, -1 for
    // no slash or a root port too long for the buffer.
    int rc = ORBANVMeRootPortGet(line.c_str(), rootPort, sizeof rootPort);
    if (-2 == rc) {
        ORBA_LOG(LOG_ERR, "Fail to get the root port address of device from %s", line.c_str());
        return nullptr;
    }
    if (0 > rc) {
        ORBA_LOG(LOG_ERR, "Fail to strip the address of device from %s", line.c_str());
        return nullptr;
    }
    return ORBANVMeSlotRowMatch(spec, rootPort);
}

int ORBANVMeDevPortCheck(const char *szDevice)
{
    static constexpr const char ORBA_UNIT[] = "nvme_dev_port_check";
    const NVME_SLOT_INFO *row = ORBANVMeSlotInfoGet(szDevice);
    if (nullptr == row) {
        ORBA_LOG(LOG_ERR, "Failed to get slot informtion of %s", nullptr != szDevice ? szDevice : "(null)");
        // The rows use port values 1 to 3, so 0 tells a caller that no row was found.
        return 0;
    }
    return row->portValue;
}

int ORBANVMeDevIsU2Slot(const char *szDevice)
{
    static constexpr const char ORBA_UNIT[] = "nvme_dev_is_u2_slot";
    const NVME_SLOT_INFO *row = ORBANVMeSlotInfoGet(szDevice);
    if (nullptr == row) {
        ORBA_LOG(LOG_ERR, "Failed to get slot informtion of %s", nullptr != szDevice ? szDevice : "(null)");
        // A failed lookup answers the same as a slot of another kind; only the log tells them
        // apart.
        return 0;
    }
    return NVME_SLOT_U2 == row->slotType ? 1 : 0;
}

// The slot kind decides where the slot number comes from: 0 for on board, -1 for U.2, and the
// extension-port file for PCI. The port comes from the table row in each case. Both outputs are
// written only on success.
int ORBANVMeDevLocGet(const char *szDevice, int *pSlot, int *pPort)
{
    static constexpr const char ORBA_UNIT[] = "nvme_dev_loc_get";
    if (nullptr == szDevice || nullptr == pSlot || nullptr == pPort) {
        ORBA_LOG(LOG_ERR, "Incorrect parameter");
        return -1;
    }
    const NVME_SLOT_INFO *row = ORBANVMeSlotInfoGet(szDevice);
    if (nullptr == row) {
        ORBA_LOG(LOG_ERR, "Failed to get slot informtion of %s", szDevice);
        return -1;
    }
    switch (row->slotType) {
    case NVME_SLOT_ON_BOARD:
        *pSlot = 0;
        *pPort = row->port;
        return 0;
    case NVME_SLOT_U2:
        *pSlot = -1;
        *pPort = row->port;
        return 0;
    case NVME_SLOT_PCI: break;
    default:
        ORBA_LOG(LOG_ERR, "Unknown PCI slot type.");
        return -1;
    }
    char name[4096];
    // Looked up again because szDevice may carry a /dev prefix or a partition suffix, which the
    // sysfs block directory name does not.
    if (0 > ORBANVMeDevNameGet(szDevice, name, sizeof name)) {
        ORBA_LOG(LOG_ERR, "Can't get the device name");
        return -1;
    }
    char sysPath[4200];
    char real[PATH_MAX];
    snprintf(sysPath, sizeof sysPath, "block/%s", name);
    // Written from "/sys" as realpath(3) would, so the components are those of the target's tree.
    constexpr size_t kRootLen = sizeof ORBA_SYSFS_ROOT - 1;
    memcpy(real, ORBA_SYSFS_ROOT, kRootLen);
    if (!OrbaPathIsSafeComponent(name) || 0 > ORBASysfsOpen().RealPath(sysPath, real + kRootLen, sizeof real - kRootLen)) {
        ORBA_LOG(LOG_ERR, "Fail to get real path of %s/%s", ORBA_SYSFS_ROOT, sysPath);
        return -1;
    }
    // A local receives the number, so the caller's *pSlot keeps its old value when the lookup
    // fails.
    int slot = -1;
    int rc = ORBAExtensionPortSlotGet(ORBA_UNIT, real, &slot);
    if (0 != rc) {
        // A positive result means that no address matched, which the lookup does not log; its own
        // errors are already logged under this unit.
        if (0 < rc) {
            ORBA_LOG(LOG_ERR, "Can't get pci slot of %s", name);
        }
        return -1;
    }
    *pSlot = slot;
    *pPort = row->port;
    return 0;
}
