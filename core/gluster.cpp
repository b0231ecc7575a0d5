/*
 * Reads this node's cluster role and id from a key-value file, behind a check of the system's join
 * flag. The functions build on one another, and a result below 1 ends the chain and is passed up,
 * so "nothing there" (0) and an error (-1) stay apart.
 */
#include "core/gluster.h"

#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/file.h"
#include "core/kv_read.h"

static constexpr const char ORBA_UNIT[] = "gluster";

namespace {
constexpr const char kGlusterConf[] = "/var/packages/VedorivazErid/etc/orbagluster.conf";
constexpr const char kInfoRunning[] = "/etc/orbainfo.conf";
constexpr int kIdBuffer = 64;

// Any result but 1 counts as not joined.
bool Joined() { return 1 == OLIBCFileCheckKeyValue(kInfoRunning, "join_jxm_cms", "yes", 0); }
}  // namespace

int ORBAGlusterConfKeyGet(const char *szKey, char *szBuf, int cbBuf)
{
    if (nullptr == szKey) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!OLIBCFileExist(kGlusterConf)) {
        return 0;
    }
    // Cleared only once the file is known to exist; without it the caller's buffer stays
    // untouched.
    if (nullptr != szBuf && 0 < cbBuf) {
        memset(szBuf, 0, cbBuf);
    }
    return OLIBCFileGetKeyValue(kGlusterConf, szKey, szBuf, cbBuf, 0);
}

int ORBAGlusterRoleGet()
{
    char szRole[8];
    const int rc = ORBAGlusterConfKeyGet("role", szRole, sizeof(szRole));
    if (1 > rc) {
        return rc;
    }
    const long role = strtol(szRole, nullptr, 10);
    // Text without a number gives 0 from strtol, and 16 is out of range, so both end as no role.
    return 1 <= role && role <= 15 ? static_cast<int>(role) : 0;
}

int ORBAGlusterJoinedRoleGet()
{
    if (!Joined()) {
        return 0;
    }
    char szId[kIdBuffer];
    const int rc = ORBAGlusterConfKeyGet("gluster_id", szId, sizeof(szId));
    if (1 > rc) {
        return rc;
    }
    return ORBAGlusterRoleGet();
}

int ORBAGlusterIdGet(char *szBuf, int cbBuf)
{
    if (!Joined()) {
        return 0;
    }
    const int role = ORBAGlusterRoleGet();
    if (1 > role) {
        return role;
    }
    // Checked after join state and role, so a short buffer yields 0, not -1, on a node that has
    // not joined.
    if (nullptr == szBuf || kIdBuffer > cbBuf) {
        ORBA_LOG(LOG_ERR, "Bad Parameter");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return ORBAGlusterConfKeyGet("gluster_id", szBuf, cbBuf);
}

int ORBAGlusterRoleTest(int mask)
{
    const int role = ORBAGlusterJoinedRoleGet();
    if (0 >= role) {
        return role;
    }
    // One common bit is enough: role 3 with mask 1 gives 1, role 2 with mask 1 gives 0.
    return 0 != (role & mask) ? 1 : 0;
}

int ORBAGlusterIsStorageNode() { return ORBAGlusterRoleTest(ORBA_GLUSTER_ROLE_STORAGE); }
