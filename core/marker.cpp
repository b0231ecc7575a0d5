#include "core/marker.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

bool OrbaMarkerIsTrusted(const char *szPath)
{
    struct stat st;
    return nullptr != szPath && 0 == lstat(szPath, &st) && S_ISREG(st.st_mode) && 0 == st.st_uid;
}

UniqueFile OrbaTrustedFileOpen(const char *szPath)
{
    if (nullptr == szPath) {
        errno = EINVAL;
        return UniqueFile{};
    }
    UniqueFd fd{open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat st;
    if (!fd || 0 != fstat(fd.get(), &st)) {
        return UniqueFile{};
    }
    if (!S_ISREG(st.st_mode) || 0 != st.st_uid) {
        errno = S_ISREG(st.st_mode) ? EACCES : EINVAL;
        return UniqueFile{};
    }
    return OrbaFdOpen(fd, "r");
}
