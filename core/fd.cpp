/*
 * Moves a descriptor into a stdio stream so that just one owner closes it.
 */
#include "core/fd.h"

#include <cerrno>

UniqueFile OrbaFdOpen(UniqueFd &fd, const char *szMode)
{
    if (!fd) {
        errno = EBADF;
        return UniqueFile{};
    }
    FILE *fp = fdopen(fd.get(), szMode);
    if (nullptr != fp) {
        fd.release();
    }
    return UniqueFile{fp};
}
