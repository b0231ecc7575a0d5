// Which adapter card a device sits on, and what the card supports on this platform model.
#include "hardware/external/adapter_card.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/file.h"
#include "core/guards.h"
#include "core/hash.h"
#include "core/kv_read.h"
#include "core/kv_write.h"
#include "core/list.h"
#include "core/path.h"
#include "core/strutil.h"
#include "hardware/disk/disk_name.h"
#include "dev/sys_roots.h"
#include "hardware/system/system.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <syslog.h>

namespace m2_card {
constexpr const char ORBA_UNIT[] = "orba_m2_adapter_card";

// Rows must stand in the order of their IDs, because ORBAM2AdapterCardSpecGet uses the ID as the
// index. A row with subsystem IDs is recognised by them. The first two rows have none and share
// vendor and device, so only the value expected in the configuration word, 0 or 1, separates them.
constexpr M2_ADAPTER_CARD_SPEC kCards[] = {
    {M2_CARD_V5P43, 8, 5, -1, "0x111d", "0x806e", nullptr, nullptr, 0x420, 0x780, 7, 0},
    {M2_CARD_V5P46, 8, 5, -1, "0x111d", "0x806e", nullptr, nullptr, 0x420, 0x780, 7, 1},
    {M2_CARD_G60V52_L1, 8, 5, 2, "0x1b21", "0x2824", "0x7053", "0x2002", 0, 0, 0, 0},
    {M2_CARD_V5P52, -1, 5, -1, "0x1b21", "0x2824", "0x7053", "0x3001", 0, 0, 0, 0},
};

// Indexed by model ID too. The last name has no row in kCards, as it stands for a device on no
// known card.
constexpr const char *kNames[] = {"V5P43", "V5P46", "G60V52-L1", "V5P52", "ON-BOARD"};

bool Join(char *szBuf, size_t cbBuf, const char *szDir, const char *szName)
{
    return OrbaPathJoin(szBuf, cbBuf, szDir, szName);
}

// A PCI function's configuration space is one page at most (256 bytes, 4096 with extended space).
constexpr size_t kConfigMax = 4096;

}  // namespace m2_card

const M2_ADAPTER_CARD_SPEC *ORBAM2AdapterCardSpecGet(int m2cModelID)
{
    return 0 <= m2cModelID && M2_CARD_V5P52 >= m2cModelID ? &m2_card::kCards[m2cModelID] : nullptr;
}

const char *ORBAM2AdapterCardModelNameGet(int m2cModelID)
{
    using m2_card::ORBA_UNIT;
    if (0 > m2cModelID || M2_CARD_ON_BOARD < m2cModelID) {
        ORBA_LOG(LOG_ERR, "Bad Parameter m2cModelID: %d", m2cModelID);
        return nullptr;
    }
    return m2_card::kNames[m2cModelID];
}

int ORBAM2AdapterCardSysfsValueMatch(const char *szPath, const char *szExpected)
{
    using m2_card::ORBA_UNIT;
    if (nullptr == szPath || nullptr == szExpected) {
        ORBA_LOG(LOG_ERR, "Bad Parameters");
        return 0;
    }
    // Only attributes of the sysfs tree are read, through its context.
    const char *attr = ORBASysfsRelative(szPath);
    char text[4096];
    if (nullptr == attr || 0 > ORBASysfsOpen().ReadRaw(attr, text, sizeof text)) {
        return 0;
    }
    // sysfs ends its values with a newline; reading one word drops it.
    char word[32];
    if (1 != sscanf(text, "%31s", word)) {
        return 0;
    }
    // Only as many characters as szExpected has are compared, so this is a match on the beginning
    // of the word.
    return 0 == strncmp(word, szExpected, strlen(szExpected)) ? 1 : 0;
}

int ORBAM2AdapterCardPciDevMatch(const char *szPciPath, const M2_ADAPTER_CARD_SPEC *pSpec)
{
    using namespace m2_card;
    if (nullptr == szPciPath || nullptr == pSpec) {
        ORBA_LOG(LOG_ERR, "Bad Parameters");
        return 0;
    }
    char path[PATH_MAX];
    if (!Join(path, sizeof path, szPciPath, "vendor") || 1 != ORBAM2AdapterCardSysfsValueMatch(path, pSpec->szVendor) ||
        !Join(path, sizeof path, szPciPath, "device") || 1 != ORBAM2AdapterCardSysfsValueMatch(path, pSpec->szDevice)) {
        return 0;
    }
    // Rows that name subsystem IDs are decided here, and the configuration space is not read for
    // them.
    if (nullptr != pSpec->szSubVendor && nullptr != pSpec->szSubDevice) {
        return Join(path, sizeof path, szPciPath, "subsystem_vendor") &&
                       1 == ORBAM2AdapterCardSysfsValueMatch(path, pSpec->szSubVendor) &&
                       Join(path, sizeof path, szPciPath, "subsystem_device") &&
                       1 == ORBAM2AdapterCardSysfsValueMatch(path, pSpec->szSubDevice)
                   ? 1
                   : 0;
    }
    if (!Join(path, sizeof path, szPciPath, "config")) {
        return 0;
    }
    // The space is read whole (a buffer it cannot fill, so no part of it is cut) and the word taken
    // from it at the row's offset.
    const char *attr = ORBASysfsRelative(path);
    unsigned char space[kConfigMax + 1];
    const ssize_t n = nullptr == attr ? -1 : ORBASysfsOpen().ReadRaw(attr, reinterpret_cast<char *>(space), sizeof space);
    if (0 > n) {
        ORBA_LOG(LOG_ERR, "%s could not be opened", path);
        return 0;
    }
    // The four bytes of the word must lie wholly within what was read. For offset 0x420 (1056)
    // that takes at least 1060 bytes, so a device showing only the basic 256 bytes is no match.
    if (0 > pSpec->configOffset || n < static_cast<ssize_t>(pSpec->configOffset) + 4) {
        ORBA_LOG(LOG_ERR, "fscanf failed");
        return 0;
    }
    const unsigned char *bytes = space + pSpec->configOffset;
    // Configuration space is little-endian, and building the word byte by byte gives the same
    // result on any host. The top byte is widened to unsigned first, since shifting it as an int
    // could overflow.
    uint32_t word = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    int32_t masked = static_cast<int32_t>(word & pSpec->configMask);
    // With mask 0x780 and shift 7, bits 7 to 10 are compared: a word of 0xA5 leaves 0x80, which
    // shifts down to 1 and matches V5P46, not V5P43.
    return (masked >> pSpec->configShift) == pSpec->configValue ? 1 : 0;
}

// szPciPath must already be the directory of the card's own PCI function, as nothing is cut from
// it here. The first matching row wins, and a path that matches none is reported as on board.
int ORBAM2AdapterCardModelIDGetByPciPath(const char *szPciPath)
{
    using m2_card::ORBA_UNIT;
    if (nullptr == szPciPath) {
        ORBA_LOG(LOG_ERR, "Bad Parameters");
        return M2_CARD_UNKNOWN;
    }
    for (const M2_ADAPTER_CARD_SPEC &card : m2_card::kCards) {
        if (1 == ORBAM2AdapterCardPciDevMatch(szPciPath, &card)) {
            return card.m2cModelID;
        }
    }
    return M2_CARD_ON_BOARD;
}

// Finds the card by climbing from the device's real sysfs path to the PCI function above it, by
// the number of levels each card's row gives, and matching that function's IDs. UNKNOWN is for
// names that cannot be judged; ON_BOARD for a device under no listed card.
int ORBAM2AdapterCardModelIDGet(const char *szDevice)
{
    using m2_card::ORBA_UNIT;
    if (nullptr == szDevice) {
        ORBA_LOG(LOG_ERR, "Bad Parameters");
        return M2_CARD_UNKNOWN;
    }
    bool sata = nullptr != strstr(szDevice, "nvc") || nullptr != strstr(szDevice, "sata");
    bool nvme = nullptr != strstr(szDevice, "nvme");
    bool eth = nullptr != strstr(szDevice, "eth");
    if (!sata && !nvme && !eth) {
        return M2_CARD_UNKNOWN;
    }
    const char *name = ORBADiskDevPrefixStrip(szDevice);
    // Cuts a partition suffix at the first "p", so nvme0n1p1 becomes nvme0n1 and sata1p2 becomes
    // sata1.
    std::string base(name, strcspn(name, "p"));
    if (base.empty()) {
        ORBA_LOG(LOG_ERR, "Failed to parse device name from %s", szDevice);
        return M2_CARD_ON_BOARD;
    }
    // The name is about to become one component of a sysfs path, so a name unfit for that is
    // refused first.
    if (!OrbaPathIsSafeComponent(base)) {
        return M2_CARD_UNKNOWN;
    }
    const SysPathContext sys = ORBASysfsOpen();
    for (const M2_ADAPTER_CARD_SPEC &card : m2_card::kCards) {
        // The path is resolved again for each card, because the cutting below shortens it in place
        // by a number of levels that differs between cards.
        char sysPath[PATH_MAX];
        char real[PATH_MAX];
        if (eth && !sata && !nvme) {
            snprintf(sysPath, sizeof sysPath, "class/net/%s/device", base.c_str());
        } else {
            snprintf(sysPath, sizeof sysPath, "block/%s", base.c_str());
        }
        // Written from "/sys" as realpath(3) would, so the cut directory is a /sys path again.
        constexpr size_t kRootLen = sizeof ORBA_SYSFS_ROOT - 1;
        memcpy(real, ORBA_SYSFS_ROOT, kRootLen);
        if (0 > sys.RealPath(sysPath, real + kRootLen, sizeof real - kRootLen)) {
            ORBA_LOG(LOG_ERR, "Fail to get real path of %s/%s", ORBA_SYSFS_ROOT, sysPath);
            continue;
        }
        // A negative count means that the card does not carry this kind of device, so it is
        // skipped. A name that fits several kinds is taken as SATA first, then NVMe.
        int cut = sata ? card.cutSata : nvme ? card.cutNvme : card.cutEth;
        if (0 > cut) {
            continue;
        }
        bool cutAll = true;
        // Each pass removes the last component: a cut of 2 turns /sys/devices/a/b/c into
        // /sys/devices/a. A path that runs out of slashes is not tried against the card.
        for (int i = 0; i < cut && cutAll; ++i) {
            char *slash = strrchr(real, '/');
            if (nullptr == slash) {
                cutAll = false;
            } else {
                *slash = '\0';
            }
        }
        if (cutAll && 1 == ORBAM2AdapterCardPciDevMatch(real, &card)) {
            return card.m2cModelID;
        }
    }
    return M2_CARD_ON_BOARD;
}

namespace card_conf {
constexpr const char ORBA_UNIT[] = "external/external_adapter_card_conf";

// The model's column of the support table, written whole by rename so that a reader never sees a
// part of it. -2 when there is no table, -1 when it cannot be extracted.
int RunConfGenerate(const char *szModel)
{
    if (1 != OLIBCFileExist(ORBA_ADAPTER_CARD_TABLE)) {
        ORBA_LOG(LOG_ERR, "%s does not exist!", ORBA_ADAPTER_CARD_TABLE);
        return -2;
    }
    OrbaSzHash hash(OLIBCSzHashAlloc(1024));
    if (!hash) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "failed to alloc hash,");
        return -1;
    }
    OrbaSzList sections(OLIBCSzListAlloc(1024));
    if (!sections) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "failed to alloc list,");
        return -1;
    }
    int rc = OLIBCFileEnumSection(ORBA_ADAPTER_CARD_TABLE, sections.Out());
    if (0 > rc) {
        ORBA_LOG_ERR_STATE(LOG_ERR, "did not get any section,");
        return -1;
    }
    POLIBSZLIST list = sections.get();
    for (int i = 0; i < list->nItem; ++i) {
        const char *section = OLIBCSzListGet(list, i);
        char value[32];
        // A section that says nothing about this model is recorded as "no", so every card and kind
        // in the table gets an entry and a later lookup can tell "unsupported" from "not listed".
        if (0 > OLIBCFileGetSectionValue(ORBA_ADAPTER_CARD_TABLE, section, szModel, value, sizeof value)) {
            snprintf(value, sizeof value, "%s", "no");
        }
        rc = OLIBCSzHashSetValue(hash.Out(), section, value);
        if (0 > rc) {
            ORBA_LOG(LOG_ERR, "failed to set key-value pair %s-%s", section, value);
            return -1;
        }
    }
    OrbaAtomicFile out;
    // The steps run in this order and stop at the first failure, so Commit is reached only after
    // the whole hash has been written.
    if (!out.Open(ORBA_ADAPTER_CARD_RUN_CONF) || nullptr == out.Stream() ||
        0 > OLIBCSzHashToFile(out.Stream(), nullptr, hash.get(), nullptr) || OrbaCommit::Done != out.Commit(0644)) {
        ORBA_LOG(LOG_ERR, "failed to set pairs to %s", ORBA_ADAPTER_CARD_RUN_CONF);
        return -1;
    }
    return 0;
}

}  // namespace card_conf

int ORBAAdapterCardConfGet(const char *szCard, const char *szKind)
{
    using namespace card_conf;
    if (nullptr == szCard || nullptr == szKind) {
        ORBA_LOG(LOG_ERR, "device path should not be NULL");
        return -1;
    }
    char model[32];
    if (0 > ORBAHWModelNameGet(model, sizeof model)) {
        ORBA_LOG(LOG_ERR, "Failed to get model name");
        return -1;
    }
    // The model name is looked up as a key in the table. Stray blanks around it would match
    // nothing and turn each entry into "no".
    if (0 > OLIBCStrTrim(model, nullptr, nullptr)) {
        ORBA_LOG(LOG_ERR, "Failed to strip model name [%s]", model);
        return -1;
    }
    // The table is extracted only while the run file is missing. Once that exists, later calls
    // read it alone, and a changed table is not noticed until the file is gone.
    if (1 != OLIBCFileExist(ORBA_ADAPTER_CARD_RUN_CONF)) {
        int rc = RunConfGenerate(model);
        // Only -1 is logged here, since RunConfGenerate has already logged the missing table
        // behind -2. The caller gets -1 for both.
        if (-1 == rc) {
            ORBA_LOG(LOG_ERR, "failed to generate supported list conf");
        }
        if (0 > rc) {
            return -1;
        }
    }
    char key[32];
    char value[32];
    // The keys are the table's section names, so these must have the form card_kind: card "c1" and
    // kind "nvme" look up "c1_nvme". A key longer than 31 characters is cut.
    snprintf(key, sizeof key, "%s_%s", szCard, szKind);
    if (0 >= OLIBCFileGetKeyValue(ORBA_ADAPTER_CARD_RUN_CONF, key, value, sizeof value, 0)) {
        ORBA_LOG(LOG_ERR, "failed to get %s value of %s in %s", szKind, szCard, ORBA_ADAPTER_CARD_RUN_CONF);
        return -1;
    }
    // Only the exact word "yes" means supported; any other value answers 0. A missing entry has
    // already answered -1 above.
    return 0 == strcmp(value, "yes") ? 1 : 0;
}
