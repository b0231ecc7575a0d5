/*
 * Passes formatting and line handling on to core's helpers, turning their results into the HA
 * library's return codes, and adds its own name test and handling of files under fixed names.
 * HATmpFileState and HATmpFileOpen sort such a file into the same three answers, by name or by
 * opening it; HAFileCreate makes one only where nothing exists.
 */
#include "ha/ha_util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/format.h"
#include "core/marker.h"
#include "core/mount_point.h"
#include "ha/ha.h"

namespace {
namespace unit_ha {
constexpr const char ORBA_UNIT[] = "ha";
}
}  // namespace

int HASnprintf(char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = OrbaVSnprintf(buf, size, format, ap);
    va_end(ap);
    return n;
}

std::string *HAFormatString(std::string *out, const char *format, ...)
{
    // The text is built here before *out changes, so an argument may point into *out itself.
    char buf[4096] = "";
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    out->assign(buf);
    return out;
}

int HAFileHasLine(const char *szFile, const char *szText)
{
    return OrbaFileHasLine(szFile, szText);
}

int HAFileShiftLine(const char *szFile, char *buf, int len)
{
    using unit_ha::ORBA_UNIT;
    if (nullptr == szFile || nullptr == buf || 0 >= len) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    switch (OrbaFileShiftLine(szFile, buf, len)) {
    case OrbaShift::Synced:
        return 0;
    case OrbaShift::Unsynced:
        // The line is already taken and in buf, so this is still a success; only the folder's sync
        // failed. %m prints errno, so nothing may come between that could change it.
        HA_LOG(LOG_WARNING, "Failed to sync the folder of %s: %m", szFile);
        return 0;
    case OrbaShift::Failed:
    default:
        return -1;
    }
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
        // n counts the characters before this one, so a 64th character (n = 63) fails the name.
        if (!ok || 63 <= n) {
            return false;
        }
    }
    return true;
}

HATmpFile HATmpFileState(const char *szPath)
{
    // Never by a look that enters a mount at the name: another user's daemon there would answer it.
    struct stat st;
    if (0 != OrbaNameLstat(szPath, &st)) {
        // Only ENOENT proves that nothing is there; any other error counts as foreign, so the file
        // is left alone.
        return ENOENT == errno ? HATmpFile::Absent : HATmpFile::Foreign;
    }
    return OrbaStatIsTrusted(st) ? HATmpFile::Trusted : HATmpFile::Foreign;
}

HATmpFile HATmpFileOpen(const char *szPath, OrbaUniqueFile *pOut)
{
    *pOut = OrbaTrustedFileOpen(szPath);
    if (*pOut) {
        return HATmpFile::Trusted;
    }
    // Relies on errno as OrbaTrustedFileOpen left it, so no call may be put in between.
    return ENOENT == errno ? HATmpFile::Absent : HATmpFile::Foreign;
}

int HAFileCreate(const char *szPath, mode_t mode)
{
    // O_EXCL makes the check and the creation one step: of two callers at once, one gets 1 and the
    // other 0. A link at the name, even a dangling one, also gives 0.
    UniqueFd fd{open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (!fd) {
        return EEXIST == errno ? 0 : -1;
    }
    // The mode of a new file is the creator's umask's choice: set it for certain.
    if (0 != fchmod(fd.get(), mode)) {
        // The file is removed so that a later call does not find it with the wrong mode and return
        // 0; errno is kept because unlink may change it.
        int saved = errno;
        unlink(szPath);
        errno = saved;
        return -1;
    }
    return 1;
}
