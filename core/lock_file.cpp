/*
 * Both openers share LockFileOpen, which adds the protective flags, checks the file type and hands
 * the descriptor to the caller, who must close it.
 */
#include "core/lock_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/fd.h"

namespace {

int LockFileOpen(const char *szPath, int flags, mode_t mode)
{
    if (nullptr == szPath) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd fd{open(szPath, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode)};
    if (!fd) {
        return -1;
    }
    struct stat st;
    // Asks the open descriptor, not the name, which could point elsewhere by now.
    if (0 != fstat(fd.get(), &st)) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return fd.release();
}

}  // namespace

int OrbaLockFileOpen(const char *szPath, mode_t mode) { return LockFileOpen(szPath, O_RDWR | O_CREAT, mode); }

int OrbaLockFileOpenExisting(const char *szPath) { return LockFileOpen(szPath, O_RDONLY, 0); }
