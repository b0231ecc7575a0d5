// Disk and partition names: the two partition grammars, sd-letter indexes and the container bits.
#include "hardware/disk/disk_name.h"

#include "core/capability.h"
#include "core/error.h"
#include "hardware/disk/disk_port.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <syslog.h>

namespace {

// The p-grammar: the partition number follows the last "p".
bool UsesPGrammar(std::string_view name)
{
    // The kinds are searched anywhere in the text, so "/dev/nvme0n1" and "nvme0n1" choose the same
    // grammar.
    for (const char *kind : {"mmcblk", "nvc", "nvme", "sysd"}) {
        if (std::string_view::npos != name.find(kind)) {
            return true;
        }
    }
    return 1 == OLIBCConfSupportSas();
}

// A decimal number standing alone at the start of text (as "%d" reads it, without the sign):
// the number, or -1 when there is no digit or it overflows.
int LeadingNumber(std::string_view text)
{
    long long value = 0;
    size_t i = 0;
    for (; i < text.size() && '0' <= text[i] && '9' >= text[i]; ++i) {
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so value is at most INT_MAX before the next multiplication and
        // the long long cannot overflow. 2147483648 is thus refused.
        if (INT_MAX < value) {
            return -1;
        }
    }
    return 0 == i ? -1 : static_cast<int>(value);
}

// The base is a view into the name that was split, not a copy, so that text must outlive it.
struct PartSplit {
    std::string_view base;
    int number;  // 0 when nothing is scanned behind the base
};

// Splits name by a grammar: the base is what stands before the first "p" (p-grammar) or the first
// digit 1-9 (digit grammar). A base not followed by a number is the whole name; no partition.
bool SplitPartition(std::string_view name, bool pGrammar, PartSplit *pOut)
{
    // "nvme0n1p2" is cut at the p into "nvme0n1" and 2, "sda10" at the 1 into "sda" and 10. Since
    // 0 is no cut digit, "sda0" stays whole with number 0.
    size_t cut = pGrammar ? name.find('p') : name.find_first_of("123456789");
    if (0 == cut) {
        return false;  // no base before the separator
    }
    if (std::string_view::npos == cut) {
        *pOut = {name, 0};
        return !name.empty();
    }
    int number = LeadingNumber(name.substr(pGrammar ? cut + 1 : cut));
    // Covers a separator without digits behind it as well as a number too large for an int.
    if (0 > number) {
        *pOut = {name, 0};
        return true;
    }
    *pOut = {name.substr(0, cut), number};
    return true;
}

bool CopyName(std::string_view name, char *szOut, int cbOut)
{
    // One byte is needed for the terminator, so 31 characters are the most a 32-byte buffer takes.
    // cbOut must be positive, as a negative value would turn huge in the cast; both callers check
    // that first.
    if (static_cast<size_t>(cbOut) <= name.size()) {
        return false;
    }
    memcpy(szOut, name.data(), name.size());
    szOut[name.size()] = '\0';
    return true;
}

}  // namespace

const char *ORBADiskDevPrefixStrip(const char *path)
{
    if (nullptr == path) {
        return nullptr;
    }
    // The result points into the argument, so it lives only as long as path does.
    return 0 == strncmp(path, "/dev", 4) && '/' == path[4] ? path + 5 : path;
}

int ORBADiskIsSysDevice(const char *path)
{
    if (nullptr == path) {
        return 0;
    }
    // Both answers are nonzero, so callers must compare with 1 instead of testing for truth.
    return nullptr != strstr(path, "sysd") ? 1 : 2;
}

int ORBADiskSysDeviceFilter(DISK_INFO_LIST *pNode)
{
    if (nullptr == pNode || nullptr == pNode->pInfo) {
        return 1;
    }
    return nullptr != strstr(pNode->pInfo->szPath, "sysd") ? 1 : 0;
}

int ORBADiskSdIndexGet(const char *szName)
{
    if (nullptr == szName) {
        return -1;
    }
    const char *p = ORBADiskDevPrefixStrip(szName);
    if (0 == strncmp(p, "sd", 2)) {
        p += 2;
    }
    // Starting at -1 makes the first letter count from 0 and doubles as the answer for no letters.
    // "aa" goes from -1 to 0, then to (0 + 1) * 26 + 0 = 26. Six letters reach at most 321272405.
    int value = -1;
    for (int letters = 0; 'a' <= *p && 'z' >= *p; ++p, ++letters) {
        if (6 <= letters) {
            return -1;  // seven letters no longer fit an int
        }
        value = (value + 1) * 26 + (*p - 'a');
    }
    return value;
}

namespace {
constexpr const char ORBA_UNIT_PORT_TO_CONTAINER[] = "disk/disk_port_to_container";
}

int ORBADiskPortToContainer(int portType, int *pContainer)
{
    static constexpr const char *ORBA_UNIT = ORBA_UNIT_PORT_TO_CONTAINER;
    int container;
    switch (portType) {
    case ORBA_DISK_PORT_INTERNAL: container = ORBA_DISK_CONTAINER_INTERNAL; break;
    case ORBA_DISK_PORT_ESATA: container = ORBA_DISK_CONTAINER_ESATA; break;
    case ORBA_DISK_PORT_EUNIT: container = ORBA_DISK_CONTAINER_EUNIT; break;
    case ORBA_DISK_PORT_USB:
    case ORBA_DISK_PORT_OTHER:
    case ORBA_DISK_PORT_MMC: container = ORBA_DISK_CONTAINER_USB; break;
    case ORBA_DISK_PORT_CACHE: container = ORBA_DISK_CONTAINER_CACHE; break;
    case ORBA_DISK_PORT_SYSTEM: container = ORBA_DISK_CONTAINER_SYSTEM; break;
    default:
        ORBA_LOG(LOG_DEBUG, "Unknown diskType");
        return -1;
    }
    // The pointer may be null when a caller only wants to know whether the type has a container.
    if (nullptr != pContainer) {
        *pContainer = container;
    }
    return 0;
}

namespace partition_num_get {
constexpr const char ORBA_UNIT[] = "disk/disk_partition_num_get";
}

int ORBADiskPartitionNumGet(const char *szName, char *szBase, int cbBase)
{
    using partition_num_get::ORBA_UNIT;
    if (nullptr == szName || nullptr == szBase || 0 >= cbBase) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    memset(szBase, 0, cbBase);
    PartSplit split;
    // The grammar is chosen from the name as given. A return of 0 is a success without a
    // partition, so callers must test for a negative value.
    if (!SplitPartition(szName, UsesPGrammar(szName), &split) || !CopyName(split.base, szBase, cbBase)) {
        szBase[0] = '\0';
        return -1;
    }
    return split.number;
}

namespace partition_num_remove {
constexpr const char ORBA_UNIT[] = "disk/disk_partition_num_remove";
}

int ORBADiskPartitionNumRemove(const char *szPartPath, char *szDiskPath, int cb)
{
    using partition_num_remove::ORBA_UNIT;
    if (nullptr == szPartPath || nullptr == szDiskPath || 0 >= cb) {
        ORBA_LOG(LOG_DEBUG, "Bad parameters");
        return -1;
    }
    size_t len = strlen(szPartPath);
    if (static_cast<size_t>(cb) <= len) {
        ORBA_LOG(LOG_ERR, "buffer size of szDiskPath should be longer than string length of szPartPath");
        return -1;
    }
    memcpy(szDiskPath, szPartPath, len + 1);
    // The copy keeps its "/dev/" prefix, and only a last "p" with a digit right behind it is cut:
    // "/dev/nvme0n1p2" becomes "/dev/nvme0n1", while "nvme0n1" stays as it is.
    if (UsesPGrammar(szPartPath)) {
        char *p = strrchr(szDiskPath, 'p');
        if (nullptr != p && '0' <= p[1] && '9' >= p[1]) {
            *p = '\0';
        }
    } else {
        // Here 0 ends the name too, unlike in SplitPartition. Without a digit strcspn returns the
        // length, and the write merely replaces the terminator.
        szDiskPath[strcspn(szDiskPath, "0123456789")] = '\0';
    }
    return 0;
}

namespace dev_partition {
constexpr const char ORBA_UNIT[] = "orba_dev_partition";
}

int ORBADevPartitionGet(const char *szDevPartName, char *szDevName, int cbDevName)
{
    using dev_partition::ORBA_UNIT;
    if (nullptr == szDevPartName || nullptr == szDevName || 0 >= cbDevName) {
        ORBA_LOG_ARG_INVALID(nullptr == szDevPartName ? "((void *)0) != szDevPartName"
                             : nullptr == szDevName   ? "((void *)0) != szDevName"
                                                      : "0 < cbDevName",
                             0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *name = ORBADiskDevPrefixStrip(szDevPartName);
    // The prefix alone picks the grammar, not the model: "sda3" splits into "sda" and 3 on SAS
    // models too, where ORBADiskPartitionNumGet would keep it whole. Everything but sd and isd
    // names uses the "p".
    bool digitGrammar = 0 == strncmp(name, "sd", 2) || 0 == strncmp(name, "isd", 3);
    PartSplit split;
    // A base cut to the buffer would name another device: refused like an unreadable name.
    if (!SplitPartition(name, !digitGrammar, &split) || !CopyName(split.base, szDevName, cbDevName)) {
        ORBA_LOG(LOG_ERR, "Failed to scanf partition number from %s", szDevPartName);
        return -1;
    }
    return split.number;
}

namespace dev_name_get {
constexpr const char ORBA_UNIT[] = "orba_dev_name_get";
}

int ORBADevNameGet(const char *szPath, char *szDevName, int cbDevName)
{
    using dev_name_get::ORBA_UNIT;
    if (nullptr == szPath || nullptr == szDevName || 0 >= cbDevName) {
        ORBA_LOG(LOG_ERR, "Incorrect parameter");
        return -1;
    }
    // The whole input is measured, prefix and partition included: "/dev/sda1" needs a buffer of 10
    // bytes although the result "sda" would fit in 4.
    if (static_cast<size_t>(cbDevName) <= strlen(szPath)) {
        ORBA_LOG(LOG_ERR, "cbDevName should be longer than string length of szPath");
        return -1;
    }
    // The partition number only serves as a success test and is dropped.
    if (0 > ORBADevPartitionGet(ORBADiskDevPrefixStrip(szPath), szDevName, cbDevName)) {
        ORBA_LOG(LOG_ERR, "Failed to remove the partion number of %s", szPath);
        return -1;
    }
    return 0;
}
