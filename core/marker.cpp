#include "core/marker.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/mount_point.h"

// Root's own regular file that no one else may write, and no other name of it: under umask 0 a root
// file is writable by all, and another user's hard link to a root file (the progress file) makes it
// appear under any name they like.
bool OrbaStatIsTrusted(const struct stat &st)
{
    return S_ISREG(st.st_mode) && 0 == st.st_uid && 1 == st.st_nlink && 0 == (st.st_mode & 022);
}

bool OrbaMarkerIsTrusted(const char *szPath)
{
    struct stat st;
    return nullptr != szPath && 0 == OrbaNameLstat(szPath, &st) && OrbaStatIsTrusted(st);
}

int OrbaMarkerAnswer(const char *szPath)
{
    if (nullptr == szPath) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (0 != OrbaNameLstat(szPath, &st)) {
        return ENOENT == errno || ENOTDIR == errno || EXDEV == errno ? 0 : -1;
    }
    return OrbaStatIsTrusted(st) ? 1 : 0;
}

UniqueFile OrbaTrustedFileOpen(const char *szPath)
{
    if (nullptr == szPath) {
        errno = EINVAL;
        return UniqueFile{};
    }
    UniqueFd fd{OrbaNameOpen(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat st;
    if (!fd || 0 != fstat(fd.get(), &st)) {
        return UniqueFile{};
    }
    if (!OrbaStatIsTrusted(st)) {
        errno = S_ISREG(st.st_mode) ? EACCES : EINVAL;
        return UniqueFile{};
    }
    return OrbaFdOpen(fd, "r");
}
