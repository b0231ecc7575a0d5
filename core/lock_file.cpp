#include "core/lock_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/fd.h"

int OrbaLockFileOpen(const char *szPath, mode_t mode)
{
    if (nullptr == szPath) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd fd{open(szPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode)};
    if (!fd) {
        return -1;
    }
    struct stat st;
    if (0 != fstat(fd.get(), &st)) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return fd.release();
}
