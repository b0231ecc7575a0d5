#include "ha/ha_util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/guards.h"
#include "core/kv_read.h"
#include "core/kv_write.h"
#include "core/marker.h"
#include "core/strutil.h"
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

constexpr const char kStatusFile[] = "/tmp/.ha.status";
constexpr const char kBindingFlag[] = "/tmp/.ha_passive_is_binding";
constexpr const char kIpLocal[] = "/var/lib/ha//ip.local";
constexpr const char kIpRemote[] = "/var/lib/ha//ip.remote";
constexpr int kBindingDone = 7;
}  // namespace

int HASnprintf(char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, size, format, ap);
    va_end(ap);
    return 0 > n || static_cast<size_t>(n) >= size ? -1 : n;
}

std::string *HAFormatString(std::string *out, const char *format, ...)
{
    char buf[4096] = "";
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    out->assign(buf);
    return out;
}

int HAGetEnv(const std::string &name, std::string *out)
{
    using unit_util::ORBA_UNIT;
    if (name.empty() || nullptr == out) {
        HA_LOG(LOG_ERR, "Bad parameter");
        return -1;
    }
    const char *value = getenv(name.c_str());
    if (nullptr == value) {
        out->clear();
        return 1;
    }
    char buf[4096] = "";
    if (0 > HASnprintf(buf, sizeof buf, "%s", value)) {
        HA_LOG(LOG_ERR, "Failed to do HASnprintf");
        return -1;
    }
    out->assign(buf);
    return 0;
}

int HAFileHasLine(const char *szFile, const char *szText)
{
    if (nullptr == szFile || nullptr == szText) {
        return 0;
    }
    OrbaUniqueFile fp{fopen(szFile, "re")};
    if (!fp) {
        return 0;
    }
    char line[1024];
    while (nullptr != fgets(line, sizeof line, fp.get())) {
        char trimmed[1024] = "";
        if (0 < OLIBCStrTrim(const_cast<const char *>(line), trimmed, nullptr) && 0 == strcmp(trimmed, szText)) {
            return 1;
        }
    }
    return 0;
}

int HAFileShiftLine(const char *szFile, char *buf, int len)
{
    using unit_ha::ORBA_UNIT;
    if (nullptr == szFile || nullptr == buf || 0 >= len) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    buf[0] = '\0';
    OrbaUniqueFile in{fopen(szFile, "re")};
    if (!in) {
        return -1;
    }
    struct stat st;
    if (0 != fstat(fileno(in.get()), &st)) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    OrbaAtomicFile tmp;
    FILE *out = nullptr;
    if (!tmp.Open(szFile) || nullptr == (out = tmp.Stream())) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    char *line = nullptr;
    size_t cap = 0;
    OrbaUniqueMalloc<char> owner;
    ssize_t n = getline(&line, &cap, in.get());
    owner.reset(line);
    if (0 < n) {
        snprintf(buf, static_cast<size_t>(len), "%s", line);
    }
    while (0 < n) {
        n = getline(&line, &cap, in.get());
        owner.release();
        owner.reset(line);
        if (0 < n && static_cast<size_t>(n) != fwrite(line, 1, static_cast<size_t>(n), out)) {
            OLIBC_ERR_SET(OLIBC_ERR_WRITE);
            return -1;
        }
    }
    if (ferror(in.get())) {
        OLIBC_ERR_SET(OLIBC_ERR_READ);
        return -1;
    }
    switch (tmp.Commit(st.st_mode & 07777, st.st_uid, st.st_gid)) {
    case OrbaCommit::Done:
        return 0;
    case OrbaCommit::DirSyncFailed:
        HA_LOG(LOG_WARNING, "Failed to sync the folder of %s: %m", szFile);
        return 0;
    case OrbaCommit::RenameFailed:
        OLIBC_ERR_SET(OLIBC_ERR_RENAME);
        return -1;
    case OrbaCommit::WriteFailed:
    default:
        OLIBC_ERR_SET(OLIBC_ERR_WRITE);
        return -1;
    }
}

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
            FillIf(&recs[n], kind.nameType, slot);
            ++n;
        }
    }
    return n;
}

namespace {
int GetProgress(const char *szKey, int *progress, const char *szText)
{
    using unit_ha::ORBA_UNIT;
    if (nullptr == progress) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    *progress = 0;
    char value[1024] = "";
    if (HATmpFile::Trusted != HATmpFileState(kStatusFile)) {
        OLIBC_ERR_SET(OLIBC_ERR_NO_SUCH_FILE);
    } else if (0 < OLIBCFileGetKeyValue(kStatusFile, szKey, value, sizeof value, 0)) {
        *progress = atoi(value);
        return 0;
    }
    HA_LOG(LOG_ERR, "%s [0x%04X %s:%d]", szText, OLIBCErrGet(), OLIBCErrorGetFile(), OLIBCErrorGetLine());
    return -1;
}

int SetProgress(const char *szKey, int progress, const char *szText)
{
    using unit_ha::ORBA_UNIT;
    char value[16];
    snprintf(value, sizeof value, "%d", progress);
    // A new status file is made 0644 here: the core writer would leave its mode to the umask.
    int created = HATmpFile::Absent == HATmpFileState(kStatusFile) ? HAFileCreate(kStatusFile, 0644) : 0;
    if (0 > created || HATmpFile::Trusted != HATmpFileState(kStatusFile)) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
    } else if (1 == OLIBCFileSetKeyValue(kStatusFile, szKey, value, "%s=\"%s\"\n")) {
        return 0;
    } else if (1 == created) {
        unlink(kStatusFile);
    }
    HA_LOG(LOG_ERR, "%s [0x%04X %s:%d]", szText, OLIBCErrGet(), OLIBCErrorGetFile(), OLIBCErrorGetLine());
    return -1;
}
}  // namespace

int HAGetBindingProgress(int *progress)
{
    return GetProgress("BINDING", progress, "Failed to get binding progress");
}

int HAGetUnbindingProgress(int *progress)
{
    return GetProgress("UNBINDING", progress, "Failed to get unbinding progress");
}

int HASetBindingProgress(int progress)
{
    return SetProgress("BINDING", progress, "Failed to set binding progress");
}

int HASetUnbindingProgress(int progress)
{
    return SetProgress("UNBINDING", progress, "Failed to set unbinding progress");
}

int HAIsBinding()
{
    // A flag anyone could have left in /tmp counts only as root's own file.
    if (OrbaMarkerIsTrusted(kBindingFlag)) {
        return 1;
    }
    int progress = 0;
    if (HATmpFile::Trusted == HATmpFileState(kStatusFile) && 0 == HAGetBindingProgress(&progress) && kBindingDone != progress) {
        return 1;
    }
    return 0;
}

int HAIsClusterIp(const char *szIp)
{
    if (nullptr == szIp || 1 != HAIsRunning()) {
        return 0;
    }
    return HAFileHasLine(kIpLocal, szIp) || HAFileHasLine(kIpRemote, szIp) ? 1 : 0;
}

int HASetupCrmEnv()
{
    using unit_ha::ORBA_UNIT;
    std::string path;
    if (-1 == HAGetEnv("PATH", &path)) {
        HA_LOG(LOG_ERR, "Failed to get env of PATH");
        return -1;
    }
    static const char *const kFront[] = {"/var/packages/ZiveRavurudedovo/target/sbin:",
                                         "/var/packages/ZiveRavurudedovo/target/usr/bin:", "/usr/bin:"};
    for (const char *entry : kFront) {
        if (std::string::npos == path.find(entry)) {
            path.insert(0, entry);
        }
    }
    if (std::string::npos == path.find(":/usr/local/bin")) {
        path.append(":/usr/local/bin");
    }
    // An empty element means the current folder: none may be left, also when PATH was empty.
    std::string clean;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (std::string::npos == end) {
            end = path.size();
        }
        if (end > start) {
            if (!clean.empty()) {
                clean.push_back(':');
            }
            clean.append(path, start, end - start);
        }
        start = end + 1;
    }
    if (0 != setenv("PATH", clean.c_str(), 1)) {
        HA_LOG(LOG_ERR, "%s", strerror(errno));
        return -1;
    }
    if (0 != setenv("OCF_ROOT", "/var/packages/ZiveRavurudedovo/target/lib/ocf/", 1)) {
        HA_LOG(LOG_ERR, "%s", strerror(errno));
        return -1;
    }
    return 0;
}

bool HANameIsSafe(const char *szName)
{
    if (nullptr == szName || '\0' == szName[0] || '-' == szName[0]) {
        return false;
    }
    size_t n = 0;
    for (const char *p = szName; '\0' != *p; ++p, ++n) {
        char c = *p;
        bool ok = ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9') || '_' == c || '-' == c;
        if (!ok || 63 <= n) {
            return false;
        }
    }
    return true;
}

HATmpFile HATmpFileState(const char *szPath)
{
    struct stat st;
    if (0 != lstat(szPath, &st)) {
        return ENOENT == errno ? HATmpFile::Absent : HATmpFile::Foreign;
    }
    return S_ISREG(st.st_mode) && 0 == st.st_uid && 0 == (st.st_mode & (S_IWGRP | S_IWOTH)) ? HATmpFile::Trusted
                                                                                            : HATmpFile::Foreign;
}

int HAFileCreate(const char *szPath, mode_t mode)
{
    UniqueFd fd{open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (!fd) {
        return EEXIST == errno ? 0 : -1;
    }
    // The mode of a new file is the creator's umask's choice: set it for certain.
    if (0 != fchmod(fd.get(), mode)) {
        int saved = errno;
        unlink(szPath);
        errno = saved;
        return -1;
    }
    return 1;
}
