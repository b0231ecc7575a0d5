#include "core/written_out.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/sync_ops.h"

bool OrbaWriteCheck::Open(const char *szDir)
{
    if (nullptr == szDir || '\0' == szDir[0]) {
        errno = EINVAL;
        return false;
    }
    dir_.reset(open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return IsOpen();
}

int OrbaWriteCheck::WrittenOut()
{
    if (!dir_) {
        errno = EBADF;
        return -1;
    }
    return 0 == OrbaSyncOpsGet()->pfnSyncfs(dir_.get()) ? 0 : -1;
}
