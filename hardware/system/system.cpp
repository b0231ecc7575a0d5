#include "hardware/system/system.h"

#include "core/error.h"
#include "core/proc.h"
#include "dev/sys_roots.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <syslog.h>

namespace {

// The hardware version entry inside /proc.
constexpr std::string_view kProcPrefix = ORBA_PROCFS_ROOT "/";
constexpr std::string_view kHwVersionFile = ORBA_HW_VERSION_FILE;
static_assert(kHwVersionFile.starts_with(kProcPrefix));
constexpr const char *kHwVersionEntry = &ORBA_HW_VERSION_FILE[kProcPrefix.size()];

}  // namespace

int ORBAHWModelNameGet(char *buf, int len)
{
    if (nullptr == buf || 0 >= len) {
        return -1;
    }
    memset(buf, 0, len);
    // A kernel entry comes whole in one page; the caller's buffer takes the first line of it.
    char entry[4096];
    const SysPathContext proc = ORBAProcfsOpen();
    const ssize_t n = proc.ReadRaw(kHwVersionEntry, entry, sizeof entry);
    if (0 >= n) {
        return -1;
    }
    const char *newline = static_cast<const char *>(memchr(entry, '\n', n));
    const size_t line = nullptr != newline ? newline - entry + 1 : n;
    memcpy(buf, entry, line < static_cast<size_t>(len) ? line : len - 1);
    if ('\0' == buf[0]) {
        return -1;
    }
    if (char *suffix = strstr(buf, "-j")) {
        *suffix = '\0';
    }
    return 0;
}

namespace unit_sys_status_dump {
constexpr const char ORBA_UNIT[] = "system/sys_status_dump";
}

int ORBASysStatusDump()
{
    using unit_sys_status_dump::ORBA_UNIT;
    int rc = OLIBCExecl(ORBA_SYSTEM_DUMP_TOOL,
                        OLIBC_PROC_NULL_STDIO | OLIBC_PROC_RELEASE_LOCKS | OLIBC_PROC_PATH_ONLY_ENV |
                            OLIBC_PROC_CHDIR_ROOT | OLIBC_PROC_SETSID | OLIBC_PROC_NICE_ZERO,
                        "DState", nullptr);
    if (0 > rc) {
        const bool blNeverRan = 0 != errno;
        ORBA_LOG(LOG_ERR, "OLIBCExecl(%s) failed", ORBA_SYSTEM_DUMP_TOOL);
        // The dump is a record for diagnosis: one that could not be taken at all (the tool absent or
        // not runnable) is no failure of the step it surrounds, as the tool's own statuses are not.
        return blNeverRan ? 0 : rc;
    }
    return 0;
}
