/*
 * Opens a path for reading and judges the opened descriptor with fstat, not the name, so a file
 * swapped in between cannot slip past; the stream variant wraps that same descriptor.
 */
#include "core/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

UniqueFd OrbaRegularFileOpen(const char *szPath)
{
    if (nullptr == szPath) {
        errno = EINVAL;
        return UniqueFd{};
    }
    UniqueFd fd{open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat st;
    if (!fd || 0 != fstat(fd.get(), &st)) {
        return UniqueFd{};
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return UniqueFd{};
    }
    return fd;
}

UniqueFile OrbaRegularFileStream(const char *szPath)
{
    UniqueFd fd = OrbaRegularFileOpen(szPath);
    if (!fd) {
        return UniqueFile{};
    }
    return OrbaFdOpen(fd, "r");
}
