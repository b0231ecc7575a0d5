#include "ha/ha_hostname.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/error.h"
#include "core/filelock.h"
#include "core/guards.h"
#include "ha/ha.h"
#include "ha/ha_types.h"
#include "ha/ha_util.h"

namespace {
namespace unit_hostname {
constexpr const char ORBA_UNIT[] = "ha_net_lnx_get_hostname";
}
namespace unit_util {
constexpr const char ORBA_UNIT[] = "util";
}

constexpr const char kOriginalTmp[] = "/tmp/.ha.hostname.original";
constexpr const char kOriginalVar[] = "/var/lib/ha/ha.hostname.original";
constexpr uint32_t kHostLockShared = OLIBC_LOCK_HOST | 0x05;  // LOCK_SH | LOCK_NB
constexpr int kHostLockSeconds = 5;

// The short host name under the host-name lock: 1 non-empty, 0 empty, -1 with the error state set.
int ShortHostname(char *buf)
{
    using unit_hostname::ORBA_UNIT;
    if (nullptr == buf) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (0 != OLIBCFileLock(kHostLockShared, kHostLockSeconds)) {
        OLIBC_ERR_SET(OLIBC_ERR_LOCK);
        return -1;
    }
    char name[HA_HOSTNAME_SIZE] = {};
    // A cut name shows only in errno, so an older error number must not be mistaken for it.
    errno = 0;
    if (0 != gethostname(name, sizeof name) || ENAMETOOLONG == errno) {
        OLIBC_ERR_SET(OLIBC_ERR_SIGNAL);
        OLIBCFileUnlock(OLIBC_LOCK_HOST);
        return -1;
    }
    name[HA_HOSTNAME_SIZE - 1] = '\0';
    if (char *dot = strchr(name, '.')) {
        *dot = '\0';
    }
    snprintf(buf, HA_HOSTNAME_SIZE, "%s", name);
    OLIBCFileUnlock(OLIBC_LOCK_HOST);
    return '\0' == name[0] ? 0 : 1;
}
}  // namespace

int HANetLnxGetHostname(char buf[64])
{
    return ShortHostname(buf);
}

int HAGetOriginalHostname(char buf[64])
{
    using unit_util::ORBA_UNIT;
    if (nullptr == buf) {
        HA_LOG(LOG_ERR, "Bad parameter.");
        return -1;
    }
    // The /tmp copy counts only as root's own file; the persistent copy stands in when it does not.
    OrbaUniqueFile fp;
    HATmpFileOpen(kOriginalTmp, &fp);
    if (!fp) {
        fp.reset(fopen(kOriginalVar, "re"));
    }
    if (fp) {
        char line[HA_HOSTNAME_SIZE] = {};
        if (nullptr != fgets(line, sizeof line, fp.get())) {
            size_t n = strlen(line);
            while (0 < n && ('\n' == line[n - 1] || '\r' == line[n - 1])) {
                line[--n] = '\0';
            }
            if (0 < n) {
                memcpy(buf, line, n + 1);
                return 1;
            }
        }
    }
    int rc = ShortHostname(buf);
    if (1 != rc) {
        HA_LOG(LOG_ERR, "Failed to get hostname.[0x%04X %s:%d]", OLIBCErrGet(), OLIBCErrorGetFile(),
               OLIBCErrorGetLine());
    }
    return rc;
}

std::string *HAGetOriginalHostnameString(std::string *out)
{
    using unit_util::ORBA_UNIT;
    char buf[HA_HOSTNAME_SIZE] = {};
    if (1 != HAGetOriginalHostname(buf)) {
        HA_LOG(LOG_ERR, "Failed to get hostname.");
    }
    out->assign(buf);
    return out;
}

